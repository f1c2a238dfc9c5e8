/*
 * Builds, checks, writes and compares LldpPacket. decode pulls TLVs from the factory until the End
 * TLV (type 0). It screens LLDP-MED TLVs first, then files each TLV under mandatoryTlvs or
 * optionalTlvs, refusing duplicates as it goes. validate checks the required TLVs: a received
 * packet needs only chassis, port, TTL and End, while one about to be sent needs more. encode
 * sizes each TLV with a PacketSizer before writing it, and operator== accepts reordered TLV lists
 * except where the order of management addresses or policies differs.
 */
#include "l2/lldp/LldpPacket.h"

#include "l2/lldp/LldpTlvFactory.h"
#include "log/InputLog.h"
#include "log/Logger.h"

#include <array>
#include <bitset>
#include <set>

namespace kiv {

namespace {

Logger& lldpLogger() { return LoggerRepository::getLogger("server.protocols.lldp"); }

// Null for a TLV that is not organisationally specific, through the virtual org().
const OrgSpecLldpTlv* asOrg(const LldpTlv& tlv)
{
    return tlv.org();
}

bool isOrg(const LldpTlv& tlv, uint32_t oui, uint8_t subtype)
{
    const OrgSpecLldpTlv* org = asOrg(tlv);
    return org && org->oui == oui && org->subtype == subtype;
}

// The log line of an exceeded limit; empty for the kinds that exceed silently.
QString limitMessage(const LldpTlv& tlv)
{
    const OrgSpecLldpTlv* org = asOrg(tlv);
    if (!org)
        return QString();
    if (org->oui == ouiLldpMed && org->subtype == 3)
        return QStringLiteral("More than one Location TLV of a given subtype");
    return QStringLiteral("Too many LLDP-MED TLVs of subType %1").arg(org->subtype);
}

std::vector<const LldpTlv*> pointers(const QList<LldpTlv*>& list)
{
    return std::vector<const LldpTlv*>(list.begin(), list.end());
}

// The pointers do not own their TLVs and stay valid only while the packet holds them.
QList<LldpTlv*> listOf(const LldpPacket::TlvList& list)
{
    QList<LldpTlv*> out;
    out.reserve(int(list.size()));
    for (const auto& tlv : list)
        out.append(tlv.get());
    return out;
}

} // namespace

LldpPacket::LldpPacket(PacketDecoder& decoder)
{
    decode(decoder);
}

void LldpPacket::decode(PacketDecoder& decoder)
{
    // An empty input throws instead of producing an empty packet.
    if (decoder.getRemainingBytes() <= 0)
        throw PacketError(QStringLiteral("No bytes to construct LldpPacket from"));
    // Both bitsets are indexed by a byte value: appType is 8 bits, and formatCode is masked to 8
    // bits below.
    std::bitset<256> policyTypes;
    std::bitset<256> locationFormats;
    // The LLDP-MED capabilities TLV must come before every other LLDP-MED TLV.
    bool capabilitiesSeen = false;
    // Counted as they arrive, so that a long LLDPDU is not rescanned after every TLV.
    std::array<int, limitedKinds> optionalCounts{};
    mandatoryTlvs.reserve(8);
    optionalTlvs.reserve(16);
    const LldpTlvFactory& factory = LldpTlvFactory::instance();

    while (decoder.getRemainingBytes() > 0) {
        std::unique_ptr<LldpTlv> tlv(factory.create(decoder, discardedTlvCount, unrecognizedTlvCount));
        // A null TLV is logged and skipped, and the loop goes on with whatever bytes remain.
        if (!tlv) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Could not construct LLDP TLV from byte stream"));
            continue;
        }
        // The End TLV stops decoding: any trailing bytes are jumped over, and End is stored last
        // in mandatoryTlvs, where the check after the loop looks for it.
        if (tlv->type == 0) {
            const int rest = decoder.getRemainingBytes();
            if (rest > 0) {
                KIV_LOG(lldpLogger(), LoggerBase::debug, QStringLiteral("Ignoring %1 bytes").arg(rest));
                decoder.jumpBytes(rest);
            }
            mandatoryTlvs.push_back(std::move(tlv));
            break;
        }
        // The LLDP-MED screen runs before the mandatory rule, so a refused TLV reaches neither
        // list.
        if (const OrgSpecLldpTlv* org = asOrg(*tlv); org && org->oui == ouiLldpMed) {
            QString refused;
            if (org->subtype == 1) {
                // The flag is set even for a duplicate capabilities TLV, which is then refused.
                // Duplicates are found in mandatoryTlvs, where accepted capabilities TLVs are
                // kept.
                capabilitiesSeen = true;
                if (!findDuplicate(*tlv).isEmpty())
                    refused = QStringLiteral("Multiple LLDP-MED Capabilities TLVs detected, TLV is ignored");
            } else if (!capabilitiesSeen) {
                refused = QStringLiteral("An LLDP-MED TLV appearing before LldpMedCapTlv is ignored: subType=%1").arg(org->subtype);
            } else if (org->subtype == LldpMedPolicyTlv::lookupKey) {
                // The registry creates this class for the subtype.
                const auto* policy = static_cast<const LldpMedPolicyTlv*>(org);
                // The first policy of each application type is kept. Because findDuplicate never
                // treats subtype 2 as a duplicate, this bitset is the only per-type guard while
                // decoding.
                if (policyTypes.test(policy->appType))
                    refused = QStringLiteral("Duplicated LLDP-MED Network Policy TLV for application type %1 is ignored").arg(policy->appType);
                policyTypes.set(policy->appType);
            } else if (const LocationLldpTlv* location = org->location()) {
                // For example, a second format-2 location is refused here, before the limit count
                // could also catch it.
                if (locationFormats.test(size_t(location->formatCode & 0xff)))
                    refused = QStringLiteral("Duplicated LLDP-MED Location TLV for location format %1 is ignored").arg(location->formatCode);
                locationFormats.set(size_t(location->formatCode & 0xff));
            }
            if (!refused.isEmpty()) {
                KIV_LOG_INPUT_ERROR(refused);
                ++discardedTlvCount;
                continue;
            }
        }
        const bool mandatory = isMandatory(*tlv);
        if (mandatory) {
            const QString duplicate = findDuplicate(*tlv);
            if (!duplicate.isEmpty()) {
                // A second chassis, port, TTL or MAC/PHY makes the LLDPDU ambiguous.
                if (tlv->type != 7)
                    throw PacketError(duplicate);
                ++discardedTlvCount;
                KIV_LOG_INPUT_ERROR(QStringLiteral("Already have a TLV of type %1").arg(tlv->type));
                continue;
            }
            // Mandatory TLVs bypass the per-kind optional limit.
            mandatoryTlvs.push_back(std::move(tlv));
            continue;
        }
        const int kind = limitedKind(*tlv);
        // The count is raised first and lowered back on overflow, so it stays at 1. For example, a
        // second type-5 TLV takes it 1→2, it returns to 1, and that TLV is discarded.
        if (kind >= 0 && ++optionalCounts[size_t(kind)] > 1) {
            --optionalCounts[size_t(kind)];
            const QString message = limitMessage(*tlv);
            if (!message.isEmpty())
                KIV_LOG_INPUT_ERROR(message);
            KIV_LOG_INPUT_ERROR(QStringLiteral("Not adding already added optional TLV"));
            ++discardedTlvCount;
            continue;
        }
        optionalTlvs.push_back(std::move(tlv));
    }
    // Reached when the bytes run out without an End TLV.
    if (mandatoryTlvs.empty() || mandatoryTlvs.back()->type != 0)
        throw PacketError(QStringLiteral("Last TLV is not End of LLDPDU"));
    // With received set, only the four basic TLVs are required.
    if (!validate(true))
        throw PacketError(QStringLiteral("Failed to validate LLDPDU"));
}

