#pragma once

// The neighbour and location records of an LLDP peer, filled from its last LLDPDU for the
// Neighbor and Location services.
#include "l2/lldp/LldpPacket.h"

#include "kiv_internal_records.h"

#include <QByteArray>
#include <QVarLengthArray>
#include <QString>

#include <cstdint>

namespace kiv {

// The packet's TLVs walked once, each with its lookup key: a fill asks for two dozen kinds, and
// asking the packet walks every TLV each time (a virtual call per TLV for the kinds with an OUI).
// Answers as the packet's getTlv and getTlvs do.
class LldpTlvIndex {
public:
    explicit LldpTlvIndex(const LldpPacket& packet);

    const LldpPacket& packet() const { return _packet; }

    // The one TLV of T's kind; null when there is none or more than one.
    template <class T>
    T* getTlv() const
    {
        T* found = nullptr;
        for (const Entry& e : _entries)
            if (matches<T>(e))
                if (auto* typed = dynamic_cast<T*>(e.tlv)) {
                    if (found)
                        return nullptr;
                    found = typed;
                }
        return found;
    }

    template <class T>
    // On the stack: a peer rarely sends more than a few of one kind.
    QVarLengthArray<T*, 8> getTlvs() const
    {
        QVarLengthArray<T*, 8> out;
        for (const Entry& e : _entries)
            if (matches<T>(e))
                if (auto* typed = dynamic_cast<T*>(e.tlv))
                    out.append(typed);
        return out;
    }

private:
    struct Entry {
        LldpTlv* tlv;
        uint8_t type;
        bool hasOui;
        uint8_t subtype;
        uint32_t oui;
    };

    template <class T>
    static bool matches(const Entry& e)
    {
        if (!T::hasOui)
            return e.type == T::lookupKey;
        return e.hasOui && e.oui == T::lookupOui && e.subtype == T::lookupKey;
    }

    const LldpPacket& _packet;
    QVarLengthArray<Entry, 32> _entries;
};

// On a zeroed record. False (logged) when memory ran out: the caller drops the report, and the
// record's free pass releases what was filled.
bool fillLldpNeighbor(kiv_psb_nghbr_t& record, const QString& netifName, const LldpPacket& packet, uint64_t protocolId);
bool fillLldpLocation(kiv_psb_loc_t& record, const QString& netifName, const LldpPacket& packet, uint64_t protocolId);
// Whether the LLDPDU carries a location the Location service takes: one civic or one ELIN.
bool lldpHasLocation(const LldpPacket& packet);
// The same over a packet's index, walked once for all three.
bool fillLldpNeighbor(kiv_psb_nghbr_t& record, const QString& netifName, const LldpTlvIndex& tlvs, uint64_t protocolId);
bool fillLldpLocation(kiv_psb_loc_t& record, const QString& netifName, const LldpTlvIndex& tlvs, uint64_t protocolId);
bool lldpHasLocation(const LldpTlvIndex& tlvs);
// 4 octets with AF_INET or 16 with AF_INET6 into a zeroed address; false with a log line.
bool fillNetAddr(const QByteArray& octets, int family, kiv_netaddr_t& out);
// The record's capability bits from LLDP's.
uint64_t lldpCapabilitiesToRecord(uint16_t bits);

} // namespace kiv
