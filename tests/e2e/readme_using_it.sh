#!/usr/bin/env bash
# Runs the lines of README.md's "Using it" block as they stand, from the source tree, with a
# temporary HOME: the normal build is installed into a temporary prefix, the installed kivd
# serves on the installed configuration it finds by itself, and examples/hello.c built with
# pkg-config alone runs against it. Then checks what the installation holds: the configuration
# and its files, the unit names the prefix, the programs load the prefix's libraries; and builds
# the other examples the same way, warnings as errors, and runs them against the installed kivd.
# Usage: readme_using_it.sh <source dir>
set -euo pipefail

src=$(cd "$1" && pwd)
work=$(mktemp -d)
kivd_pid=
cleanup() {
  if [ -n "$kivd_pid" ]; then
    kill "$kivd_pid" 2>/dev/null || true
    wait "$kivd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The first ```sh block after the "## Using it" heading.
block=$(awk '/^## Using it/ { inside = 1 } inside && /^```sh/ { code = 1; next } code && /^```/ { exit } code { print }' \
  "$src/README.md")
for step in 'make install PREFIX=$HOME/kiv' 'pkg-config --cflags --libs kivclient4' 'examples/hello.c' 'bin/kivd'; do
  grep -qF -- "$step" <<<"$block" || fail "README's \"Using it\" block has no line with: $step"
done

# A warm compiler cache, in case the block has to build; the cache lives under the real HOME.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
fi
# A port and directories of the test's own; nothing from a surrounding make or library path.
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET6); s.bind(("::1", 0)); print(s.getsockname()[1])')
export HOME=$work KIV_IPC_PORT=$port KIV_STATE_DIR=$work/state KIV_RUNTIME_DIR=$work/run \
  KIV_SYSLOG_SOCKET=$work/syslog
unset MAKEFLAGS MAKELEVEL MFLAGS LD_LIBRARY_PATH PKG_CONFIG_PATH

cd "$src"
# Whatever the block leaves running in the background is stopped when it ends, also on failure.
status=0
bash -c "set -euo pipefail; trap 'kill \$(jobs -p) 2>/dev/null || true; wait' EXIT
$block" >"$work/out.txt" 2>&1 || status=$?
out=$(cat "$work/out.txt")
[ $status -eq 0 ] || fail "the block ended with status $status:
$out"

prefix=$work/kiv
for line in 'hello: daemon version ' 'hello: flow 127.0.0.1:5004 -> 192.0.2.7:6004 protocol 17' \
  'hello: flow-destroyed event received in pull mode' 'hello: flow-destroyed event received in push mode' \
  'hello: flow-destroyed event received in push-notify mode' 'hello: done' "Server listening on "; do
  grep -qF -- "$line" <<<"$out" || fail "no \"$line\" in the output:
$out"
done
grep -qF -- ' -f ' <<<"$block" && fail "README's \"Using it\" block starts kivd with -f: the installed one finds its own"
grep -qF -- "Configuration file '$prefix/etc/kiv/kiv.ini' loaded" "$work/out.txt" ||
  fail "the installed kivd did not read $prefix/etc/kiv/kiv.ini:
$out"
for f in kiv.ini authorization.txt traffic-rules.txt traffic-metadata.json; do
  [ "$(stat -c %a "$prefix/etc/kiv/$f" 2>/dev/null)" = 644 ] || fail "$prefix/etc/kiv/$f is not installed with mode 0644"
done
grep -qxF "ExecStart=$prefix/bin/kivd -f $prefix/etc/kiv/kiv.ini" "$prefix/lib/systemd/system/kivd.service" ||
  fail "the installed unit does not run $prefix/bin/kivd on $prefix/etc/kiv/kiv.ini: $(grep ExecStart "$prefix/lib/systemd/system/kivd.service")"
# The programs find the prefix's libraries from where they are, not from the build tree.
resolved() { # <program> <library>: the file the loader takes for the library
  local path
  path=$(ldd "$1" | awk -v lib="$2" '$1 == lib { print $3 }')
  [ -n "$path" ] && realpath -s "$path"
}
[ "$(resolved "$prefix/bin/kivd" libkivinfra4.so.4)" = "$prefix/lib/libkivinfra4.so.4" ] ||
  fail "kivd does not load the prefix's kivinfra4: $(ldd "$prefix/bin/kivd")"
[ "$(resolved "$work/hello" libkivclient4.so.4)" = "$prefix/lib/libkivclient4.so.4" ] ||
  fail "hello does not load the prefix's kivclient4: $(ldd "$work/hello")"
[ "$(resolved "$work/hello" libkivinfra4.so.4)" = "$prefix/lib/libkivinfra4.so.4" ] ||
  fail "hello does not load the prefix's kivinfra4: $(ldd "$work/hello")"

# The other examples need kiv.h alone too: built with the installed pkg-config file, warnings as
# errors, then run against the installed kivd (a host monitor needs no root, and the neighbour
# listing works with LLDP and ODP off).
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
examples="monitor neighbours"
for example in $examples; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/$example.c" $(pkg-config --cflags --libs kivclient4) \
    -o "$work/$example" 2>"$work/$example.cc.txt" ||
    fail "examples/$example.c does not build against the installed kiv.h: $(cat "$work/$example.cc.txt")"
done
"$prefix/bin/kivd" -exec -nodefer >"$work/kivd.txt" 2>&1 &
kivd_pid=$!
for _ in $(seq 200); do
  grep -qF "Server listening on " "$work/kivd.txt" && break
  kill -0 "$kivd_pid" 2>/dev/null || fail "the installed kivd ended: $(cat "$work/kivd.txt")"
  sleep 0.1
done
grep -qF "Server listening on " "$work/kivd.txt" || fail "the installed kivd does not listen: $(cat "$work/kivd.txt")"
for example in $examples; do
  timeout 60 "$work/$example" >"$work/$example.txt" 2>&1 ||
    fail "examples/$example.c ended with status $?: $(cat "$work/$example.txt")"
  grep -qxF "$example: done" "$work/$example.txt" || fail "no \"$example: done\" from examples/$example.c: $(cat "$work/$example.txt")"
  out+=$'\n'$(cat "$work/$example.txt")
done
grep -qF "monitor: threshold triggered on host/tcp_segs_out" "$work/monitor.txt" ||
  fail "the monitor example saw no threshold event: $(cat "$work/monitor.txt")"

echo "$out"
echo "PASS: README \"Using it\" with the prefix $prefix"
