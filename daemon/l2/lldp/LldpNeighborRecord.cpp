/*
 * Turns a received LLDPDU into the C neighbour and location records. LldpTlvIndex walks the
 * packet's TLVs once and links those that share a lookup key into chains, so each getTlv or
 * getTlvs call visits only its own chain. The fill functions use that index, and their helpers
 * allocate the record's texts and arrays with malloc or zeroedElements. They return false only
 * when memory runs out, and they log that case. Malformed values, such as a wrong address size or
 * an unknown family, are logged as input errors and left out, and the fill goes on.
 */
#include "l2/lldp/LldpNeighborRecord.h"

#include "l2/RecordFilling.h"

#include "capi/KivUtil.h"
#include "log/InputLog.h"
#include "log/Logger.h"

#include <QVarLengthArray>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace kiv {

namespace {

// Always returns false, so that callers can return its result directly.
bool outOfMemory(const char* where)
{
    log_error(QStringLiteral("No more memory while filling the LLDP ") + QString::fromLatin1(where)
              + QStringLiteral(" record: report dropped"));
    return false;
}

// A text of the record: null for an absent or (unless keepEmpty) empty one; false when it
// could not be allocated.
bool copyText(unsigned char*& target, const QString& text, bool present, bool keepEmpty = false)
{
    // target is reset first, so an absent text leaves null rather than the old pointer.
    target = nullptr;
    return !present || copyUtf8(target, text, keepEmpty);
}

// Bytes of a TLV read as UTF-8 text up to a first zero byte, into the record: null when that is
// empty. ASCII (the usual) is its own UTF-8 and is copied as it stands, without the way through a
// QString and back that any other text takes. False when memory ran out.
bool copyUtf8Bytes(unsigned char*& target, const char* bytes, int size)
{
    // The length stops at the first zero byte, and a negative size counts as 0. For example,
    // "AB\0C" with size 4 gives a length of 2.
    const int length = int(qstrnlen(bytes, uint(std::max(size, 0))));
    target = nullptr;
    if (length == 0)
        return true;
    // Any byte of 0x80 or above sends the text through QString::fromUtf8, which replaces invalid
    // sequences.
    if (!std::all_of(bytes, bytes + length, [](char c) { return uint8_t(c) < 0x80; }))
        return copyText(target, QString::fromUtf8(bytes, length), true);
    // The terminating zero is added, so the allocation is one byte longer than the text.
    target = static_cast<unsigned char*>(std::malloc(size_t(length) + 1));
    if (!target)
        return false;
    std::memcpy(target, bytes, size_t(length));
    target[length] = 0;
    return true;
}

template <class T>
bool copyInventory(unsigned char*& target, const LldpTlvIndex& packet)
{
    // An absent TLV, or one that appears twice (getTlv then returns null), leaves the field null
    // without failing.
    const T* tlv = packet.getTlv<T>();
    if (!tlv) {
        target = nullptr;
        return true;
    }
    return copyUtf8Bytes(target, tlv->info.constData(), tlv->info.size());
}

bool isFullDuplex(uint16_t mau)
{
    switch (mau) {
    case 11: case 13: case 16: case 18: case 20: case 22: case 24: case 26: case 28: case 30:
        return true;
    default:
        // Only the listed MAU values and the range 32–69 count as full duplex; 12, for example,
        // does not.
        return mau >= 32 && mau <= 69;
    }
}

// The chassis address: false only when memory ran out.
bool fillChassisAddress(kiv_nghbr_t& nghbr, const ChassisIdLldpTlv& chassis)
{
    const QByteArray& value = chassis.id;
    if (value.isEmpty()) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("LLDP: length of address is zero"));
        return true;
    }
    // The first byte of the value picks the family: 1 for IPv4 and 2 for IPv6. Any other value is
    // logged, and the record simply has no chassis address.
    const uint8_t iana = uint8_t(value[0]);
    if (iana != 1 && iana != 2) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Unknown address family in LLDP packet"));
        return true;
    }
    auto* element = zeroedElements<kiv_netaddr_t>(1);
    if (!element)
        return false;
    // A badly sized address frees the element, and the record keeps no chassis address.
    if (!fillNetAddr(value.mid(1), iana == 1 ? AF_INET : AF_INET6, *element)) {
        std::free(element);
        return true;
    }
    nghbr.addresses.addrs = element;
    nghbr.addresses.num_addrs = 1;
    // net_addr is a copy of the same address that also heads the addresses list.
    nghbr.net_addr = *element;
    return true;
}

