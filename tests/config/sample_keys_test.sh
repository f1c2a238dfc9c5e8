#!/bin/bash
# The sample configuration names every key the daemon reads and no key nothing reads; the check
# itself notices a key taken out of the sample and a key added that nothing reads.
set -u
root=$1
check="python3 $root/tools/config_keys.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

if ! out=$($check); then
    echo "etc/kiv.ini and the keys the daemon reads differ:"; echo "$out"; fail=1
fi

# expect_fail <name> <text the report must hold>: runs the check on $tmp/<name>.ini.
expect_fail() {
    if out=$($check --ini "$tmp/$1.ini"); then
        echo "FAIL: the check passed the sample with $1"; fail=1
    elif ! grep -qF "$2" <<<"$out"; then
        echo "FAIL: the report on $1 does not say \"$2\":"; echo "$out"; fail=1
    fi
}
grep -v '^refresh_period' "$root/etc/kiv.ini" >"$tmp/without-set-key.ini"
expect_fail without-set-key "[RSVP] refresh_period is read"
grep -v '^; sw_rev =' "$root/etc/kiv.ini" >"$tmp/without-commented-key.ini"
expect_fail without-commented-key "[Neighbor] sw_rev is read"
sed 's/^\[RSVP\]$/[RSVP]\nrefresh_seconds = 5/' "$root/etc/kiv.ini" >"$tmp/unread-key.ini"
expect_fail unread-key "[RSVP] refresh_seconds is named but nothing reads it"
exit $fail
