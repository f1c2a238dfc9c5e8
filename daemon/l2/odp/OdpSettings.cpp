/*
 * Reads the ODP group MAC address and SNAP OUI from the [ODP] section of the dynamic
 * configuration, checks each one, and falls back to the built-in default when a value is absent or
 * invalid. Both are written as hex with optional ':' or '-' separators. The group address must
 * have both the group and locally-administered bits set in its first byte. The OUI must have the
 * local bit set and the group bit clear.
 */
#include "l2/odp/OdpSettings.h"

#include "config/DynConf.h"
#include "log/Logger.h"

namespace kiv {

const char* const odpDefaultGroupAddress = "03:4b:49:56:00:01";
const char* const odpDefaultSnapOui = "0a4b49";

namespace {

// Bits of the first address byte under the IEEE individual/group and universal/local rules.
constexpr uint8_t groupBit = 0x01;
constexpr uint8_t localBit = 0x02;

// Hexadecimal digits, optionally separated by ':' or '-'.
QByteArray hexBytes(const QString& text, int size)
{
    QString digits = text.trimmed();
    digits.remove(QLatin1Char(':')).remove(QLatin1Char('-'));
    // A wrong digit count gives an empty array, which callers reject by size; for example,
    // '01:02:03' with size 3 has 6 digits and passes.
    if (digits.size() != size * 2)
        return QByteArray();
    // Non-hex characters are refused here because QByteArray::fromHex would skip them without
    // notice.
    for (QChar c : digits)
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return QByteArray();
    return QByteArray::fromHex(digits.toLatin1());
}

QString configured(const char* key)
{
    // Empty when the configuration is not initialized yet, so the caller uses the default.
    return DynConf::initialized() ? DynConf::instance().getString(QStringLiteral("ODP"), QLatin1String(key)) : QString();
}

} // namespace

bool parseOdpGroupAddress(const QString& text, QByteArray& address)
{
    const QByteArray bytes = hexBytes(text, 6);
    if (bytes.size() != 6 || (uint8_t(bytes[0]) & (groupBit | localBit)) != (groupBit | localBit))
        return false;
    address = bytes;
    return true;
}

bool parseOdpSnapOui(const QString& text, uint32_t& oui)
{
    const QByteArray bytes = hexBytes(text, 3);
    if (bytes.size() != 3 || (uint8_t(bytes[0]) & (groupBit | localBit)) != localBit)
        return false;
    // Packs the three bytes big-endian; for example, 02 00 0a gives 0x02000a.
    oui = uint32_t(uint8_t(bytes[0])) << 16 | uint32_t(uint8_t(bytes[1])) << 8 | uint8_t(bytes[2]);
    return true;
}

QByteArray odpGroupAddress()
{
    QByteArray address;
    const QString value = configured("group_address");
    if (!value.isEmpty() && parseOdpGroupAddress(value, address))
        return address;
    // Only a non-empty, invalid value is logged; an absent one falls back without a message.
    if (!value.isEmpty())
        log_error(QStringLiteral("Invalid [ODP] group_address '") + value
                  + QStringLiteral("' (a locally administered multicast address is needed), using ")
                  + QLatin1String(odpDefaultGroupAddress));
    parseOdpGroupAddress(QLatin1String(odpDefaultGroupAddress), address);
    return address;
}

uint32_t odpSnapOui()
{
    uint32_t oui = 0;
    const QString value = configured("snap_oui");
    if (!value.isEmpty() && parseOdpSnapOui(value, oui))
        return oui;
    if (!value.isEmpty())
        log_error(QStringLiteral("Invalid [ODP] snap_oui '") + value
                  + QStringLiteral("' (a locally administered OUI is needed), using ") + QLatin1String(odpDefaultSnapOui));
    parseOdpSnapOui(QLatin1String(odpDefaultSnapOui), oui);
    return oui;
}

} // namespace kiv
