/*
 * Reads, writes and orders the organisation-specific TLV values: IEEE 802.3 MAC/PHY status,
 * LLDP-MED capabilities, network policy, location and inventory. Each handleOrgValue builds its
 * wire values from the fields, passes them to the stream and then sets the fields again from what
 * the stream leaves, so one routine covers both directions and sizing. Each compareOrgValue orders
 * two TLVs of the same class field by field. A location TLV is a format-code byte followed by a
 * Geo or Civic format, or, for ELIN, by raw text. nw_intf_settings_get_mac_phy gives C callers the
 * local MAC/PHY parameters of an interface.
 */
#include "l2/lldp/LldpOrgTlvs.h"

#include "log/InputLog.h"
#include "log/Logger.h"
#include "platform/NetworkInterfaceSettings.h"

#include <QNetworkInterface>

namespace kiv {

// Subtype 1 and length 5, matching the 1 + 2 + 2 bytes that handleOrgValue handles.
MacPhyConfStatusLldpTlv::MacPhyConfStatusLldpTlv(bool supported, bool enabled, uint16_t advertised, uint16_t mauType)
    : OrgSpecLldpTlv(ouiIeee8023, 1, 5), autoNegSupported(supported), autoNegEnabled(enabled),
      advertisedCapabilities(advertised), operationalMauType(mauType)
{
}

void MacPhyConfStatusLldpTlv::handleOrgValue(PacketStream& stream, int)
{
    // The status byte is built from the two flags before the stream handles it and decoded back
    // after.
    uint8_t status = uint8_t(autoNegEnabled * autoNegEnabledBit + autoNegSupported * autoNegSupportedBit);
    stream.handleUInt8(status);
    // Any bit beyond the two flags is rejected, and so is the TLV.
    if (status > 3)
        throw PacketError(QStringLiteral("Unsupported bits in statusSupport"));
    autoNegSupported = status & autoNegSupportedBit;
    autoNegEnabled = status & autoNegEnabledBit;
    stream.handleUInt16(advertisedCapabilities);
    stream.handleUInt16(operationalMauType);
}

int MacPhyConfStatusLldpTlv::compareOrgValue(const OrgSpecLldpTlv& other) const
{
    // The cast takes other to be of this class.
    const auto& o = static_cast<const MacPhyConfStatusLldpTlv&>(other);
    if (int c = compareValues(autoNegSupported, o.autoNegSupported))
        return c;
    if (int c = compareValues(autoNegEnabled, o.autoNegEnabled))
        return c;
    if (int c = compareValues(advertisedCapabilities, o.advertisedCapabilities))
        return c;
    return compareValues(operationalMauType, o.operationalMauType);
}

void LldpMedCapTlv::handleOrgValue(PacketStream& stream, int)
{
    stream.handleUInt16(capabilities);
    stream.handleUInt8(deviceClass);
}

int LldpMedCapTlv::compareOrgValue(const OrgSpecLldpTlv& other) const
{
    // Only the capabilities are compared, so two TLVs that differ only in device class compare
    // equal.
    return compareValues(capabilities, static_cast<const LldpMedCapTlv&>(other).capabilities);
}

LldpMedPolicyTlv::LldpMedPolicyTlv(uint8_t app, bool isTagged, bool unknown, uint16_t vlan, uint8_t priority,
                                   uint8_t dscpValue)
    : LldpMedTlv(2, 4), appType(app), unknownPolicy(unknown), tagged(isTagged), vlanId(vlan), l2Priority(priority),
      dscp(dscpValue)
{
}

void LldpMedPolicyTlv::handleOrgValue(PacketStream& stream, int)
{
    stream.handleUInt8(appType);
    // Packs the fields into 24 bits: unknown in bit 23, tagged in bit 22, VLAN in bits 9–20,
    // priority in bits 6–8 and DSCP in bits 0–5, with bit 21 left zero. For example, a tagged
    // policy with VLAN 100, priority 5 and DSCP 46 gives 4194304 + 51200 + 320 + 46 = 4245870.
    uint32_t word = uint32_t(unknownPolicy) << 23 | uint32_t(tagged) << 22 | uint32_t(vlanId & 0xfff) << 9
                    | uint32_t(l2Priority & 7) << 6 | uint32_t(dscp & 0x3f);
    stream.handleUInt24(word);
    unknownPolicy = word >> 23 & 1;
    tagged = word >> 22 & 1;
    vlanId = uint16_t(word >> 9 & 0xfff);
    l2Priority = uint8_t(word >> 6 & 7);
    dscp = uint8_t(word & 0x3f);
}

int LldpMedPolicyTlv::compareOrgValue(const OrgSpecLldpTlv& other) const
{
    const auto& o = static_cast<const LldpMedPolicyTlv&>(other);
    if (int c = compareValues(tagged, o.tagged))
        return c;
    if (int c = compareValues(unknownPolicy, o.unknownPolicy))
        return c;
    if (int c = compareValues(appType, o.appType))
        return c;
    if (int c = compareValues(vlanId, o.vlanId))
        return c;
    if (int c = compareValues(l2Priority, o.l2Priority))
        return c;
    return compareValues(dscp, o.dscp);
}

// ---------------------------------------------------------------------------------------------

LocationLldpTlv::LocationLldpTlv(int code, std::unique_ptr<LocationFormat> format, int formatLength)
    : LldpMedTlv(3, 1 + formatLength), locationFormat(std::move(format)), formatCode(code)
{
}

// Without a given size, the format is sized with a PacketSizer pass and the result is added to the
// length.
LocationLldpTlv::LocationLldpTlv(int code, std::unique_ptr<LocationFormat> format)
    : LocationLldpTlv(code, std::move(format), 0)
{
    if (locationFormat) {
        PacketSizer sizer;
        locationFormat->handle(sizer, 0);
        length = uint16_t(length + sizer.getSize());
    }
}

void LocationLldpTlv::handleOrgValue(PacketStream& stream, int length)
{
    // The creator chose the class by this byte already.
    uint8_t code = uint8_t(formatCode);
    stream.handleUInt8(code);
    // The format gets the bytes that follow the code byte. ELIN has no format and uses its own
    // handleOrgValue.
    locationFormat->handle(stream, length - 1);
}

int LocationLldpTlv::compareOrgValue(const OrgSpecLldpTlv& other) const
{
    return locationFormat->compare(*static_cast<const LocationLldpTlv&>(other).locationFormat);
}

namespace {

// A default Geo as a sizing pass leaves it, and its size: the same for every default TLV (one per
// received coordinate location), so worked out once.
const std::pair<Geo, int>& sizedDefaultGeo()
{
    // Built once on first use, as a function-local static.
    static const std::pair<Geo, int> sized = [] {
        Geo geo;
        PacketSizer sizer;
        geo.handle(sizer, 0);
        return std::make_pair(geo, sizer.getSize());
    }();
    return sized;
}

} // namespace

// Takes the cached size instead of running a sizing pass for every default TLV.
CoordinateLocationLldpTlv::CoordinateLocationLldpTlv()
    : LocationLldpTlv(1, std::make_unique<Geo>(sizedDefaultGeo().first), sizedDefaultGeo().second)
{
}
CoordinateLocationLldpTlv::CoordinateLocationLldpTlv(const Geo& geo) : LocationLldpTlv(1, std::make_unique<Geo>(geo)) {}
CivicLocationLldpTlv::CivicLocationLldpTlv() : LocationLldpTlv(2, std::make_unique<Civic>()) {}
CivicLocationLldpTlv::CivicLocationLldpTlv(const Civic& civic) : LocationLldpTlv(2, std::make_unique<Civic>(civic)) {}
// Has no format object, so the length stays at the code byte alone.
ElinLocationLldpTlv::ElinLocationLldpTlv() : LocationLldpTlv(3, nullptr) {}

ElinLocationLldpTlv::ElinLocationLldpTlv(const QString& elin) : LocationLldpTlv(3, nullptr)
{
    // info holds code byte 3 and then the UTF-8 text. For example, "1234567890" gives an info of
    // 11 bytes and a length of 15.
    info = QByteArray(1, '\x03') + elin.toUtf8();
    length = uint16_t(info.size() + 4);
}

void ElinLocationLldpTlv::handleOrgValue(PacketStream& stream, int length)
{
    OrgSpecLldpTlv::handleOrgValue(stream, length);
    // Checked after reading: the code byte plus 10 to 25 bytes of text.
    if (info.size() < 11 || info.size() > 26)
        throw PacketError(QStringLiteral("Invalid ELIN location"));
}

int ElinLocationLldpTlv::compareOrgValue(const OrgSpecLldpTlv& other) const
{
    const auto& o = static_cast<const ElinLocationLldpTlv&>(other);
    // The same bytes are the same text: only differing ones are decoded to be ordered.
    if (info == o.info)
        return 0;
    // Only when the bytes differ are the texts decoded and compared.
    return compareValues(elin(), o.elin());
}

InventoryLldpTlv::InventoryLldpTlv(uint8_t tlvSubtype, const QString& text) : LldpMedTlv(tlvSubtype, 0)
{
    info = text.toUtf8();
    length = uint16_t(info.size() + 4);
}

QString InventoryLldpTlv::value() const
{
    // The text stops at the first zero byte, or at the end when there is none.
    const int zero = info.indexOf('\0');
    return QString::fromUtf8(info.constData(), zero < 0 ? info.size() : zero);
}

void InventoryLldpTlv::handleValue(PacketStream& stream, int length)
{
    // For example, a length of 14 leaves 10 bytes of text. The value must be between 1 and
    // maxBytes before it is read.
    const int infoLength = length - 4;
    if (infoLength < 1 || infoLength > maxBytes) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("length (%1) not within ]0, 32] in InventoryLldpTlv").arg(infoLength));
        throw PacketError(QStringLiteral("Invalid value for inventory TLV"));
    }
    OrgSpecLldpTlv::handleValue(stream, length);
}

