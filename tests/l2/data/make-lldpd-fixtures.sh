#!/usr/bin/env bash
# Records the LLDP frames of Debian's lldpd as small pcaps for the decoding tests: lldpd runs in
# a namespace of its own, configured by lldpcli, and tshark captures on the peer end of a veth
# pair in a second namespace. Needs root, lldpd and tshark. Usage: make-lldpd-fixtures.sh [dir]
set -euo pipefail
out=${1:-$(dirname "$0")}
id=$$
nsa=kivl2a$id nsb=kivl2b$id va=kva$id vb=kvb$id
work=$(mktemp -d)
chmod 0755 "$work"  # lldpd opens its socket after dropping to its own user
lldpd_pid="" tshark_pid=""
cleanup() {
  [ -n "$tshark_pid" ] && kill "$tshark_pid" 2>/dev/null || true
  [ -n "$lldpd_pid" ] && kill "$lldpd_pid" 2>/dev/null || true
  sleep 0.5
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$nsa"
ip netns add "$nsb"
ip link add "$va" type veth peer name "$vb"
ip link set "$va" netns "$nsa"
ip link set "$vb" netns "$nsb"
ip -n "$nsa" link set "$va" address 02:00:00:11:22:33
ip -n "$nsa" addr add 192.0.2.1/24 dev "$va"
ip -n "$nsa" addr add 2001:db8::1/64 dev "$va" nodad
ip -n "$nsa" link set lo up
ip -n "$nsa" link set "$va" up
ip -n "$nsb" link set "$vb" up

ip netns exec "$nsb" tshark -q -i "$vb" -f "ether proto 0x88cc" -w "$work/all.pcap" 2>"$work/tshark.log" &
tshark_pid=$!
for _ in $(seq 50); do grep -q "Capturing on" "$work/tshark.log" && break; sleep 0.1; done

ip netns exec "$nsa" lldpd -d -M 4 -u "$work/lldpd.sock" -I "$va" >"$work/lldpd.log" 2>&1 &
lldpd_pid=$!
for _ in $(seq 50); do [ -S "$work/lldpd.sock" ] && break; sleep 0.1; done
cli() { ip netns exec "$nsa" lldpcli -u "$work/lldpd.sock" "$@"; }
cli configure lldp tx-interval 1
cli configure system hostname kiv-switch-7
cli configure system ip management pattern 192.0.2.1,2001:db8::1
cli configure med policy application voice tagged vlan 100 priority voice dscp 46
cli configure inventory hardware-revision hw-1.2
cli configure inventory firmware-revision fw-3.4
cli configure inventory serial-number SN0042
cli configure inventory manufacturer Kivora-Test
cli configure inventory model KT-9
cli configure inventory asset A-77
cli configure med location address country US street "Main Street" city "San Jose"
cli configure med location coordinate latitude 37.5N longitude 122.25W altitude 15 m datum WGS84
cli configure med location elin 4085551212
sleep 4
kill "$tshark_pid"
wait "$tshark_pid" 2>/dev/null || true
tshark_pid=""

# The last frame carries every setting; keep it alone in its own small pcap.
count=$(tshark -r "$work/all.pcap" 2>/dev/null | wc -l)
tshark -r "$work/all.pcap" -Y "frame.number == $count" -F pcap -w "$out/lldpd-med.pcap" 2>/dev/null
echo "kept frame $count of $count in $out/lldpd-med.pcap"
