/*
 * Declares the organisationally specific LLDP TLVs (type 127, identified by an OUI and a subtype)
 * for IEEE 802.3, IEEE 802.1 and LLDP-MED. Each concrete class states its OUI and subtype through
 * KIV_LLDP_ORG_KEY, and LldpPacket matches those static members to find TLVs of that class. The
 * base OrgSpecLldpTlv is built with the OUI, the subtype and a fixed information length.
 * Subclasses override handleOrgValue to read or write their fields after the OUI and subtype
 * through one PacketStream, and compareOrgValue to order two TLVs of the same class. Location TLVs
 * own a LocationFormat that the coordinate and civic subclasses downcast, and the inventory TLVs
 * keep their text in info.
 */
#pragma once

#include "l2/LocationFormat.h"
#include "l2/lldp/LldpTlv.h"

#include <memory>

namespace kiv {

// These OUIs are compared with OrgSpecLldpTlv::oui throughout LldpPacket to tell the organisations
// apart.
constexpr uint32_t ouiIeee8023 = 0x00120F;
constexpr uint32_t ouiIeee8021 = 0x0080C2;
constexpr uint32_t ouiLldpMed = 0x0012BB;

// Lookup key of an organisationally specific class: its OUI and subtype.
#define KIV_LLDP_ORG_KEY(OUI, SUBTYPE)                   \
    static constexpr int lookupKey = SUBTYPE;            \
    static constexpr bool hasOui = true;                 \
    static constexpr uint32_t lookupOui = OUI;

// A separate base, so the status bits are reachable as
// MacPhyConfStatusLldpTlv::autoNegSupportedBit without naming the TLV's other bases.
class MacPhyConfStatusLldpTlvEnum {
public:
    // Bit masks in the status byte: a value of 3 means auto-negotiation is both supported and
    // enabled.
    enum StatusBits { autoNegSupportedBit = 1, autoNegEnabledBit = 2 };
};

class MacPhyConfStatusLldpTlv : public OrgSpecLldpTlv, public MacPhyConfStatusLldpTlvEnum {
public:
    KIV_LLDP_ORG_KEY(ouiIeee8023, 1)
    bool autoNegSupported = false;
    bool autoNegEnabled = false;
    uint16_t advertisedCapabilities = 0;
    uint16_t operationalMauType = 0;

    // The length 5 fits one status byte plus the two 16-bit fields. The default-built fields stay
    // false or zero until handleOrgValue fills them while decoding.
    MacPhyConfStatusLldpTlv() : OrgSpecLldpTlv(ouiIeee8023, 1, 5) {}
    MacPhyConfStatusLldpTlv(bool supported, bool enabled, uint16_t advertised, uint16_t mauType);
    void handleOrgValue(PacketStream& stream, int length) override;

protected:
    int compareOrgValue(const OrgSpecLldpTlv& other) const override;
};

// One 16-bit value after OUI and subtype.
template <uint32_t Oui, uint8_t Subtype>
class UInt16OrgLldpTlv : public OrgSpecLldpTlv {
public:
    KIV_LLDP_ORG_KEY(Oui, Subtype)
    uint16_t value = 0;
    UInt16OrgLldpTlv() : OrgSpecLldpTlv(Oui, Subtype, 2) {}
    explicit UInt16OrgLldpTlv(uint16_t v) : OrgSpecLldpTlv(Oui, Subtype, 2), value(v) {}
    // The length argument is ignored: exactly two bytes are always handled.
    void handleOrgValue(PacketStream& stream, int) override { stream.handleUInt16(value); }

protected:
    int compareOrgValue(const OrgSpecLldpTlv& other) const override
    {
        // The cast is unchecked, so other must be of this same instantiation.
        return compareValues(value, static_cast<const UInt16OrgLldpTlv&>(other).value);
    }
};

// IEEE 802.3 subtype 4: LldpPacket::limitedKind allows one per LLDPDU (kind 12).
class MaxFrameSizeLldpTlv : public UInt16OrgLldpTlv<ouiIeee8023, 4> {
public:
    using UInt16OrgLldpTlv::UInt16OrgLldpTlv;
};

// IEEE 802.1 subtype 1: also limited to one (kind 11).
class PortVlanIdLldpTlv : public UInt16OrgLldpTlv<ouiIeee8021, 1> {
public:
    using UInt16OrgLldpTlv::UInt16OrgLldpTlv;
};

// Base of the LLDP-MED classes.
class LldpMedTlv : public OrgSpecLldpTlv {
public:
    // Fixes the OUI, so a subclass supplies only its subtype and length.
    LldpMedTlv(uint8_t tlvSubtype, int informationLength) : OrgSpecLldpTlv(ouiLldpMed, tlvSubtype, informationLength) {}
};

class LldpMedCapTlv : public LldpMedTlv {
public:
    KIV_LLDP_ORG_KEY(ouiLldpMed, 1)
    uint16_t capabilities = 0;
    uint8_t deviceClass = 0;

    // The length 3 is the 16-bit capabilities plus the class byte.
    LldpMedCapTlv() : LldpMedTlv(1, 3) {}
    LldpMedCapTlv(uint16_t caps, uint8_t cls) : LldpMedTlv(1, 3), capabilities(caps), deviceClass(cls) {}
    void handleOrgValue(PacketStream& stream, int length) override;

protected:
    int compareOrgValue(const OrgSpecLldpTlv& other) const override;
};

class LldpMedPolicyTlv : public LldpMedTlv {
public:
    KIV_LLDP_ORG_KEY(ouiLldpMed, 2)
    uint8_t appType = 0;
    bool unknownPolicy = false;
    bool tagged = false;
    uint16_t vlanId = 0;
    uint8_t l2Priority = 0;
    uint8_t dscp = 0;

