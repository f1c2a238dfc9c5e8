#!/usr/bin/env bash
# Runs the lines of README.md's "Using it" block as they stand, from the source tree, with a
# temporary HOME: the normal build is installed into a temporary prefix, the installed kivd
# serves on the installed configuration it finds by itself, and examples/hello.c built with
# pkg-config alone runs against it. Then checks what the installation holds: the configuration
# and its files, the unit names the prefix, the programs load the prefix's libraries.
# Usage: readme_using_it.sh <source dir>
set -euo pipefail

src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
echo "$out"
echo "PASS: README \"Using it\" with the prefix $prefix"
