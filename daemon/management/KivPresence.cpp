/*
 * Builds the presence record from the [Announcement] configuration section, the host and its
 * network interfaces. buildKivPresent() combines the notification base, the agent version,
 * buildPlatform() (which calls setWindowsDomain()), buildManagementAddresses() and the ids of the
 * given session. Every call reads the configuration and the interfaces again, and nothing is kept
 * between records.
 */
#include "management/KivPresence.h"

#include "core/NMSSessionHandle.h"
#include "core/Notification.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "log/Logger.h"
#include "platform/ActiveDirectory.h"
#include "platform/OsInfo.h"
#include "runtime/ClientSessionInfo.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>

namespace kiv {

namespace {

// Every key read in this file comes from this one section.
const QString section = QStringLiteral("Announcement");

Logger& announcementLogger()
{
    return LoggerRepository::getLogger("server.services.announcement");
}

// A key's value only when the configuration has the key at all.
bool presentValue(const DynConf& conf, const QString& key, QString& value)
{
    // A missing key and a key set to an empty value are told apart: buildPlatform() sets a leaf
    // for the second but not the first.
    if (!conf.hasOption(section, key))
        return false;
    value = conf.getString(section, key);
    return true;
}

// Addresses of the link-local /64 say nothing a station could reach from elsewhere.
bool isLinkLocal64(const QHostAddress& address)
{
    // Only fe80::/64 matches; other addresses in fe80::/10, such as fe80:1::1, are kept.
    static const QHostAddress prefix(QStringLiteral("fe80::"));
    // The protocol check keeps IPv4 addresses out of the subnet test.
    return address.protocol() == QAbstractSocket::IPv6Protocol && address.isInSubnet(prefix, 64);
}

// The zone of a scoped address is the endpoint's own interface index or name, meaningless to a
// station and refused by the model for names with other than letters and digits.
QString addressText(QHostAddress address)
{
    // The address is taken by value, so the caller's entry keeps its scope; for example
    // "2001:DB8::1%2" becomes "2001:db8::1".
    address.setScopeId(QString());
    return address.toString().toLower();
}

} // namespace

void setWindowsDomain(kp::PlatformGrouping::Platform& platform)
{
    const QString domain = AD::getDomainName();
    // A null string means the query failed and is logged as an error; in this case and the empty
    // case below, the domain leaf stays unset.
    if (domain.isNull()) {
        log_error(QStringLiteral("Failed to get Windows domain or workgroup information"));
        return;
    }
    // An empty string means no domain or an unknown join status, which is logged at debug only.
    if (domain.isEmpty()) {
        KIV_LOG(announcementLogger(), Logger::debug,
                QStringLiteral("Not joined to a workgroup or domain, or unknown join status"));
        return;
    }
    using WindowsDomain = kp::PlatformGrouping::Platform::WindowsDomain;
    WindowsDomain::Domain value;
    value.setDomain(domain);
    WindowsDomain choice;
    // The choice is a union, and only its Domain case is set here.
    choice.setWindowsDomain(WindowsDomain::WindowsDomainEnum::Domain, WindowsDomain::WindowsDomainUnion(value));
    platform.setWindowsDomain(choice);
}

kp::PlatformGrouping::Platform buildPlatform()
{
    const DynConf& conf = DynConf::instance();
    kp::PlatformGrouping::Platform platform;
    QString value;
    if (presentValue(conf, QStringLiteral("hw_manufacturer"), value))
        platform.setHardwareManufacturer(value);
    if (presentValue(conf, QStringLiteral("hw_description"), value))
        platform.setHardwareDescription(value);
    // Configured values win; the host's own OS name and version are only the defaults.
    platform.setOsName(conf.getString(section, QStringLiteral("os_name"), getOsName()));
    platform.setOsVersion(conf.getString(section, QStringLiteral("os_version"), getOsVersionName()));
    platform.setLocalHostname(QHostInfo::localHostName());
    setWindowsDomain(platform);
    return platform;
}

kp::ManagementAddressesGrouping::ManagementAddresses buildManagementAddresses()
{
    using ManagementAddresses = kp::ManagementAddressesGrouping::ManagementAddresses;
    const DynConf& conf = DynConf::instance();
    ManagementAddresses result;
    // Defaults are the path /kiv and port 443.
    result.setRelativeUrl(conf.getString(section, QStringLiteral("rest_path"), QStringLiteral("/kiv")));
    result.setPort(conf.getUInt16(section, QStringLiteral("rest_port"), 443));
    QList<ManagementAddresses::Interface> interfaces;
    for (const QNetworkInterface& netif : QNetworkInterface::allInterfaces()) {
        const QNetworkInterface::InterfaceFlags flags = netif.flags();
        // An interface must be both up and running, and must not be a loopback, to be announced.
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        QList<kiv::Union<QString, QString>> addresses;
        for (const QNetworkAddressEntry& entry : netif.addressEntries()) {
            // Link-local /64 addresses are dropped, so an interface whose only address is fe80::1
            // ends up empty and is skipped below.
            if (!isLinkLocal64(entry.ip()))
                addresses.append(kiv::Union<QString, QString>(addressText(entry.ip())));
        }
        if (addresses.isEmpty())
            continue;
        ManagementAddresses::Interface item;
        item.setName(netif.humanReadableName());
        // A refused setter only logs an error; the interface is still appended below.
        if (!item.setIpAddresses(addresses))
            log_error(QStringLiteral("Interface ") + netif.name() + QStringLiteral(": its addresses are not listed"));
        // The hardware address is lower-cased before it is set, so AA:BB:CC:DD:EE:FF goes in as
        // aa:bb:cc:dd:ee:ff.
        if (!item.setHardwareAddress(netif.hardwareAddress().toLower()))
            log_error(QStringLiteral("Interface ") + netif.name() + QStringLiteral(": hardware address ")
                      + netif.hardwareAddress() + QStringLiteral(" is not listed"));
        interfaces.append(item);
    }
    result.setInterfaces(interfaces);
    return result;
}

kp::KivPresent buildKivPresent(quint64 period, const ClientSessionInfo* session)
{
    kp::KivPresent record;
    setNotificationBase(0, record.getNotificationBaseGrouping());
    record.setKivVersion(kivVersionNumber());
    record.getPlatformGrouping().setPlatform(buildPlatform());
    record.getManagementAddressesGrouping().setManagementAddresses(buildManagementAddresses());
    // Both ids stay 0 without a session, and sessionId also stays 0 when the session has no
    // media-session handle.
    quint64 clientId = 0;
    quint64 sessionId = 0;
    if (session) {
        clientId = session->getId();
        if (const NMSSessionHandle* handle = getNMSSessionHandle(*session))
            sessionId = handle->getHandle();
    }
    record.setNmsClientId(clientId);
    record.setNmsSessionId(sessionId);
    // The period is passed through unchanged; MQTTClient passes 0 for its presence message.
    record.setNextHeartbeat(period);
    return record;
}

} // namespace kiv
