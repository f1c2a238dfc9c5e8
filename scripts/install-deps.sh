#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: asks dpkg what is
# missing and runs apt-get only for that.
set -euo pipefail

PACKAGES=(
  # build
  build-essential make cmake ninja-build pkg-config python3 ccache
  qtbase5-dev libssl-dev libc-ares-dev libmosquittopp-dev libcjson-dev
  libantlr3c-dev antlr3 libnftables-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the clang build and the fuzz targets (libFuzzer and the sanitizer runtimes)
  clang libclang-rt-14-dev
  # the codec bench's protobuf comparison (built only when found)
  libprotobuf-dev protobuf-compiler
  # test peers
  iproute2 openssl libxml2-utils nftables tshark wireshark-common lldpd dnsmasq
  mosquitto mosquitto-clients
  # the host monitor's flood test
  iputils-ping
  # the TCP flow monitor's scripted and live captures
  python3-scapy tcpdump tcpreplay ethtool
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
