/*
 * Turns a received ODP packet into the C records used by the neighbour and location services. Each
 * filler starts its record with the interface name, device id and port id, then copies TLV values
 * into it. Arrays and texts are allocated with calloc, malloc or the UTF-8 duplicate so that the
 * record's own free pass can release them. An allocation failure logs through noMemory() and
 * returns false, leaving what was already filled inside the record. Bad addresses are logged and
 * skipped instead.
 */
#include "l2/odp/OdpNeighborRecord.h"

#include "l2/Layer2Adapter.h"
#include "l2/RecordFilling.h"
#include "l2/odp/OdpTlvs.h"

#include "capi/KivUtil.h"
#include "log/InputLog.h"
#include "log/Logger.h"
#include "xdr/XdrRecord.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {

// Finds the first TLV of T's type. A default T is built only to learn the type number, and the
// cast gives null when the TLV found is not a T.
template <class T>
const T* tlvOf(const OdpPacket& packet)
{
    return dynamic_cast<const T*>(packet.findTlv(T().getType()));
}

// Logs the dropped report and returns false, so each failure path can return its result directly.
bool noMemory()
{
    log_error(QStringLiteral("ODP: no memory for a neighbour record, report dropped"));
    return false;
}

// A UTF-8 copy; an empty text stays null. False when memory runs out.
bool copyText(unsigned char*& target, const QString& value)
{
    // The earlier text is freed first, so a later TLV can overwrite the field without leaking it.
    std::free(target);
    target = cppstrduputf8(value);
    return value.isEmpty() || target;
}

// Makes two passes over all TLVs of the given type: the first sizes the array, the second keeps
// only the entries toNetAddr accepts. For example, 3 entries with one bad IPv6 length give
// num_addrs 2. When none convert, the array is freed and the list stays empty. Returns false only
// when calloc fails.
bool fillAddresses(kiv_netaddr_list_t& list, const OdpPacket& packet, uint16_t type)
{
    size_t count = 0;
    for (const auto& tlv : packet.tlvs)
        if (tlv->getType() == type)
            count += static_cast<const BaseAddressTlv&>(*tlv).addresses.size();
    if (count == 0)
        return true;
    auto* array = static_cast<kiv_netaddr_t*>(std::calloc(count, sizeof(kiv_netaddr_t)));
    if (!array)
        return noMemory();
    size_t kept = 0;
    for (const auto& tlv : packet.tlvs)
        if (tlv->getType() == type)
            for (const auto& entry : static_cast<const BaseAddressTlv&>(*tlv).addresses)
                if (toNetAddr(*entry, array[kept]))
                    ++kept;
    if (kept == 0) {
        std::free(array);
        return true;
    }
    list.addrs = array;
    list.num_addrs = kept;
    return true;
}

template <class T>
T* allocPart()
{
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

} // namespace

// Maps each ODP bit through the fixed table into the system's capability bits; a set bit with no
// table entry is dropped.
uint64_t translateOdpCapabilities(uint32_t odpBits)
{
    static const std::pair<uint32_t, uint64_t> table[] = {{0x001, 0x001}, {0x002, 0x020}, {0x004, 0x040}, {0x008, 0x004},
                                                          {0x010, 0x010}, {0x020, 0x080}, {0x040, 0x002}, {0x080, 0x008},
                                                          {0x100, 0x100}, {0x200, 0x200}, {0x400, 0x400}};
    uint64_t out = 0;
    for (const auto& bit : table)
        if (odpBits & bit.first)
            out |= bit.second;
    return out;
}

// Builds a sockaddr_in or sockaddr_in6 inside the zeroed kiv_netaddr_t, and the casts require it
// to hold either one. Only 4-byte IPv4 and 16-byte IPv6 entries are accepted; anything else is
// logged and rejected.
bool toNetAddr(const OdpAddressEntry& entry, kiv_netaddr_t& address)
{
    std::memset(&address, 0, sizeof address);
    if (entry.isIpv4()) {
        if (entry.address.size() != 4) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("ODP: Received a badly sized IPv4 addr: %1").arg(entry.address.size()));
            return false;
        }
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, entry.address.constData(), 4);
        return true;
    }
    if (entry.isIpv6()) {
        if (entry.address.size() != 16) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("ODP: Received an IPv6 addr with invalid size: %1").arg(entry.address.size()));
            return false;
        }
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, entry.address.constData(), 16);
        return true;
    }
    KIV_LOG_INPUT_ERROR(QStringLiteral("ODP: invalid address type: 0x") + QString::number(entry.protoType, 16) + QStringLiteral("/0x")
                        + QString::fromLatin1(entry.protocol.toHex()));
    return false;
}

