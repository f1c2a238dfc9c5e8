#!/bin/bash
# Builds the query-table race test with ThreadSanitizer in its own build directory and runs it.
# Arguments: source dir, directory of the generated kiv_records.h, build dir, run time in ms.
set -eu
src=$1 records=$2 build=$3 ms=${4:-3000}
cmake -S "$src/tests/client/tsan" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKIV_SOURCE_DIR="$src" -DKIV_RECORDS_DIR="$records" >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
cmake --build "$build" >>"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build/sd_query_race" "$ms"
