/*
 * Helpers shared by the LLDP code. They encode the Management Address form of an interface's first
 * addresses, check text for MAC and IP addresses, turn an interface's hardware address into bytes,
 * read [LLDP] settings, and truncate UTF-8 to a byte limit.
 */
#include "l2/lldp/LldpUtil.h"

#include "config/DynConf.h"
#include "platform/NetworkInterfaceSettings.h"
#include "platform/NetworkUtils.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace kiv {

QByteArray lldpManagementAddressIpv4(const QNetworkInterface& interface)
{
    const QHostAddress address = getFirstIpAddr(interface, QAbstractSocket::IPv4Protocol);
    if (address.isNull())
        return QByteArray();
    QByteArray out(1, '\x01');
    const quint32 v4 = address.toIPv4Address();
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char(v4 >> shift));
    return out;
}

QByteArray lldpManagementAddressIpv6(const QNetworkInterface& interface)
{
    const QHostAddress address = getFirstIpAddr(interface, QAbstractSocket::IPv6Protocol);
    if (address.isNull())
        return QByteArray();
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return QByteArray(1, '\x02') + QByteArray(reinterpret_cast<const char*>(v6.c), 16);
}

bool isMacAddressText(const QString& text)
{
    static const QRegularExpression six(QStringLiteral("^(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}$"));
    static const QRegularExpression eight(QStringLiteral("^(?:[0-9a-f]{2}[-]){7}[0-9a-f]{2}$"));
    // Lowering first lets the lowercase patterns accept any case.
    const QString lower = text.toLower();
    return six.match(lower).hasMatch() || eight.match(lower).hasMatch();
}

bool isIpv6AddressText(const QString& text)
{
    const QHostAddress address(text);
    return !address.isNull() && address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool isIpv4Text(const QString& text)
{
    // QHostAddress takes "10.1.2" as 10.1.0.2: only the full dotted form counts.
    if (text.split(QLatin1Char('.'), Qt::KeepEmptyParts).size() != 4)
        return false;
    const QHostAddress address(text);
    return !address.isNull() && address.protocol() == QAbstractSocket::IPv4Protocol;
}

QByteArray interfaceMacBytes(const QNetworkInterface& interface)
{
    return QByteArray::fromHex(NetworkInterfaceSettings::rawHardwareAddress(interface).toLatin1());
}

uint32_t lldpSettingUInt32(const QString& key, uint32_t def)
{
    // Without a configuration the caller's default is returned.
    if (!DynConf::initialized())
        return def;
    return DynConf::instance().getUInt32(QStringLiteral("LLDP"), key, def);
}

bool truncateUtf8(QString& text, int max)
{
    if (max <= 0 || text.toUtf8().size() <= max)
        return false;
    // Cutting to max characters is a valid first step because each character takes at least one
    // UTF-8 byte. The loop then drops characters until the bytes fit: "ééé" with max 3 stays at 3
    // characters (6 bytes), then drops to 2 (4 bytes), then to 1 (2 bytes).
    text.truncate(max);
    // Never leave half of a surrogate pair: it would become a replacement character.
    while (!text.isEmpty() && (text.toUtf8().size() > max || text.at(text.size() - 1).isHighSurrogate()))
        text.chop(1);
    return true;
}

} // namespace kiv