// Fills the neighbour record in a fixed order. A MAC that cannot be filled is only logged, while a
// memory failure returns false at once.
bool fillOdpNeighbor(kiv_psb_nghbr_t& record, const QString& netifName, const OdpPacket& packet, uint64_t protocolId)
{
    const auto* device = tlvOf<DeviceIdTlv>(packet);
    const auto* port = tlvOf<PortIdTlv>(packet);
    if (!initPsbNeighbor(record, netifName, device ? device->val : QString(), port ? port->val : QString()))
        return false;
    kiv_nghbr_t& n = record.nghbr;
    n.proto_id = protocolId;
    if (!fillPhysicalAddress(n.physical_addr, packet.senderAddress))
        KIV_LOG_INPUT_ERROR(QStringLiteral("Could not fill Mac address from ODP packet"));
    if (!fillAddresses(n.addresses, packet, AddressTlv().getType()))
        return false;
    // The first converted interface address also serves as the record's primary network address.
    if (n.addresses.num_addrs)
        n.net_addr = n.addresses.addrs[0];
    if (!fillAddresses(n.mgmt_addresses, packet, ManagementAddressTlv().getType()))
        return false;
    if (const auto* mtu = tlvOf<MtuTlv>(packet))
        n.mtu = mtu->val;
    if (const auto* caps = tlvOf<CapabilitiesTlv>(packet))
        n.sys_cap.capabilities = n.sys_cap.enabled = translateOdpCapabilities(caps->val);
    if (const auto* duplex = tlvOf<DuplexTlv>(packet))
        n.phy_layer_info.full_duplex = duplex->val == 1;

    const auto* appliance = tlvOf<ApplianceVlanIdTlv>(packet);
    const auto* native = tlvOf<NativeVlanTlv>(packet);
    // One tag is made per appliance VLAN entry, plus one for the native VLAN, which is put last
    // with app type 255. For example, two appliance entries and a native VLAN give 3 tags, with
    // the native one at index 2.
    const size_t vlans = (appliance ? appliance->entries.size() : 0) + (native ? 1 : 0);
    if (vlans) {
        auto* tags = static_cast<kiv_vlan_info_tag_t*>(std::calloc(vlans, sizeof(kiv_vlan_info_tag_t)));
        if (!tags)
            return noMemory();
        n.vlan_info_tags.tags = tags;
        n.vlan_info_tags.num_tags = vlans;
        size_t i = 0;
        if (appliance)
            for (const auto& e : appliance->entries) {
                // Appliance id 1 becomes app type 1; every other id becomes 0.
                tags[i].app_type = e.applianceId == 1 ? 1 : 0;
                tags[i++].vlan_id = e.vlanId;
            }
        if (native) {
            tags[i].app_type = 255;
            tags[i].vlan_id = native->val;
        }
    }

    kiv_device_info_t& d = n.device_info;
    if (const auto* t = tlvOf<SysNameTlv>(packet))
        if (!copyText(d.sysname, t->val))
            return noMemory();
    if (const auto* t = tlvOf<SysObjectIdTlv>(packet)) {
        QString text;
        // A sysObjectID that cannot be turned into text is skipped without failing the record.
        if (Layer2Adapter::sysObjectIdToText(t->val, text) && !copyText(d.sysobject, text))
            return noMemory();
    }
    if (const auto* t = tlvOf<VersionTlv>(packet))
        if (!copyText(d.sw_rev, t->val))
            return noMemory();
    if (const auto* t = tlvOf<PlatformTlv>(packet))
        if (!copyText(d.model_name, t->val))
            return noMemory();
    if (const auto* t = tlvOf<ExtendedTrustTlv>(packet))
        n.ext_trust_support = t->val != 0;
    // The CoS for untrusted ports is taken only when the neighbour does not report extended trust
    // support.
    if (!n.ext_trust_support)
        if (const auto* t = tlvOf<CosForUntrustedPortsTlv>(packet))
            n.cos = t->val;

    // Each application TLV is copied with its tag and a malloc'd copy of its value. num_tlvs grows
    // before the value is copied, so on a failure the free pass sees every entry started so far.
    // An empty value leaves value null and value_len 0.
    const QList<AppTlv*> apps = packet.appTlvs();
    if (!apps.isEmpty()) {
        auto* tlvs = static_cast<kiv_app_spec_tlv_t*>(std::calloc(size_t(apps.size()), sizeof(kiv_app_spec_tlv_t)));
        if (!tlvs)
            return noMemory();
        n.spec_tlvs.tlvs = tlvs;
        for (const AppTlv* app : apps) {
            kiv_app_spec_tlv_t& out = tlvs[n.spec_tlvs.num_tlvs++];
            out.protocol_id = protocolId;
            out.tag = app->getType();
            if (!app->value().isEmpty()) {
                out.value = static_cast<unsigned char*>(std::malloc(size_t(app->value().size())));
                if (!out.value)
                    return noMemory();
                std::memcpy(out.value, app->value().constData(), size_t(app->value().size()));
                out.value_len = uint32_t(app->value().size());
            }
        }
    }
    if (const auto* t = tlvOf<SecondPortStatusTlv>(packet))
        n.second_port_status = t->val;
    return true;
}

