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
    T* getTlv() const
    {
        const QList<T*> found = getTlvs<T>();
        return found.size() == 1 ? found.front() : nullptr;
    }
    QList<LocationLldpTlv*> locationTlvs() const;
    CivicLocationLldpTlv* civicLocation() const;
    ElinLocationLldpTlv* elinLocation() const;

    bool operator==(const LldpPacket& other) const;
    bool operator!=(const LldpPacket& other) const { return !(*this == other); }

    static int compareTlvLists(const QList<LldpTlv*>& a, const QList<LldpTlv*>& b, bool keepOrder);

    // The optional TLVs of which one LLDPDU may hold one: -1 for a kind without a limit.
    static int limitedKind(const LldpTlv& tlv);

private:
    // The message of the duplicate rule over mandatoryTlvs; empty when there is none.
    QString findDuplicate(const LldpTlv& tlv) const;
    bool hasTooManyOptionalTlvs() const;
    void decode(PacketDecoder& decoder);
};

template <class T>
QList<T*> LldpPacket::getTlvs() const
{
    QList<T*> out;
    for (LldpTlv* tlv : tlvs()) {
        if constexpr (T::hasOui) {
            auto* org = tlv->type == 127 ? static_cast<OrgSpecLldpTlv*>(tlv) : nullptr;
            if (!org || org->oui != T::lookupOui || org->subtype != T::lookupKey)
                continue;
        } else if (tlv->type != T::lookupKey) {
            continue;
        }
        if (auto* typed = dynamic_cast<T*>(tlv))
            out.append(typed);
    }
    return out;
}

} // namespace kiv