bool LldpPacket::isMandatory(const LldpTlv& tlv)
{
    // Types 0 to 3 and 7 are mandatory, along with the org TLVs IEEE 802.3 subtype 1 and LLDP-MED
    // subtypes 1 and 2.
    switch (tlv.type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 7:
        return true;
    case 127: {
        const OrgSpecLldpTlv* org = asOrg(tlv);
        return org && ((org->oui == ouiIeee8023 && org->subtype == 1)
                       || (org->oui == ouiLldpMed && (org->subtype == 1 || org->subtype == 2)));
    }
    default:
        return false;
    }
}

int LldpPacket::limitedKind(const LldpTlv& tlv)
{
    // 0-2 descriptions and name, 3-10 LLDP-MED power and inventory, 11-13 IEEE, 14-16 locations.
    if (tlv.type >= 4 && tlv.type <= 6)
        return tlv.type - 4;
    const OrgSpecLldpTlv* org = asOrg(tlv);
    if (!org)
        return -1;
    if (org->oui == ouiLldpMed && org->subtype >= 4 && org->subtype <= 11)
        return 3 + org->subtype - 4;
    if (org->oui == ouiLldpMed && org->subtype == 3) {
        const LocationLldpTlv* location = org->location();
        // A location with a format outside 1 to 3 has no limit.
        return location && location->formatCode >= 1 && location->formatCode <= 3 ? 13 + location->formatCode : -1;
    }
    if (org->oui == ouiIeee8021 && org->subtype == 1)
        return 11;
    if (org->oui == ouiIeee8023 && org->subtype == 4)
        return 12;
    if (org->oui == ouiIeee8023 && org->subtype == 2)
        return 13;
    return -1;
}

