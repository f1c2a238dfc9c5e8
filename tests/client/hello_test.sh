#!/bin/bash
# Installs the tree into a temporary prefix, builds examples/hello.c as C99 with pkg-config
# against it, and runs it:
#   build  without a daemon: it must start, fail to reach one, and leave cleanly (status 2);
#          tests/client/no_daemon.c, every call of kiv.h that needs no daemon, built the same
#          way, must pass;
#   e2e    against a real kivd on a private port (skipped, status 77, while kivd or its session
#          service is not there).
# Arguments: mode, build dir, source dir, sanitize (ON/OFF), kivd path (e2e).
set -u
mode=$1 build=$2 src=$3 sanitize=$4 kivd=${5:-}

tmp=$(mktemp -d)
kivd_pid=
cleanup() {
    if [ -n "$kivd_pid" ]; then kill "$kivd_pid" 2>/dev/null; wait "$kivd_pid" 2>/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

if [ "$mode" = e2e ] && [ ! -x "$kivd" ]; then
    echo "SKIP: kivd is not built in this tree yet, so hello has no daemon to talk to"
    exit 77
fi

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
pc=$(find "$tmp/prefix" -name kivclient4.pc | head -n1)
[ -n "$pc" ] || { echo "kivclient4.pc was not installed"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=()
[ "$sanitize" = ON ] && flags=(-fsanitize=address,undefined -fno-omit-frame-pointer)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "${flags[@]}" "$src/examples/hello.c" -o "$tmp/hello" \
    $(pkg-config --cflags --libs kivclient4) || { echo "hello.c does not build against the installed tree"; exit 1; }

if [ "$mode" = build ]; then
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Wextra -Werror "${flags[@]}" "$src/tests/client/no_daemon.c" -o "$tmp/no_daemon" \
        $(pkg-config --cflags --libs kivclient4) || { echo "no_daemon.c does not build against the installed tree"; exit 1; }
    "$tmp/no_daemon" || { echo "no_daemon failed"; exit 1; }
    # Nothing listens on port 1: the start gives up after one attempt.
    KIV_IPC_PORT=1 KIV_IPC_CONN_TRIES=1 "$tmp/hello" >"$tmp/out" 2>&1
    rc=$?
    cat "$tmp/out"
    [ $rc -eq 2 ] || { echo "expected status 2 (daemon unreachable), got $rc"; exit 1; }
    grep -q "kiv_init2 failed: -10" "$tmp/out" || { echo "missing the start failure line"; exit 1; }
    exit 0
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$tmp/state" "$tmp/run"
printf '[Loggers]\ndefault="stderr;warn"\n' >"$tmp/kiv.ini"
KIV_IPC_PORT=$port KIV_STATE_DIR=$tmp/state KIV_RUNTIME_DIR=$tmp/run "$kivd" -exec -nodefer -f "$tmp/kiv.ini" >"$tmp/kivd.log" 2>&1 &
kivd_pid=$!
for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    (exec 3<>"/dev/tcp/::1/$port") 2>/dev/null && break
    kill -0 "$kivd_pid" 2>/dev/null || { echo "kivd ended at start:"; cat "$tmp/kivd.log"; exit 1; }
    sleep 0.1
done
KIV_IPC_PORT=$port "$tmp/hello"
rc=$?
if [ $rc -eq 3 ]; then
    echo "SKIP: this kivd has no Tech or Session service yet"
    exit 77
fi
[ $rc -eq 0 ] || { echo "hello failed ($rc); kivd log:"; cat "$tmp/kivd.log"; exit 1; }
exit 0
