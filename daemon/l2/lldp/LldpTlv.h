#pragma once

#include "l2/PacketStreamable.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>

namespace kiv {

class OrgSpecLldpTlv;
class LocationLldpTlv;

// Base of every LLDP TLV: a 7-bit type and a 9-bit value length in one 16-bit header.
class LldpTlv : public Tlv<LldpTlv, unsigned char> {
public:
    static constexpr int maxLength = 511;

    uint8_t type = 0;
    uint16_t length = 0;

    LldpTlv(uint8_t tlvType, uint16_t valueLength) : type(tlvType), length(valueLength) {}

    // The header codec: refuses a type or length the header cannot hold when writing.
    static void handleTypeLength(PacketStream& stream, uint8_t& type, uint16_t& length);

    void print(QTextStream&) const override {}
    // Header and value; size: the bytes a sizing pass counted for this TLV.
    void handle(PacketStream& stream, int size) override;
    unsigned char getType() const override { return type; }
    // LLDP TLVs are never copied.
    LldpTlv* clone() const override { return nullptr; }
    int compare(const LldpTlv& other) const override;

    virtual void handleValue(PacketStream& stream, int length) = 0;
    virtual int compareValue(const LldpTlv& other) const;
    // The organisationally specific view of this TLV, or null: cheaper than a cast on every
    // lookup of a decoded LLDPDU.
    virtual const OrgSpecLldpTlv* org() const { return nullptr; }
};

class EndOfLldpTlv : public LldpTlv {
public:
    static constexpr int lookupKey = 0;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    EndOfLldpTlv() : LldpTlv(0, 0) {}
    void handleValue(PacketStream&, int) override {}
};

// Chassis ID and Port ID: a subtype and 1 to 255 identifier bytes.
class IdLldpTlv : public LldpTlv {
public:
    uint8_t subtype = 0;
    QByteArray id;

    IdLldpTlv(uint8_t tlvType, uint16_t valueLength) : LldpTlv(tlvType, valueLength) {}
    // Throws for a reserved subtype or an identifier size out of range.
    IdLldpTlv(uint8_t tlvType, uint8_t idSubtype, const QByteArray& bytes);

    virtual void updateIdString() = 0;
    QString idString() const { return _idString; }
    virtual QString className() const = 0;

    void handleValue(PacketStream& stream, int length) override;
    int compareValue(const LldpTlv& other) const override;

