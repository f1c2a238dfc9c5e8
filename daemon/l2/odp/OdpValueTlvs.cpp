/*
 * Encodes and decodes the ODP TLVs whose values are lists or of variable width, and gives them an
 * ordering and a printed form. Each handle serves both directions by testing the stream's type.
 * Decoding rebuilds the value from the declared length, and encoding writes what the object holds.
 * Each compare orders first by TLV type and only then by contents, so the cast of the other TLV is
 * reached only when the types agree.
 */
#include "l2/odp/OdpValueTlvs.h"

#include "log/Logger.h"

namespace kiv {

void OdpPowerConsumptionCodec::handle(PacketStream& s, int length, uint32_t& v)
{
    if (s.getType() == PacketStream::Decoder) {
        if (length != 2 && length != 4)
            throw PacketError(QStringLiteral("Unknown length for a Power Consumption TLV: %1").arg(length));
    } else {
        // When encoding, the width follows the value: 70000 needs four bytes, while 500 fits in
        // two.
        length = v > 0xffff ? 4 : 2;
    }
    if (length == 4) {
        s.handleUInt32(v);
    } else {
        // When encoding, this writes the low half. When decoding, it widens the two bytes read
        // back into v.
        uint16_t small = uint16_t(v);
        s.handleUInt16(small);
        v = small;
    }
}

void ApplianceVlanIdTlv::handle(PacketStream& stream, int length)
{
    if (stream.getType() == PacketStream::Decoder) {
        entries.clear();
        // Entries are three bytes each, so a length of 10 reads three entries. The one byte left
        // over is then skipped by the decoder and logged as not interpreted.
        for (int i = 0; i < length / 3; ++i) {
            Entry e;
            stream.handleUInt8(e.applianceId);
            stream.handleUInt16(e.vlanId);
            entries.push_back(e);
        }
        return;
    }
    for (Entry& e : entries) {
        stream.handleUInt8(e.applianceId);
        stream.handleUInt16(e.vlanId);
    }
}

int ApplianceVlanIdTlv::compare(const OdpTlv& other) const
{
    // The cast of other below is reached only after the types are equal.
    if (int c = compareValues(getType(), other.getType()))
        return c;
    const auto cmp = [](const Entry& a, const Entry& b) {
        if (int c = compareValues(a.applianceId, b.applianceId))
            return c;
        return compareValues(a.vlanId, b.vlanId);
    };
    return compareValueLists(entries, static_cast<const ApplianceVlanIdTlv&>(other).entries,
                             [&](const Entry& a, const Entry& b) { return cmp(a, b) < 0; }, cmp);
}

void ApplianceVlanIdTlv::print(QTextStream& out) const
{
    out << "    ApplianceVlanIds [\n";
    for (const Entry& e : entries)
        out << "      VLan {\n        applianceId=" << int(e.applianceId) << "\n        vlanId=0x"
            << QString::number(e.vlanId, 16) << "\n      }\n";
    out << "    ]\n";
}

void BasePowerTlv::handle(PacketStream& stream, int length)
{
    // Both ids come before the direction test because encoding and decoding share that layout.
    stream.handleUInt16(requestId);
    stream.handleUInt16(powerManagmentId);
    if (stream.getType() == PacketStream::Decoder) {
        powerLevels.clear();
        // After the two 16-bit ids there are four bytes per level: a length of 12 gives (12-4)/4 =
        // 2 levels. A length of 4 or less gives none.
        for (int i = 0; i < (length - 4) / 4; ++i) {
            uint32_t level = 0;
            stream.handleUInt32(level);
            powerLevels.push_back(level);
        }
        return;
    }
    for (uint32_t& level : powerLevels)
        stream.handleUInt32(level);
}

int BasePowerTlv::compare(const OdpTlv& other) const
{
    if (int c = compareValues(getType(), other.getType()))
        return c;
    const auto& o = static_cast<const BasePowerTlv&>(other);
    if (int c = compareValues(requestId, o.requestId))
        return c;
    if (int c = compareValues(powerManagmentId, o.powerManagmentId))
        return c;
    return compareValueLists(powerLevels, o.powerLevels);
}

void BasePowerTlv::print(QTextStream& out) const
{
    out << "    " << label() << " {\n";
    out << "      requestId=" << requestId << "\n";
    out << "      powerManagmentId=" << powerManagmentId << "\n";
    out << "      powerLevels=[";
    for (uint32_t level : powerLevels)
        out << level << " ";
    out << "]\n    }\n";
}

AppTlv::AppTlv(uint16_t type, const QByteArray& value) : _type(type)
{
    // A value over maxValueSize is refused here as well, so such a TLV starts with an empty value.
    setValue(value);
}

bool AppTlv::setValue(const QByteArray& value)
{
    // The limit is on the value alone: 80 bytes is accepted and 81 refused.
    if (value.size() > maxValueSize) {
        log_error(QStringLiteral("ODP: application TLV %1 value too big: %2").arg(_type).arg(value.size()));
        return false;
    }
    val = value;
    return true;
}

int AppTlv::compare(const OdpTlv& other) const
{
    if (int c = compareValues(getType(), other.getType()))
        return c;
    return compareValues(val, static_cast<const AppTlv&>(other).val);
}

void AppTlv::print(QTextStream& out) const
{
    out << "    AppTlv(" << _type << ") {\n      val=0x" << QString::fromLatin1(val.toHex()) << "\n    }\n";
}

} // namespace kiv
