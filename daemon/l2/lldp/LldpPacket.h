#pragma once

#include "l2/lldp/LldpOrgTlvs.h"
#include "l2/lldp/LldpTlv.h"

#include "kiv_records.h"

#include <QByteArray>
#include <QList>
#include <QNetworkInterface>

#include <memory>
#include <vector>

namespace kiv {

// One LLDPDU as two lists of TLVs: those the mandatory rule accepts, and the others.
class LldpPacket {
public:
    using TlvList = std::vector<std::unique_ptr<LldpTlv>>;

    TlvList mandatoryTlvs;
    TlvList optionalTlvs;
    QByteArray senderAddress;
    int discardedTlvCount = 0;
    int unrecognizedTlvCount = 0;
    bool macPhyAvailable = false;
    uint8_t deviceClass = 0;

    // An empty packet to build.
    LldpPacket() = default;
    // Decodes an LLDPDU; the decoder may hold trailing bytes. Throws PacketError.
    explicit LldpPacket(PacketDecoder& decoder);
    // The endpoint's own LLDP-MED data unit for the interface: the mandatory TLVs, the MAC/PHY
    // and LLDP-MED capabilities, one network policy per sub-application (subApps may be null).
    // Throws PacketError when a TLV cannot be built.
    LldpPacket(const QNetworkInterface& interface, uint16_t timeToLive, const kiv_sub_app_list_t* subApps);
    LldpPacket(const LldpPacket&) = delete;
    LldpPacket& operator=(const LldpPacket&) = delete;

    void encode(PacketStream& stream) const;
    bool validate(bool received) const;
    static bool isMandatory(const LldpTlv& tlv);
    // Takes ownership in every case; false when the TLV was refused (and deleted).
    bool addTlv(LldpTlv* tlv);
    // Adds the MAC/PHY, LLDP-MED capabilities and policy TLVs to a packet that has none yet.
    bool becomeLldpMed(bool autoNegSupported, bool autoNegEnabled, uint16_t advertisedCapabilities,
                       uint16_t operationalMauType, const kiv_sub_app_list_t* subApps);

    QList<LldpTlv*> tlvs() const;
    template <class T>
    QList<T*> getTlvs() const;
    template <class T>
    T* getTlv() const;
    QList<LocationLldpTlv*> locationTlvs() const;
    CivicLocationLldpTlv* civicLocation() const;
    ElinLocationLldpTlv* elinLocation() const;

    bool operator==(const LldpPacket& other) const;
    bool operator!=(const LldpPacket& other) const { return !(*this == other); }

    static int compareTlvLists(const QList<LldpTlv*>& a, const QList<LldpTlv*>& b, bool keepOrder);

    // The optional TLVs of which one LLDPDU may hold one: -1 for a kind without a limit.
    static constexpr int limitedKinds = 17;
    static int limitedKind(const LldpTlv& tlv);

private:
    static bool matches(const LldpTlv& tlv, bool hasOui, uint32_t oui, int key)
    {
        if (!hasOui)
            return tlv.type == key;
        // Only organisationally specific TLVs (type 127) carry an OUI: the others are passed
        // over without the virtual call.
        if (tlv.type != 127)
            return false;
        const OrgSpecLldpTlv* org = tlv.org();
        return org && org->oui == oui && org->subtype == key;
    }
    // The next TLV of T's key at or after index over both lists in order, index moved past it;
    // null at the end.
    template <class T>
    T* next(size_t& index) const;
    // Visits the TLVs of T's key in list order until visit returns false.
    template <class T, class Visit>
    void forEach(Visit visit) const;
    // The TLVs of T's key of both packets equal pair by pair in list order.
    template <class T>
    bool sameInOrder(const LldpPacket& other) const;

    // The message of the duplicate rule over mandatoryTlvs; empty when there is none.
    QString findDuplicate(const LldpTlv& tlv) const;
    bool hasTooManyOptionalTlvs() const;
    void decode(PacketDecoder& decoder);
};

template <class T>
T* LldpPacket::next(size_t& index) const
{
    const size_t mandatory = mandatoryTlvs.size();
    const size_t total = mandatory + optionalTlvs.size();
    while (index < total) {
        LldpTlv* tlv = index < mandatory ? mandatoryTlvs[index].get() : optionalTlvs[index - mandatory].get();
        ++index;
        if (matches(*tlv, T::hasOui, T::lookupOui, T::lookupKey))
            if (auto* typed = dynamic_cast<T*>(tlv))
                return typed;
    }
    return nullptr;
}

template <class T, class Visit>
void LldpPacket::forEach(Visit visit) const
{
    size_t index = 0;
    while (T* tlv = next<T>(index))
        if (!visit(tlv))
            return;
}

template <class T>
bool LldpPacket::sameInOrder(const LldpPacket& other) const
{
    size_t mine = 0;
    size_t theirs = 0;
    for (;;) {
        const T* a = next<T>(mine);
        const T* b = other.next<T>(theirs);
        if (!a || !b)
            return a == b;
        if (a->compare(*b) != 0)
            return false;
    }
}

template <class T>
QList<T*> LldpPacket::getTlvs() const
{
    QList<T*> out;
    forEach<T>([&out](T* tlv) {
        out.append(tlv);
        return true;
    });
    return out;
}

template <class T>
T* LldpPacket::getTlv() const
{
    T* found = nullptr;
    int count = 0;
    forEach<T>([&](T* tlv) {
        found = tlv;
        return ++count < 2;
    });
    return count == 1 ? found : nullptr;
}

} // namespace kiv