QString LldpPacket::findDuplicate(const LldpTlv& tlv) const
{
    // Only mandatoryTlvs is scanned. An org TLV matches by OUI and subtype, and any other TLV
    // matches by type. Subtype 2 and type 0 never count as duplicates.
    const OrgSpecLldpTlv* org = asOrg(tlv);
    for (const auto& member : mandatoryTlvs) {
        if (org) {
            const OrgSpecLldpTlv* other = asOrg(*member);
            if (other && other->oui == org->oui && other->subtype == org->subtype && org->subtype != 2)
                return QStringLiteral("Trying to add already added LldpTlv of OUI 0x%1 subType %2")
                    .arg(QString::number(org->oui, 16)).arg(org->subtype);
        } else if (member->type == tlv.type && tlv.type != 0) {
            return QStringLiteral("Trying to add already added LldpTlv of type %1").arg(tlv.type);
        }
    }
    return QString();
}

bool LldpPacket::hasTooManyOptionalTlvs() const
{
    // Each slot counts its kind and remembers the last TLV seen, so the log line can name its
    // subtype.
    std::array<std::pair<int, const LldpTlv*>, limitedKinds> counts{};
    for (const auto& tlv : optionalTlvs) {
        const int kind = limitedKind(*tlv);
        if (kind >= 0) {
            auto& entry = counts[size_t(kind)];
            ++entry.first;
            entry.second = tlv.get();
        }
    }
    bool tooMany = false;
    for (const auto& entry : counts) {
        if (entry.first <= 1)
            continue;
        // Every exceeded kind is logged, not only the first.
        tooMany = true;
        const QString message = limitMessage(*entry.second);
        if (!message.isEmpty())
            log_error(message);
    }
    return tooMany;
}

bool LldpPacket::validate(bool received) const
{
    const auto missing = [](const char* name) {
        KIV_LOG_INPUT_ERROR(QString::fromLatin1(name) + QStringLiteral(" is NULL"));
        return false;
    };
    // getTlv returns null for zero matches and also for two or more, so a repeated TLV fails here
    // as missing.
    if (!getTlv<ChassisIdLldpTlv>())
        return missing("ChassisIdLldpTlv");
    if (!getTlv<PortIdLldpTlv>())
        return missing("PortIdLldpTlv");
    if (!getTlv<TimeToLiveLldpTlv>())
        return missing("TimeToLiveLldpTlv");
    if (!getTlv<EndOfLldpTlv>())
        return missing("EndOfLldpTlv");
    if (received)
        return true;
    if (!getTlv<SysCapLldpTlv>())
        return missing("SysCapLldpTlv");
    if (macPhyAvailable && !getTlv<MacPhyConfStatusLldpTlv>())
        return missing("MacPhyConfStatusLldpTlv");
    if (macPhyAvailable && !getTlv<LldpMedCapTlv>())
        return missing("LldpMedCapTlv");
    // Class 1 needs no policy. Higher classes need at least one policy, and no application type
    // may repeat.
    if (macPhyAvailable && deviceClass > 1) {
        const QList<LldpMedPolicyTlv*> policies = getTlvs<LldpMedPolicyTlv>();
        if (policies.isEmpty()) {
            log_error(QStringLiteral("LldpMedPolicyTlv is NULL. isRecv: 0, macPhyOk: 1, tlvs.empty? 1"));
            return false;
        }
        std::set<uint8_t> seen;
        std::set<uint8_t> repeated;
        for (const LldpMedPolicyTlv* policy : policies)
            if (!seen.insert(policy->appType).second)
                repeated.insert(policy->appType);
        if (!repeated.empty()) {
            log_error(QStringLiteral("Found more than 1 Network Policy TLVS for app type %1").arg(*repeated.begin()));
            return false;
        }
    }
    return !hasTooManyOptionalTlvs();
}