bool fillManagementAddresses(kiv_nghbr_t& nghbr, const LldpTlvIndex& packet)
{
    const auto tlvs = packet.getTlvs<MgmtAddrLldpTlv>();
    if (tlvs.isEmpty())
        return true;
    // The array is sized for every management TLV, and only accepted addresses are packed at its
    // front. For example, TLVs with subtypes 1, 6 and 2 give 3 slots, of which 2 are filled, and
    // num_addrs is 2.
    auto* array = zeroedElements<kiv_netaddr_t>(size_t(tlvs.size()));
    if (!array)
        return false;
    size_t filled = 0;
    for (const MgmtAddrLldpTlv* tlv : tlvs) {
        if (tlv->addressSubtype != 1 && tlv->addressSubtype != 2)
            continue;
        if (fillNetAddr(tlv->address, tlv->addressSubtype == 1 ? AF_INET : AF_INET6, array[filled]))
            ++filled;
        else
            std::memset(&array[filled], 0, sizeof(kiv_netaddr_t));
    }
    // When no address was accepted, no array is attached.
    if (filled == 0) {
        std::free(array);
        return true;
    }
    nghbr.mgmt_addresses.addrs = array;
    nghbr.mgmt_addresses.num_addrs = filled;
    return true;
}

bool fillVlanTags(kiv_nghbr_t& nghbr, const LldpTlvIndex& packet)
{
    const auto policies = packet.getTlvs<LldpMedPolicyTlv>();
    const PortVlanIdLldpTlv* portVlan = packet.getTlv<PortVlanIdLldpTlv>();
    // Counts tagged, known policies plus the port VLAN. For example, two tagged policies, one
    // untagged policy and a port VLAN give 3 tags.
    size_t count = portVlan ? 1 : 0;
    for (const LldpMedPolicyTlv* policy : policies)
        if (policy->tagged && !policy->unknownPolicy)
            ++count;
    if (count == 0)
        return true;
    auto* tags = zeroedElements<kiv_vlan_info_tag_t>(count);
    if (!tags)
        return false;
    size_t i = 0;
    for (const LldpMedPolicyTlv* policy : policies)
        if (policy->tagged && !policy->unknownPolicy) {
            tags[i].app_type = policy->appType;
            tags[i].vlan_id = policy->vlanId;
            ++i;
        }
    // The port VLAN always takes the last slot, marked with app type 255.
    if (portVlan) {
        tags[i].app_type = 255;
        tags[i].vlan_id = portVlan->value;
    }
    nghbr.vlan_info_tags.tags = tags;
    nghbr.vlan_info_tags.num_tags = count;
    return true;
}

bool fillDeviceInfo(kiv_device_info_t& info, const LldpTlvIndex& packet)
{
    const SysNameLldpTlv* name = packet.getTlv<SysNameLldpTlv>();
    // The && chain stops at the first allocation failure; the fields after it keep the zeroed
    // record's values. A present System Name is kept even when it is empty.
    return copyText(info.sysname, name ? name->value : QString(), name != nullptr, true)
           && copyInventory<HardwareRevLldpTlv>(info.hw_rev, packet)
           && copyInventory<FirmwareRevLldpTlv>(info.fw_rev, packet)
           && copyInventory<SoftwareRevLldpTlv>(info.sw_rev, packet)
           && copyInventory<SerialNumberLldpTlv>(info.serialno, packet)
           && copyInventory<ManufacturerNameLldpTlv>(info.mfr_name, packet)
           && copyInventory<ModelNameLldpTlv>(info.model_name, packet)
           && copyInventory<AssetIdLldpTlv>(info.asset_id, packet);
}

} // namespace

