#pragma once

#include <cstdint>
#include <vector>

#include <linux/filter.h>

namespace kiv {

// A 5-tuple the flow capture selects, in both directions. Addresses in network order (4 bytes
// used for IPv4), ports in host order.
struct PacketFlowSelector {
    uint32_t id = 0;
    uint8_t protocol = 0;
    bool ipv6 = false;
    uint8_t local[16] = {};
    uint8_t remote[16] = {};
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
};

struct PacketSnapSelector {
    uint8_t oui[3] = {};
    uint16_t protocolId = 0;
};

// Classic BPF programs for the packet sockets. Loads relative to the network header use the
// kernel's SKF_NET_OFF base, so the programs hold on any link type. A program that would exceed
// the kernel's limits is refused (empty result).
class PacketFilterProgram {
public:
    static std::vector<sock_filter> dropAll();
    // Frames received (never our own) whose EtherType or LLC/SNAP header is selected.
    static std::vector<sock_filter> frames(const std::vector<uint16_t>& ethertypes,
                                           const std::vector<PacketSnapSelector>& snaps);
    // IP packets of the selected flows in either direction, unfragmented or first fragments
    // only, each kept up to `keep` bytes. dropOutgoing: loopback shows every packet twice, once
    // as sent.
    static std::vector<sock_filter> flows(const std::vector<PacketFlowSelector>& selectors, bool dropOutgoing,
                                          uint32_t keep = wholeFrame);
    // The same for every IP packet of the given protocols: where the flows' own program would
    // exceed the kernel's limits, the flows are told apart after the capture.
    static std::vector<sock_filter> protocols(const std::vector<uint8_t>& protocols, bool dropOutgoing,
                                              uint32_t keep = wholeFrame);

    static constexpr uint32_t wholeFrame = 0x40000;
};

} // namespace kiv
