#pragma once

#include "l2/lldp/LldpOrgTlvs.h"
#include "l2/lldp/LldpTlv.h"

#include <QByteArray>
#include <QList>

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
    LldpPacket(const LldpPacket&) = delete;
    LldpPacket& operator=(const LldpPacket&) = delete;

    void encode(PacketStream& stream) const;
    bool validate(bool received) const;
    static bool isMandatory(const LldpTlv& tlv);
    // Takes ownership in every case; false when the TLV was refused (and deleted).
    bool addTlv(LldpTlv* tlv);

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
        const OrgSpecLldpTlv* org = tlv.org();
        return org && org->oui == oui && org->subtype == key;
    }
    // Visits the TLVs of T's key in list order until visit returns false.
    template <class T, class Visit>
    void forEach(Visit visit) const;
    template <class T>
    std::vector<const LldpTlv*> matching() const;

    // The message of the duplicate rule over mandatoryTlvs; empty when there is none.
    QString findDuplicate(const LldpTlv& tlv) const;
    bool hasTooManyOptionalTlvs() const;
    void decode(PacketDecoder& decoder);
};

template <class T, class Visit>
void LldpPacket::forEach(Visit visit) const
{
    for (const TlvList* list : {&mandatoryTlvs, &optionalTlvs})
        for (const auto& tlv : *list)
            if (matches(*tlv, T::hasOui, T::lookupOui, T::lookupKey))
                if (auto* typed = dynamic_cast<T*>(tlv.get()))
                    if (!visit(typed))
                        return;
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

template <class T>
std::vector<const LldpTlv*> LldpPacket::matching() const
{
    std::vector<const LldpTlv*> out;
    forEach<T>([&out](T* tlv) {
        out.push_back(tlv);
        return true;
    });
    return out;
}

} // namespace kiv