// Each LLDP bit in the table sets its record bit, and bits that are not listed are dropped. For
// example, 0x0014 gives 0x0001 | 0x0004 = 0x0005.
uint64_t lldpCapabilitiesToRecord(uint16_t bits)
{
    static constexpr std::pair<uint16_t, uint64_t> table[] = {
        {0x0010, 0x0001}, {0x0002, 0x0002}, {0x0004, 0x0004}, {0x0020, 0x0008}, {0x0400, 0x0400},
        {0x0001, 0x0800}, {0x0008, 0x1000}, {0x0040, 0x2000}, {0x0080, 0x4000},
    };
    uint64_t out = 0;
    for (const auto& entry : table)
        if (bits & entry.first)
            out |= entry.second;
    return out;
}

// Writes only the family and the address bytes and relies on out already being zeroed for the
// rest.
bool fillNetAddr(const QByteArray& octets, int family, kiv_netaddr_t& out)
{
    if (family == AF_INET) {
        if (octets.size() != 4) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("LLDP: Received a badly sized IPv4 addr: %1").arg(octets.size()));
            return false;
        }
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, octets.constData(), 4);
        return true;
    }
    if (family == AF_INET6) {
        if (octets.size() != 16) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("LLDP: Received an IPv6 addr with invalid size: %1").arg(octets.size()));
            return false;
        }
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, octets.constData(), 16);
        return true;
    }
    KIV_LOG_INPUT_ERROR(QStringLiteral("LLDP: address family not supported: %1").arg(family));
    return false;
}

bool lldpHasLocation(const LldpPacket& packet)
{
    // Builds a throwaway index; a caller that needs several answers should build one index and
    // pass it to each function.
    return lldpHasLocation(LldpTlvIndex(packet));
}

bool lldpHasLocation(const LldpTlvIndex& packet)
{
    return packet.getTlv<CivicLocationLldpTlv>() || packet.getTlv<ElinLocationLldpTlv>();
}

LldpTlvIndex::LldpTlvIndex(const LldpPacket& packet)
    : _packet(packet)
{
    // Position 0 means an empty chain, which is why positions count from 1.
    std::fill(std::begin(_first), std::end(_first), uint16_t(0));
    // The last TLV of each chain so far, for those with a first.
    uint16_t last[chains];
    for (const auto* list : {&packet.mandatoryTlvs, &packet.optionalTlvs})
        for (const auto& tlv : *list) {
            Entry e{tlv.get(), 0, tlv->type, false, 0, 0};
            // A type 127 TLV without org() has no OUI and goes into chain 127.
            if (tlv->type == 127)
                if (const OrgSpecLldpTlv* org = tlv->org()) {
                    e.hasOui = true;
                    e.oui = org->oui;
                    e.subtype = org->subtype;
                }
            _entries.append(e);
            // This is the 1-based position of the entry just appended. For example, TLVs of types
            // 1, 8, 8 give _first[8] = 2, and the entry at position 2 has next = 3.
            const auto position = uint16_t(_entries.size());
            const int chain = chainOf(e.hasOui, e.type, e.oui, e.subtype);
            if (_first[chain] == 0)
                _first[chain] = position;
            else
                _entries[last[chain] - 1].next = position;
            last[chain] = position;
        }
}

bool fillLldpNeighbor(kiv_psb_nghbr_t& record, const QString& netifName, const LldpPacket& packet, uint64_t protocolId)
{
    return fillLldpNeighbor(record, netifName, LldpTlvIndex(packet), protocolId);
}

