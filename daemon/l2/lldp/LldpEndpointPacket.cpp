/*
 * Builds the LLDP frame this host sends on one interface. The constructor adds chassis ID, port
 * ID, time to live and system capabilities, then makes the packet LLDP-MED. That step adds MAC/PHY
 * status, MED capabilities and one network policy per sub-application, and ends with an End TLV.
 * addOptionalTlvs then adds the system name, inventory, descriptions and management addresses from
 * the [Neighbor] and [LLDP] configuration. neighborString cuts configured texts to the limits of
 * their TLVs.
 */
#include "l2/lldp/LldpEndpointPacket.h"

#include "l2/Layer2Adapter.h"
#include "l2/lldp/LldpUtil.h"

#include "config/DynConf.h"
#include "log/Logger.h"

namespace kiv {

namespace {

const QString neighborSection = QStringLiteral("Neighbor");

// LLDP-MED capabilities, network policy, location identification, inventory.
constexpr uint16_t medCapabilities = 0x27;

// An empty text adds nothing and counts as added.
bool addText(LldpPacket& packet, LldpTlv* tlv, bool empty)
{
    // addText takes ownership of the TLV in both cases. Deleting a null TLV passed for empty text
    // is harmless.
    if (empty) {
        delete tlv;
        return true;
    }
    return packet.addTlv(tlv);
}

template <class T>
bool addInventory(LldpPacket& packet, const QString& key, const QString& fallback = QString())
{
    // An empty value adds no TLV and still counts as success.
    const QString text = neighborString(key, fallback, InventoryLldpTlv::maxBytes);
    if (text.isEmpty())
        return true;
    return packet.addTlv(new T(text));
}

bool addNamesAndInventory(LldpPacket& packet)
{
    const QString sysName = neighborString(QStringLiteral("sys_name"), QString(), StringLldpTlv::maxBytes);
    bool ok = addText(packet, new SysNameLldpTlv(sysName), sysName.isEmpty());
    // Inventory is added only to a packet that carries the MED capability TLV; otherwise only the
    // system name is added.
    if (!packet.getTlv<LldpMedCapTlv>())
        return ok;
    // With &=, every item is tried even after one fails; the result is false if any failed. sw_rev
    // and model_name default to the OS and product descriptions.
    ok &= addInventory<HardwareRevLldpTlv>(packet, QStringLiteral("hw_rev"));
    ok &= addInventory<FirmwareRevLldpTlv>(packet, QStringLiteral("fw_rev"));
    ok &= addInventory<SoftwareRevLldpTlv>(packet, QStringLiteral("sw_rev"), Layer2Adapter::osDescription());
    ok &= addInventory<SerialNumberLldpTlv>(packet, QStringLiteral("serial_no"));
    ok &= addInventory<ManufacturerNameLldpTlv>(packet, QStringLiteral("mfr_name"));
    ok &= addInventory<ModelNameLldpTlv>(packet, QStringLiteral("model_name"), Layer2Adapter::productDescription());
    ok &= addInventory<AssetIdLldpTlv>(packet, QStringLiteral("asset_id"));
    return ok;
}

bool addDescriptions(LldpPacket& packet, const QNetworkInterface& interface)
{
    DynConf& conf = DynConf::instance();
    const QString sysDesc = conf.getString(QStringLiteral("LLDP"), QStringLiteral("sys_description"));
    QString portDesc = conf.getString(QStringLiteral("LLDP"), QStringLiteral("port_description"));
    if (portDesc.isEmpty())
        portDesc = interface.name();
    // The port description falls back to the interface name, so it is empty only when that name
    // is.
    bool ok = addText(packet, sysDesc.isEmpty() ? nullptr : new SysDescLldpTlv(sysDesc), sysDesc.isEmpty());
    ok &= addText(packet, portDesc.isEmpty() ? nullptr : new PortDescLldpTlv(portDesc), portDesc.isEmpty());
    return ok;
}

bool addManagementAddresses(LldpPacket& packet, const QNetworkInterface& interface)
{
    DynConf& conf = DynConf::instance();
    const QList<QHostAddress> addresses = conf.getAddressList(neighborSection, QStringLiteral("mgnt_addrs"));
    // Without configured addresses, no management TLV is added and the system object id is never
    // read.
    if (addresses.isEmpty())
        return true;
    const QString sysObjectId = conf.getString(neighborSection, QStringLiteral("sys_object_id"));
    QByteArray oid;
    // The field holds the identifier's content octets: a BER type and length in front would
    // make readers see another identifier.
    if (!sysObjectId.isEmpty() && Layer2Adapter::sysObjectIdFromText(sysObjectId, oid))
        oid = oid.mid(2);
    else
        oid.clear();
    for (const QHostAddress& address : addresses) {
        // Address subtype 1 is IPv4 and 2 is IPv6. Any other address gets 255 and empty bytes from
        // addressBytes. The interface numbering subtype 2 pairs with the interface index.
        const uint8_t subtype = address.protocol() == QAbstractSocket::IPv4Protocol   ? 1
                                : address.protocol() == QAbstractSocket::IPv6Protocol ? 2
                                                                                      : 255;
        // The first address that cannot be added stops the loop, and later addresses are left out.
        if (!packet.addTlv(new MgmtAddrLldpTlv(subtype, addressBytes(address), 2, uint32_t(interface.index()), oid)))
            return false;
    }
    return true;
}

} // namespace

LldpPacket::LldpPacket(const QNetworkInterface& interface, uint16_t timeToLive, const kiv_sub_app_list_t* subApps)
{
    // Values are narrowed to 16 bits, so 0x10014 becomes 0x0014.
    const uint16_t sysCap = uint16_t(lldpSettingUInt32(QStringLiteral("sys_cap"), 0));
    const uint16_t enCap = uint16_t(lldpSettingUInt32(QStringLiteral("en_cap"), 0));
    // A TLV constructor's PacketError leaves through here; the members free what was built.
    mandatoryTlvs.emplace_back(chassisIdFor(interface));
    // Port ID subtype 3 carries the interface's MAC address.
    mandatoryTlvs.emplace_back(new PortIdLldpTlv(3, interfaceMacBytes(interface)));
    mandatoryTlvs.emplace_back(new TimeToLiveLldpTlv(timeToLive));
    mandatoryTlvs.emplace_back(new SysCapLldpTlv(sysCap, enCap));
    // becomeLldpMed removes this End TLV and appends its own, so the list ends with exactly one.
    mandatoryTlvs.emplace_back(new EndOfLldpTlv);

    bool supported = false;
    bool enabled = false;
    uint16_t advertised = 0;
    uint16_t mau = 0;
    // An invalid interface is queried under an empty name. When the query fails, macPhyAvailable
    // is false, but the MAC/PHY TLV is still built from the initial false and zero values.
    const QByteArray name = interface.isValid() ? interface.name().toLocal8Bit() : QByteArray("");
    macPhyAvailable = nw_intf_settings_get_mac_phy(name.constData(), &supported, &enabled, &advertised, &mau) >= 0;
    if (!becomeLldpMed(supported, enabled, advertised, mau, subApps))
        throw PacketError(QStringLiteral("Failed to become an LLDP-MED packet"));
    // A frame built here counts no discarded or unrecognized TLVs.
    discardedTlvCount = 0;
    unrecognizedTlvCount = 0;
}

bool LldpPacket::becomeLldpMed(bool autoNegSupported, bool autoNegEnabled, uint16_t advertisedCapabilities,
                               uint16_t operationalMauType, const kiv_sub_app_list_t* subApps)
{
    // Refusing a second conversion keeps the packet to one MED capability TLV; the constructor
    // throws in that case.
    if (getTlv<LldpMedCapTlv>()) {
        log_error(QStringLiteral("Attempting to make LldpPacket become LLDP-Med when it already is."));
        return false;
    }
    // Type 0 is End of LLDPDU. It is taken off so that the MED TLVs come before a new End.
    if (!mandatoryTlvs.empty() && mandatoryTlvs.back()->type == 0)
        mandatoryTlvs.pop_back();
    mandatoryTlvs.emplace_back(
        new MacPhyConfStatusLldpTlv(autoNegSupported, autoNegEnabled, advertisedCapabilities, operationalMauType));
    const bool hasApps = subApps && subApps->num_sub_apps > 0 && subApps->sub_apps;
    deviceClass = hasApps ? 3 : 1;
    mandatoryTlvs.emplace_back(new LldpMedCapTlv(medCapabilities, deviceClass));
    if (hasApps)
        for (size_t i = 0; i < subApps->num_sub_apps; ++i) {
            const kiv_sub_app_t& app = subApps->sub_apps[i];
            mandatoryTlvs.emplace_back(new LldpMedPolicyTlv(app.app_type, app.tagged_flag, app.unknown_flag,
                                                            app.vlan_id, app.l2_priority, app.dscp));
        }
    mandatoryTlvs.emplace_back(new EndOfLldpTlv);
    return true;
}

bool addOptionalTlvs(LldpPacket& packet, const QNetworkInterface& interface)
{
    // Without the configuration, nothing is added and false is returned.
    if (!DynConf::initialized())
        return false;
    return addNamesAndInventory(packet) && addDescriptions(packet, interface)
           && addManagementAddresses(packet, interface);
}

std::unique_ptr<ChassisIdLldpTlv> chassisIdFor(const QNetworkInterface& interface)
{
    // Order of choice: configured chassis_name (cut, with a log line); then the interface's IPv4
    // management address; then its IPv6 one; then the interface's name under subtype 6.
    QString name = DynConf::initialized() ? DynConf::instance().getString(neighborSection, QStringLiteral("chassis_name"))
                                          : QString();
    if (truncateUtf8(name, 255))
        log_error(QStringLiteral("String '") + name + QStringLiteral("' in [") + neighborSection + QStringLiteral("]")
                  + QStringLiteral("chassis_name") + QStringLiteral(" too large for LLDP Chassis ID, truncated to 255 characters"));
    if (!name.isEmpty())
        return chassisIdFromText(name);
    QByteArray address = lldpManagementAddressIpv4(interface);
    if (address.isEmpty())
        address = lldpManagementAddressIpv6(interface);
    if (!address.isEmpty())
        return std::make_unique<ChassisIdLldpTlv>(5, address);
    return std::make_unique<ChassisIdLldpTlv>(6, interface.humanReadableName().toUtf8());
}

std::unique_ptr<ChassisIdLldpTlv> chassisIdFromText(const QString& text)
{
    // IP text gives network address subtype 5. MAC text with colons or dashes gives subtype 4:
    // "aa:bb:cc:dd:ee:ff" becomes "aabbccddeeff", which is 6 bytes. Any other text is subtype 1 in
    // UTF-8.
    if (isIpv4Text(text) || isIpv6AddressText(text))
        return std::make_unique<ChassisIdLldpTlv>(5, IdLldpTlv::encodeNetworkAddress(QHostAddress(text)));
    if (isMacAddressText(text)) {
        QString digits = text;
        digits.remove(QLatin1Char(':')).remove(QLatin1Char('-'));
        return std::make_unique<ChassisIdLldpTlv>(4, QByteArray::fromHex(digits.toLatin1()));
    }
    return std::make_unique<ChassisIdLldpTlv>(1, text.toUtf8());
}

QString neighborString(const QString& key, const QString& fallback, int max)
{
    QString value = DynConf::initialized() ? DynConf::instance().getString(neighborSection, key, fallback) : fallback;
    // A built-in default (the OS description) is nobody's mistake: it is cut to whole words,
    // silently, rather than reported at every start.
    if (!fallback.isEmpty() && value == fallback) {
        if (truncateUtf8(value, max)) {
            const int blank = value.lastIndexOf(QLatin1Char(' '));
            if (blank > 0 && fallback.at(value.size()) != QLatin1Char(' '))
                value.truncate(blank);
            value = value.trimmed();
        }
        return value;
    }
    if (truncateUtf8(value, max))
        log_error(QStringLiteral("String '") + value + QStringLiteral("' in [") + neighborSection + QStringLiteral("]")
                  + key + QStringLiteral(" too large for LLDP TLV, truncated to ") + QString::number(max)
                  + QStringLiteral(" characters"));
    return value;
}

QByteArray addressBytes(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        QByteArray out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char(v4 >> shift));
        return out;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        return QByteArray(reinterpret_cast<const char*>(v6.c), 16);
    }
    return QByteArray();
}

} // namespace kiv