int nw_intf_settings_get_mac_phy(const char* intfName, bool* autoNegSupported, bool* autoNegEnabled,
                                 uint16_t* advertisedCapabilities, uint16_t* operationalMauType)
{
    // Returns -3 for a null name, -1 for an unknown interface or invalid settings, and 0 on
    // success. Null output pointers are skipped.
    if (!intfName) {
        log_error(QStringLiteral("Can not pass NULL intfName to ") + QStringLiteral("nw_intf_settings_get_mac_phy"));
        return -3;
    }
    const QNetworkInterface interface = QNetworkInterface::interfaceFromName(QString::fromLocal8Bit(intfName));
    bool valid = false;
    bool supported = false;
    bool enabled = false;
    uint16_t advertised = 0;
    uint16_t mau = 0;
    if (interface.isValid())
        std::tie(valid, supported, enabled, advertised, mau) = NetworkInterfaceSettings::getMacPhyConfStatusParams(&interface);
    if (!valid)
        return -1;
    if (autoNegSupported)
        *autoNegSupported = supported;
    if (autoNegEnabled)
        *autoNegEnabled = enabled;
    if (advertisedCapabilities)
        *advertisedCapabilities = advertised;
    if (operationalMauType)
        *operationalMauType = mau;
    return 0;
}

} // namespace kiv