void LldpPacket::encode(PacketStream& stream) const
{
    // Two passes: the sizer measures the TLV, and that size is then handed to the real write.
    const auto write = [&stream](LldpTlv& tlv) {
        PacketSizer sizer;
        tlv.handle(sizer, 0);
        tlv.handle(stream, sizer.getSize());
    };
    for (const auto& tlv : mandatoryTlvs)
        if (tlv->type != 0)
            write(*tlv);
    for (const auto& tlv : optionalTlvs)
        write(*tlv);
    if (EndOfLldpTlv* end = getTlv<EndOfLldpTlv>())
        write(*end);
}

bool LldpPacket::addTlv(LldpTlv* tlv)
{
    // Owned at once, so a refused TLV is deleted on every return path.
    std::unique_ptr<LldpTlv> owned(tlv);
    if (!owned) {
        log_error(QStringLiteral("Attempting to add a NULL TLV"));
        return false;
    }
    if (isMandatory(*owned)) {
        log_error(QStringLiteral("Attempting to add a mandatory LLDP/LLDP-MED TLV to the LLDP packet"));
        return false;
    }
    // A second location of the same format is refused even though validate would not catch it.
    if (const LocationLldpTlv* location = owned->org() ? owned->org()->location() : nullptr) {
        for (const LocationLldpTlv* present : locationTlvs())
            if (present->formatCode == location->formatCode) {
                log_error(QStringLiteral("Attempting to add a location TLV when one of the same format already exists"));
                return false;
            }
    }
    optionalTlvs.push_back(std::move(owned));
    // validate(false) demands a complete sending packet. On failure the TLV is popped back off,
    // leaving the list as it was, so TLVs can only be added to a packet that already holds its
    // required ones.
    if (!validate(false)) {
        optionalTlvs.pop_back();
        return false;
    }
    return true;
}

QList<LldpTlv*> LldpPacket::tlvs() const
{
    // Mandatory TLVs come first; End is among them, so it precedes the optional TLVs in this list.
    return listOf(mandatoryTlvs) + listOf(optionalTlvs);
}

QList<LocationLldpTlv*> LldpPacket::locationTlvs() const
{
    QList<LocationLldpTlv*> out;
    for (const auto& tlv : optionalTlvs)
        if (isOrg(*tlv, ouiLldpMed, 3))
            if (auto* location = dynamic_cast<LocationLldpTlv*>(tlv.get()))
                out.append(location);
    return out;
}

CivicLocationLldpTlv* LldpPacket::civicLocation() const
{
    for (LocationLldpTlv* location : locationTlvs())
        if (location->formatCode == 2)
            return dynamic_cast<CivicLocationLldpTlv*>(location);
    return nullptr;
}

ElinLocationLldpTlv* LldpPacket::elinLocation() const
{
    for (LocationLldpTlv* location : locationTlvs())
        if (location->formatCode == 3)
            return dynamic_cast<ElinLocationLldpTlv*>(location);
    return nullptr;
}

int LldpPacket::compareTlvLists(const QList<LldpTlv*>& a, const QList<LldpTlv*>& b, bool keepOrder)
{
    return kiv::compareTlvLists<LldpTlv>(pointers(a), pointers(b), keepOrder);
}

bool LldpPacket::operator==(const LldpPacket& other) const
{
    // equalPrefix counts the equal leading pairs, so the lists match only when that count is the
    // full length.
    const auto asTheyStand = [](const TlvList& a, const TlvList& b) {
        return a.size() == b.size() && equalPrefix(a, b, compareTlvs) == a.size();
    };
    // Lists equal as they stand hold their management addresses and policies in one order too.
    if (asTheyStand(mandatoryTlvs, other.mandatoryTlvs) && asTheyStand(optionalTlvs, other.optionalTlvs))
        return true;
    // Otherwise the lists are compared without regard to order. Management addresses and policies
    // must still match pair by pair in order, so a swap of two policies makes the packets unequal.
    return kiv::compareTlvLists(mandatoryTlvs, other.mandatoryTlvs, false) == 0
           && kiv::compareTlvLists(optionalTlvs, other.optionalTlvs, false) == 0
           && sameInOrder<MgmtAddrLldpTlv>(other) && sameInOrder<LldpMedPolicyTlv>(other);
}

} // namespace kiv