bool fillLldpNeighbor(kiv_psb_nghbr_t& record, const QString& netifName, const LldpTlvIndex& packet, uint64_t protocolId)
{
    const ChassisIdLldpTlv* chassis = packet.getTlv<ChassisIdLldpTlv>();
    const PortIdLldpTlv* port = packet.getTlv<PortIdLldpTlv>();
    // A missing or repeated chassis or port TLV yields an empty ID string.
    if (!initPsbNeighbor(record, netifName, chassis ? chassis->idString() : QString(),
                         port ? port->idString() : QString()))
        return outOfMemory("neighbour");
    kiv_nghbr_t& nghbr = record.nghbr;
    nghbr.proto_id = protocolId;
    // The MAC address comes from the frame's sender; if it cannot be filled, this is logged and
    // the fill goes on.
    if (!fillPhysicalAddress(nghbr.physical_addr, packet.packet().senderAddress))
        KIV_LOG_INPUT_ERROR(QStringLiteral("Could not fill Mac address from LLDP packet"));
    // Only chassis subtype 5 carries an address; a malformed one is skipped inside the call.
    if (chassis && chassis->subtype == 5 && !fillChassisAddress(nghbr, *chassis))
        return outOfMemory("neighbour");
    if (!fillManagementAddresses(nghbr, packet))
        return outOfMemory("neighbour");
    if (const MaxFrameSizeLldpTlv* mtu = packet.getTlv<MaxFrameSizeLldpTlv>())
        nghbr.mtu = mtu->value;
    if (const SysCapLldpTlv* caps = packet.getTlv<SysCapLldpTlv>()) {
        nghbr.sys_cap.capabilities = lldpCapabilitiesToRecord(caps->capabilities);
        nghbr.sys_cap.enabled = lldpCapabilitiesToRecord(caps->enabledCapabilities);
    }
    if (const MacPhyConfStatusLldpTlv* phy = packet.getTlv<MacPhyConfStatusLldpTlv>()) {
        nghbr.phy_layer_info.full_duplex = isFullDuplex(phy->operationalMauType);
        nghbr.phy_layer_info.speed = phy->operationalMauType;
        // Marks the auto-negotiation fields as present, since this TLV was received.
        nghbr.phy_layer_info.auto_neg_decl = true;
        nghbr.phy_layer_info.auto_neg_supp = phy->autoNegSupported;
        nghbr.phy_layer_info.auto_neg_enab = phy->autoNegEnabled;
    }
    if (!fillVlanTags(nghbr, packet) || !fillDeviceInfo(nghbr.device_info, packet))
        return outOfMemory("neighbour");
    return true;
}

bool fillLldpLocation(kiv_psb_loc_t& record, const QString& netifName, const LldpPacket& packet, uint64_t protocolId)
{
    return fillLldpLocation(record, netifName, LldpTlvIndex(packet), protocolId);
}

bool fillLldpLocation(kiv_psb_loc_t& record, const QString& netifName, const LldpTlvIndex& packet, uint64_t protocolId)
{
    const ChassisIdLldpTlv* chassis = packet.getTlv<ChassisIdLldpTlv>();
    const PortIdLldpTlv* port = packet.getTlv<PortIdLldpTlv>();
    if (!initPsbLocation(record, netifName, chassis ? chassis->idString() : QString(),
                         port ? port->idString() : QString(), protocolId))
        return outOfMemory("location");
    if (const CivicLocationLldpTlv* civic = packet.getTlv<CivicLocationLldpTlv>()) {
        auto* civicRecord = zeroedElements<kiv_loc_civic_t>(1);
        if (!civicRecord)
            return outOfMemory("location");
        // The civic record is attached before it is filled, so the record's free pass also
        // releases a half-filled one.
        record.location.civic = civicRecord;
        if (!fillCivicRecord(*civicRecord, civic->civic()))
            return outOfMemory("location");
    }
    // The ELIN's text follows its subtype byte.
    if (const ElinLocationLldpTlv* elin = packet.getTlv<ElinLocationLldpTlv>())
        if (elin->info.size() > 1 && !copyUtf8Bytes(record.location.elin, elin->info.constData() + 1, elin->info.size() - 1))
            return outOfMemory("location");
    return true;
}

} // namespace kiv
