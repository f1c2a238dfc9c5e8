#pragma once

// The neighbour and location records of an LLDP peer, filled from its last LLDPDU for the
// Neighbor and Location services.
#include "l2/lldp/LldpPacket.h"

#include "kiv_internal_records.h"

#include <QByteArray>
#include <QVarLengthArray>
#include <QString>

#include <cstdint>
#include <type_traits>
#include <typeinfo>

namespace kiv {

// The packet's TLVs walked once, each with its lookup key: a fill asks for two dozen kinds, and
// asking the packet walks every TLV each time (a virtual call per TLV for the kinds with an OUI).
// The TLVs of one type, and those of one OUI and subtype, are chained, so that a question visits
// only the TLVs of its own chain.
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
        for (int at = _first[chainOf<T>()]; at != 0; at = _entries[at - 1].next)
            if (matches<T>(_entries[at - 1]))
                if (auto* typed = cast<T>(_entries[at - 1].tlv)) {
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
        for (int at = _first[chainOf<T>()]; at != 0; at = _entries[at - 1].next)
            if (matches<T>(_entries[at - 1]))
                if (auto* typed = cast<T>(_entries[at - 1].tlv))
                    out.append(typed);
        return out;
    }

private:
    struct Entry {
        LldpTlv* tlv;
        // The position (from 1) of the next TLV of the same chain in list order; 0 for none.
        uint16_t next;
        uint8_t type;
        bool hasOui;
        uint8_t subtype;
        uint32_t oui;
    };

    // A chain per TLV type below 127, and a chain per hash of OUI and subtype for the TLVs
    // that carry them (type 127); collisions are told apart by matches().
    static constexpr int types = 128;
    static constexpr int chains = 2 * types;

    static constexpr int chainOf(bool hasOui, uint8_t type, uint32_t oui, uint8_t subtype)
    {
        return hasOui ? types + int((oui * 31u + subtype) % unsigned(types)) : type % types;
    }

    template <class T>
    static constexpr int chainOf()
    {
        static_assert(T::hasOui || (T::lookupKey >= 0 && T::lookupKey < 127), "a TLV type has seven bits");
        return chainOf(T::hasOui, uint8_t(T::hasOui ? 0 : T::lookupKey), uint32_t(T::lookupOui), uint8_t(T::hasOui ? T::lookupKey : 0));
    }

    template <class T>
    static bool matches(const Entry& e)
    {
        if (!T::hasOui)
            return e.type == T::lookupKey;
        return e.hasOui && e.oui == T::lookupOui && e.subtype == T::lookupKey;
    }

    // A TLV whose class is T itself (the usual) is told without the search a dynamic cast makes;
    // so is one of another class where nothing derives from T (the location kinds share a key).
    template <class T>
    static T* cast(LldpTlv* tlv)
    {
        if (typeid(*tlv) == typeid(T))
            return static_cast<T*>(tlv);
        if constexpr (std::is_final_v<T>)
            return nullptr;
        else
            return dynamic_cast<T*>(tlv);
    }

    const LldpPacket& _packet;
    QVarLengthArray<Entry, 32> _entries;
    // Per chain, the position (from 1) of its first TLV; 0 for none.
    uint16_t _first[chains];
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