// Merges every Location TLV in the packet, in packet order, into one location record; each part
// that a later TLV carries replaces the earlier value.
bool fillOdpLocation(kiv_psb_loc_t& record, const QString& netifName, const OdpPacket& packet, uint64_t protocolId)
{
    const auto* device = tlvOf<DeviceIdTlv>(packet);
    const auto* port = tlvOf<PortIdTlv>(packet);
    if (!initPsbLocation(record, netifName, device ? device->val : QString(), port ? port->val : QString(), protocolId))
        return false;
    kiv_location_t& l = record.location;
    for (const auto& tlv : packet.tlvs) {
        if (tlv->getType() != LocationTlv().getType())
            continue;
        const auto& loc = static_cast<const LocationTlv&>(*tlv);
        // A part of a later Location TLV replaces the earlier one, which is released first.
        if (!loc.string.isEmpty() && !copyText(l.string, loc.string))
            return noMemory();
        if (loc.civic) {
            auto* civic = allocPart<kiv_loc_civic_t>();
            if (!civic)
                return noMemory();
            // The new civic part is stored even when filling it fails, so the record's free pass
            // releases what was filled; the old part is freed just before the new one is stored.
            const bool filled = fillCivicRecord(*civic, *loc.civic);
            if (l.civic) {
                freeXdrRecord(*l.civic);
                std::free(l.civic);
            }
            l.civic = civic;
            if (!filled)
                return noMemory();
        }
        if (loc.geo) {
            auto* geo = allocPart<kiv_loc_geospatial_t>();
            if (!geo)
                return noMemory();
            const Geo& g = *loc.geo;
            geo->datum = g.datum;
            geo->latitude = g.lat;
            geo->longitude = g.lon;
            geo->altitude = g.alt;
            // The record has one horizontal accuracy, so the mean of the latitude and longitude
            // uncertainties is taken; for example, 10 and 20 give 15.
            geo->accuracy = (g.latUncertainty + g.lonUncertainty) / 2;
            geo->altitude_units = uint16_t(g.altType);
            geo->altitude_accuracy = g.altUncertainty;
            std::free(l.geospatial);
            l.geospatial = geo;
        }
        if (!loc.elin.isEmpty() && !copyText(l.elin, loc.elin))
            return noMemory();
        // An empty custom map still yields an allocated list with no pairs, so the record keeps
        // presence apart from content.
        if (loc.custom) {
            auto* list = allocPart<kiv_name_value_list_t>();
            if (!list)
                return noMemory();
            if (l.custom) {
                freeXdrRecord(*l.custom);
                std::free(l.custom);
            }
            l.custom = list;
            if (!loc.custom->isEmpty()) {
                list->pairs = static_cast<kiv_name_value_t*>(std::calloc(size_t(loc.custom->size()), sizeof(kiv_name_value_t)));
                if (!list->pairs)
                    return noMemory();
                for (auto it = loc.custom->cbegin(); it != loc.custom->cend(); ++it) {
                    // num_pairs counts a pair before its texts are copied, so a failure part way
                    // leaves that pair for the free pass.
                    kiv_name_value_t& pair = list->pairs[list->num_pairs++];
                    if (!copyText(pair.name, it.key()) || !copyText(pair.value, it.value()))
                        return noMemory();
                }
            }
        }
    }
    return true;
}

} // namespace kiv
