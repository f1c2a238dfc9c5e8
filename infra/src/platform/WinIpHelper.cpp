#include "platform/WinIpHelper.h"

#include "runtime/SystemError.h"

#include <QFile>
#include <QHostAddress>
#include <QMap>

#include <cerrno>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdexcept>

namespace kiv {

namespace {

QByteArray readSysfs(const QString& ifName, const char* attribute)
{
    // Interface names come from the kernel and never hold a "/", but a bad one must not escape.
    if (ifName.contains(QLatin1Char('/')) || ifName.startsWith(QLatin1Char('.')))
        return QByteArray();
    QFile f(QStringLiteral("/sys/class/net/%1/%2").arg(ifName, QLatin1String(attribute)));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.read(256).trimmed();
}

int32_t operStatusFromSysfs(const QByteArray& state)
{
    static const QMap<QByteArray, int32_t> states = {
        {"up", IFConfData::Up},
        {"down", IFConfData::Down},
        {"testing", IFConfData::Testing},
        {"unknown", IFConfData::Unknown},
        {"dormant", IFConfData::Dormant},
        {"notpresent", IFConfData::NotPresent},
        {"lowerlayerdown", IFConfData::LowerLayerDown},
    };
    return states.value(state, IFConfData::Unknown);
}

int32_t ifTypeFromArphrd(const QString& ifName, int arphrd)
{
    switch (arphrd) {
    case ARPHRD_ETHER:
        // Wireless adapters are Ethernet to the kernel; sysfs marks them.
        if (QFile::exists(QStringLiteral("/sys/class/net/%1/wireless").arg(ifName))
            || QFile::exists(QStringLiteral("/sys/class/net/%1/phy80211").arg(ifName)))
            return IFConfData::Ieee80211;
        return IFConfData::EthernetCsmacd;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP:
        return IFConfData::Ieee80211;
    case ARPHRD_LOOPBACK:
        return IFConfData::SoftwareLoopback;
    case ARPHRD_PPP:
        return IFConfData::Ppp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823: // ARPHRD_IP6GRE
        return IFConfData::Tunnel;
    case ARPHRD_NONE:
        return IFConfData::PropVirtual;
    default:
        return IFConfData::Other;
    }
}

int prefixLength(const sockaddr* mask)
{
    if (!mask)
        return -1;
    const unsigned char* bytes = nullptr;
    int size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    } else {
        return -1;
    }
    int bits = 0;
    for (int i = 0; i < size; ++i)
        bits += __builtin_popcount(bytes[i]);
    return bits;
}

class IfAddrs {
public:
    IfAddrs()
    {
        if (::getifaddrs(&_list) != 0)
            throw std::runtime_error(kivStrerror(errno).toLocal8Bit().toStdString());
    }
    ~IfAddrs() { ::freeifaddrs(_list); }
    IfAddrs(const IfAddrs&) = delete;
    IfAddrs& operator=(const IfAddrs&) = delete;
    const ifaddrs* first() const { return _list; }

private:
    ifaddrs* _list = nullptr;
};

class WinIpHelperImpl final : public WinIpHelper {
public:
    QList<IFConfData> getAdapters() override
    {
        IfAddrs list;
        QList<IFConfData> adapters;
        QMap<QString, int> positions;
        auto adapterFor = [&](const char* name) -> IFConfData& {
            QString ifName = QString::fromLocal8Bit(name);
            auto it = positions.find(ifName);
            if (it != positions.end())
                return adapters[*it];
            positions.insert(ifName, adapters.size());
            IFConfData data;
            data.name = ifName;
            data.index = static_cast<int32_t>(::if_nametoindex(name));
            bool ok = false;
            int mtu = readSysfs(ifName, "mtu").toInt(&ok);
            if (ok)
                data.mtu = mtu;
            data.operStatus = operStatusFromSysfs(readSysfs(ifName, "operstate"));
            int arphrd = readSysfs(ifName, "type").toInt(&ok);
            data.type = ok ? ifTypeFromArphrd(ifName, arphrd) : IFConfData::Other;
            adapters.append(data);
            return adapters.last();
        };

        for (const ifaddrs* ifa = list.first(); ifa; ifa = ifa->ifa_next) {
            if (!ifa->ifa_name)
                continue;
            IFConfData& adapter = adapterFor(ifa->ifa_name);
            if (!ifa->ifa_addr)
                continue;
            int family = ifa->ifa_addr->sa_family;
            if (family == AF_PACKET) {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
                int length = std::min<int>(ll->sll_halen, sizeof ll->sll_addr);
                adapter.hardwareAddress = QByteArray(reinterpret_cast<const char*>(ll->sll_addr), length);
            } else if (family == AF_INET || family == AF_INET6) {
                QHostAddress ip(ifa->ifa_addr);
                QNetworkAddressEntry entry;
                entry.setIp(ip);
                int prefix = prefixLength(ifa->ifa_netmask);
                if (prefix >= 0)
                    entry.setPrefixLength(prefix);
                adapter.addresses.push_back(entry);
            }
        }
        return adapters;
    }

    int getPollInterval() override { return 10000; }
};

} // namespace

WinIpHelper::~WinIpHelper() = default;

WinIpHelper& getWinIpHelper()
{
    static WinIpHelperImpl helper;
    return helper;
}

} // namespace kiv
