#pragma once

#include "l2/odp/OdpTlv.h"
#include "log/LogText.h"

#include <QByteArray>
#include <QString>

#include <type_traits>
#include <vector>

namespace kiv {

// Value codecs of the single-value TLV families.
struct OdpStringCodec {
    using Value = QString;
    static void handle(PacketStream& s, int length, QString& v) { s.handleString(length, v); }
    static QString text(const QString& v) { return LogText::escaped(v); }
};

struct OdpBytesCodec {
    using Value = QByteArray;
    static void handle(PacketStream& s, int length, QByteArray& v) { s.handleByteArray(length, v); }
    static QString text(const QByteArray& v) { return QStringLiteral("0x") + QString::fromLatin1(v.toHex()); }
};

// Exactly Bytes value bytes, big-endian.
template <int Bytes, bool Hex = false>
struct OdpUIntCodec {
    using Value = std::conditional_t<Bytes == 1, uint8_t, std::conditional_t<Bytes == 2, uint16_t, uint32_t>>;
    static void handle(PacketStream& s, int, Value& v)
    {
        if constexpr (Bytes == 1)
            s.handleUInt8(v);
        else if constexpr (Bytes == 2)
            s.handleUInt16(v);
        else if constexpr (Bytes == 3)
            s.handleUInt24(v);
        else
            s.handleUInt32(v);
    }
    static QString text(Value v) { return Hex ? QStringLiteral("0x") + QString::number(v, 16) : QString::number(v); }
};

// Two value bytes when the value fits, else four; received values have one of the two lengths.
struct OdpPowerConsumptionCodec {
    using Value = uint32_t;
    static void handle(PacketStream& s, int length, uint32_t& v);
    static QString text(uint32_t v) { return QString::number(v); }
};

// A TLV of one value: Self is the class, Codec the value family.
template <class Self, class Codec, uint16_t Type>
class OdpValueTlv : public OdpTlv {
public:
    using Value = typename Codec::Value;
    Value val{};

    OdpValueTlv() = default;
    explicit OdpValueTlv(const Value& value) : val(value) {}

    unsigned short getType() const override { return Type; }
    void handle(PacketStream& stream, int length) override { Codec::handle(stream, length, val); }
    OdpTlv* clone() const override { return new Self(static_cast<const Self&>(*this)); }
    int compare(const OdpTlv& other) const override
    {
        if (int c = compareValues(getType(), other.getType()))
            return c;
        return compareValues(val, static_cast<const OdpValueTlv&>(other).val);
    }
    void print(QTextStream& out) const override
    {
        out << "    " << Self::label() << " {\n      val=" << Codec::text(val) << "\n    }\n";
    }
};

// Appliance id and VLAN pairs, three bytes each.
class ApplianceVlanIdTlv : public OdpTlv {
public:
    struct Entry {
        uint8_t applianceId = 0;
        uint16_t vlanId = 0;
    };
    std::vector<Entry> entries;

    unsigned short getType() const override { return 0x0e; }
    void handle(PacketStream& stream, int length) override;
    OdpTlv* clone() const override { return new ApplianceVlanIdTlv(*this); }
    int compare(const OdpTlv& other) const override;
    void print(QTextStream& out) const override;
};

// Power negotiation: a request id, a management id and the power levels.
class BasePowerTlv : public OdpTlv {
public:
    uint16_t requestId = 0;
    uint16_t powerManagmentId = 0;
    std::vector<uint32_t> powerLevels;

    void handle(PacketStream& stream, int length) override;
    int compare(const OdpTlv& other) const override;
    void print(QTextStream& out) const override;

protected:
    virtual const char* label() const = 0;
};

// One client application's TLV, carried as it is.
class AppTlv : public OdpTlv {
public:
    static constexpr int maxValueSize = 80;

    explicit AppTlv(uint16_t type, const QByteArray& value = QByteArray());

    const QByteArray& value() const { return val; }
    // False, with a log line, for a value over 80 bytes; the old value stays.
    bool setValue(const QByteArray& value);

    unsigned short getType() const override { return _type; }
    void handle(PacketStream& stream, int length) override { stream.handleByteArray(length, val); }
    OdpTlv* clone() const override { return new AppTlv(_type, val); }
    int compare(const OdpTlv& other) const override;
    void print(QTextStream& out) const override;

    QByteArray val;

private:
    uint16_t _type;
};

} // namespace kiv
