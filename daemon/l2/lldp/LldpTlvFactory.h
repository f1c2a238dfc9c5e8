#pragma once

#include "l2/lldp/LldpTlv.h"

#include <array>
#include <utility>
#include <vector>

namespace kiv {

// The registry through which received LLDP TLVs are created: by type, and for type 127 by OUI
// and subtype.
class LldpTlvFactory {
public:
    // Takes the decoder limited to the TLV's value; returns a new empty TLV or null.
    using Creator = LldpTlv* (*)(const PacketDecoder& value);

    // Created on first use with every class of this daemon registered.
    static LldpTlvFactory& instance();

    // Throws for a key already registered.
    bool registerCreator(uint8_t type, Creator creator);
    bool registerOrgCreator(uint32_t oui, uint8_t subtype, Creator creator);

    // The TLV at the decoder's position, owned by the caller, or null (skipped or dropped, with
    // the counters told why); the decoder is left after the TLV. A header cut short throws.
    LldpTlv* create(PacketDecoder& decoder, int& discarded, int& unrecognized) const;

private:
    LldpTlvFactory() = default;
    std::array<Creator, 128> _types{};
    // By OUI and subtype, sorted: a few comparisons find a received TLV's class.
    std::vector<std::pair<uint32_t, Creator>> _orgs;
    Creator findOrg(uint32_t key) const;
};

} // namespace kiv