    // Four bytes of policy data follow the OUI and subtype.
    LldpMedPolicyTlv() : LldpMedTlv(2, 4) {}
    LldpMedPolicyTlv(uint8_t app, bool isTagged, bool unknown, uint16_t vlan, uint8_t priority, uint8_t dscpValue);
    // The fields hold the values as transmitted afterwards.
    void handleOrgValue(PacketStream& stream, int length) override;

protected:
    int compareOrgValue(const OrgSpecLldpTlv& other) const override;
};

// Location identification: the data format byte, then the location data.
class LocationLldpTlv : public LldpMedTlv {
public:
    KIV_LLDP_ORG_KEY(ouiLldpMed, 3)
    std::unique_ptr<LocationFormat> locationFormat;
    // Decoding refuses a second TLV with the same formatCode. Codes 1 to 3 are the limited kinds
    // 14 to 16, with 2 read as civic and 3 as ELIN.
    int formatCode = 0;
    // Lets LldpPacket find a location TLV through org()->location() without a dynamic_cast; every
    // non-location TLV is left to the base's answer.
    const LocationLldpTlv* location() const final { return this; }

protected:
    // Protected, so only the format subclasses can build one.
    LocationLldpTlv(int code, std::unique_ptr<LocationFormat> format);
    // formatLength: the bytes the format is known to size to.
    LocationLldpTlv(int code, std::unique_ptr<LocationFormat> format, int formatLength);
    void handleOrgValue(PacketStream& stream, int length) override;
    int compareOrgValue(const OrgSpecLldpTlv& other) const override;
};

class CoordinateLocationLldpTlv final : public LocationLldpTlv {
public:
    CoordinateLocationLldpTlv();
    explicit CoordinateLocationLldpTlv(const Geo& geo);
    // The static_cast is unchecked: locationFormat must be non-null and hold a Geo.
    Geo& geo() { return static_cast<Geo&>(*locationFormat); }
    const Geo& geo() const { return static_cast<const Geo&>(*locationFormat); }
};

class CivicLocationLldpTlv final : public LocationLldpTlv {
public:
    CivicLocationLldpTlv();
    explicit CivicLocationLldpTlv(const Civic& civic);
    // The same rule holds here: the format must be a non-null Civic.
    Civic& civic() { return static_cast<Civic&>(*locationFormat); }
    const Civic& civic() const { return static_cast<const Civic&>(*locationFormat); }
};

// The ELIN lives in info after the format byte: 10 to 25 characters.
class ElinLocationLldpTlv final : public LocationLldpTlv {
public:
    ElinLocationLldpTlv();
    explicit ElinLocationLldpTlv(const QString& elin);
    // mid(1) skips the format byte; the rest is decoded as UTF-8.
    QString elin() const { return QString::fromUtf8(info.mid(1)); }

protected:
    void handleOrgValue(PacketStream& stream, int length) override;
    int compareOrgValue(const OrgSpecLldpTlv& other) const override;
};

// Inventory: 1 to 32 bytes of text in info.
class InventoryLldpTlv : public LldpMedTlv {
public:
    // The upper bound of the 1-to-32-byte text.
    static constexpr int maxBytes = 32;
    // The information length is 0 because the text length varies per TLV.
    InventoryLldpTlv(uint8_t tlvSubtype) : LldpMedTlv(tlvSubtype, 0) {}
    InventoryLldpTlv(uint8_t tlvSubtype, const QString& text);
    QString value() const;
    // Overrides handleValue, which covers the whole value, rather than handleOrgValue.
    void handleValue(PacketStream& stream, int length) override;
};

#define KIV_LLDP_INVENTORY(NAME, SUBTYPE)                                                  \
    class NAME final : public InventoryLldpTlv {                                           \
    public:                                                                                \
        KIV_LLDP_ORG_KEY(ouiLldpMed, SUBTYPE)                                              \
        NAME() : InventoryLldpTlv(SUBTYPE) {}                                              \
        explicit NAME(const QString& text) : InventoryLldpTlv(SUBTYPE, text) {}            \
    };
// Inventory subtypes 5 to 11 map to the limited kinds 4 to 10 in LldpPacket::limitedKind, so each
// may occur once per LLDPDU.
KIV_LLDP_INVENTORY(HardwareRevLldpTlv, 5)
KIV_LLDP_INVENTORY(FirmwareRevLldpTlv, 6)
KIV_LLDP_INVENTORY(SoftwareRevLldpTlv, 7)
KIV_LLDP_INVENTORY(SerialNumberLldpTlv, 8)
KIV_LLDP_INVENTORY(ManufacturerNameLldpTlv, 9)
KIV_LLDP_INVENTORY(ModelNameLldpTlv, 10)
KIV_LLDP_INVENTORY(AssetIdLldpTlv, 11)
#undef KIV_LLDP_INVENTORY

// The MAC/PHY values of an interface: 0, -1 when unknown, -3 for a null name.
int nw_intf_settings_get_mac_phy(const char* intfName, bool* autoNegSupported, bool* autoNegEnabled,
                                 uint16_t* advertisedCapabilities, uint16_t* operationalMauType);

} // namespace kiv