    // True when the pair is invalid, with a log line naming the class.
    static bool invalidArguments(uint8_t subtype, const QByteArray& id, const QString& className);
    static QString macText(const QByteArray& bytes);
    static QByteArray encodeNetworkAddress(const QHostAddress& address);
    static QString decodeNetworkAddress(const QByteArray& bytes);

protected:
    QString utf8Text() const;
    QString _idString;
};

class ChassisIdLldpTlv : public IdLldpTlv {
public:
    static constexpr int lookupKey = 1;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    ChassisIdLldpTlv() : IdLldpTlv(1, 0) {}
    ChassisIdLldpTlv(uint8_t idSubtype, const QByteArray& bytes) : IdLldpTlv(1, idSubtype, bytes) {}
    void updateIdString() override;
    QString className() const override { return QStringLiteral("ChassisIdLldpTlv"); }
};

class PortIdLldpTlv : public IdLldpTlv {
public:
    static constexpr int lookupKey = 2;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    PortIdLldpTlv() : IdLldpTlv(2, 0) { _idString = QStringLiteral("PortId not set yet"); }
    PortIdLldpTlv(uint8_t idSubtype, const QByteArray& bytes) : IdLldpTlv(2, idSubtype, bytes) {}
    void updateIdString() override;
    QString className() const override { return QStringLiteral("PortIdLldpTlv"); }
};

// A TLV of one value.
template <class T>
class SimpleLldpTlv : public LldpTlv {
public:
    T value{};
    using LldpTlv::LldpTlv;
    int compareValue(const LldpTlv& other) const override
    {
        return compareValues(value, static_cast<const SimpleLldpTlv&>(other).value);
    }
    void print(QTextStream& out) const override { out << value; }
};

class TimeToLiveLldpTlv : public SimpleLldpTlv<unsigned short> {
public:
    static constexpr int lookupKey = 3;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    TimeToLiveLldpTlv() : SimpleLldpTlv(3, 2) {}
    explicit TimeToLiveLldpTlv(unsigned short seconds) : SimpleLldpTlv(3, 2) { value = seconds; }
    void handleValue(PacketStream& stream, int) override { stream.handleUInt16(value); }
};

// A text of at most 255 UTF-8 bytes.
class StringLldpTlv : public SimpleLldpTlv<QString> {
public:
    static constexpr int maxBytes = 255;
    StringLldpTlv(uint8_t tlvType, uint16_t valueLength) : SimpleLldpTlv(tlvType, valueLength) {}
    StringLldpTlv(uint8_t tlvType, const QString& text);
    void handleValue(PacketStream& stream, int length) override;
};

class PortDescLldpTlv : public StringLldpTlv {
public:
    static constexpr int lookupKey = 4;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    PortDescLldpTlv() : StringLldpTlv(4, 0) {}
    explicit PortDescLldpTlv(const QString& text) : StringLldpTlv(4, text) {}
};

class SysNameLldpTlv : public StringLldpTlv {
public:
    static constexpr int lookupKey = 5;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    SysNameLldpTlv() : StringLldpTlv(5, 0) {}
    explicit SysNameLldpTlv(const QString& text) : StringLldpTlv(5, text) {}
};

class SysDescLldpTlv : public StringLldpTlv {
public:
    static constexpr int lookupKey = 6;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    SysDescLldpTlv() : StringLldpTlv(6, 0) {}
    explicit SysDescLldpTlv(const QString& text) : StringLldpTlv(6, text) {}
};

class SysCapLldpTlv : public LldpTlv {
public:
    static constexpr int lookupKey = 7;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    uint16_t capabilities = 0;
    uint16_t enabledCapabilities = 0;
    SysCapLldpTlv() : LldpTlv(7, 4) {}
    SysCapLldpTlv(uint16_t caps, uint16_t enabled) : LldpTlv(7, 4), capabilities(caps), enabledCapabilities(enabled) {}
    void handleValue(PacketStream& stream, int length) override;
    int compareValue(const LldpTlv& other) const override;
};

class MgmtAddrLldpTlv : public LldpTlv {
public:
    static constexpr int lookupKey = 8;
    static constexpr bool hasOui = false;
    static constexpr uint32_t lookupOui = 0;
    uint8_t addressSubtype = 0;
    QByteArray address;
    uint8_t interfaceNumberingSubtype = 0;
    uint32_t interfaceNumber = 0;
    QByteArray oid;
    MgmtAddrLldpTlv() : LldpTlv(8, 0) {}
    MgmtAddrLldpTlv(uint8_t addrSubtype, const QByteArray& addr, uint8_t numberingSubtype, uint32_t number,
                    const QByteArray& objectId);
    void handleValue(PacketStream& stream, int length) override;
    int compareValue(const LldpTlv& other) const override;
};

// An organisationally specific TLV: OUI, subtype and information string. Generic for the
// OUIs and subtypes without a class of their own, and the base of those with one.
class OrgSpecLldpTlv : public LldpTlv {
public:
    uint32_t oui = 0;
    uint8_t subtype = 0;
    QByteArray info;

    OrgSpecLldpTlv() : LldpTlv(127, 0) {}
    OrgSpecLldpTlv(uint32_t tlvOui, uint8_t tlvSubtype, const QByteArray& information);
    OrgSpecLldpTlv(uint32_t tlvOui, uint8_t tlvSubtype, int informationLength);

    void handleValue(PacketStream& stream, int length) override;
    const OrgSpecLldpTlv* org() const final { return this; }
    // Orders by OUI and subtype first, so that any two organisationally specific TLVs compare.
    int compareValue(const LldpTlv& other) const final;
    virtual void handleOrgValue(PacketStream& stream, int length);
    // The location view of an LLDP-MED location TLV, or null.
    virtual const LocationLldpTlv* location() const { return nullptr; }

protected:
    // Only called with an object of the same class.
    virtual int compareOrgValue(const OrgSpecLldpTlv& other) const;
};

} // namespace kiv
