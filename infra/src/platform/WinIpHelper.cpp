/*
 * Gathers Linux network interface data behind the WinIpHelper interface. getAdapters walks the
 * getifaddrs list and merges every entry of one interface name into a single IFConfData. MTU,
 * operational state and type come from sysfs, the hardware address from AF_PACKET entries, and
 * addresses from IPv4/IPv6 entries. The counter methods read /proc/net/snmp or /proc/net/dev,
 * parse them with free functions that stop at the first malformed part with a message, then add
 * index and type from sysfs. getWinIpHelper hands out one function-local instance.
 */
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

// Gives an empty array on any failure, which makes the callers' toInt report failure so they fall
// back. At most 256 bytes are read and the trailing newline is trimmed, e.g. "1500\n" becomes
// "1500".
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
    // Any text not in the map, including the empty result of a failed read, maps to Unknown.
    return states.value(state, IFConfData::Unknown);
}

int32_t ifTypeFromArphrd(const QString& ifName, int arphrd)
{
    // Kernel ARPHRD codes map to IFConfData types; codes not listed give Other.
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
    // Owns the getifaddrs list for one call. If getifaddrs fails, this throws with the errno text,
    // so getAdapters raises an exception rather than returning an empty list.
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
        // Gives the adapter for a name, creating it on first sight. positions maps a name to its
        // index in adapters. Each returned reference is used only within one loop iteration,
        // before a later call can append and move the list's elements.
        auto adapterFor = [&](const char* name) -> IFConfData& {
            QString ifName = QString::fromLocal8Bit(name);
            auto it = positions.find(ifName);
            if (it != positions.end())
                return adapters[*it];
            positions.insert(ifName, adapters.size());
            IFConfData data;
            data.name = ifName;
            // if_nametoindex gives 0 for a name it does not know.
            data.index = static_cast<int32_t>(::if_nametoindex(name));
            bool ok = false;
            int mtu = readSysfs(ifName, "mtu").toInt(&ok);
            // mtu keeps its default when the sysfs file is missing or not a number.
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
            // Looked up before the address check, so an interface whose entries carry no address
            // is still listed.
            IFConfData& adapter = adapterFor(ifa->ifa_name);
            if (!ifa->ifa_addr)
                continue;
            int family = ifa->ifa_addr->sa_family;
            if (family == AF_PACKET) {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
                // Bounded by the array size; an Ethernet entry with sll_halen 6 yields 6 bytes.
                int length = std::min<int>(ll->sll_halen, sizeof ll->sll_addr);
                adapter.hardwareAddress = QByteArray(reinterpret_cast<const char*>(ll->sll_addr), length);
            } else if (family == AF_INET || family == AF_INET6) {
                QHostAddress ip(ifa->ifa_addr);
                QNetworkAddressEntry entry;
                entry.setIp(ip);
                int prefix = prefixLength(ifa->ifa_netmask);
                // A mask of another family leaves the entry without a prefix length.
                if (prefix >= 0)
                    entry.setPrefixLength(prefix);
                adapter.addresses.push_back(entry);
            }
        }
        return adapters;
    }

    int getPollInterval() override { return 10000; }
};

// On failure, error reads "path: reason". Text beyond the 1 MiB bound is not read.
bool readCounterFile(const QString& path, QByteArray& text, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    // Files of /proc report size 0: read to the end, within a bound.
    text = file.read(1 << 20);
    return true;
}

// Rejects empty words and explicit signs, so "-1" fails even where the conversion accepts it.
bool parseUnsigned(const QByteArray& word, std::uint64_t& value)
{
    bool ok = false;
    value = word.toULongLong(&ok);
    return ok && !word.isEmpty() && word[0] != '-' && word[0] != '+';
}

} // namespace

// Fills the five counters from the "Tcp:" lines. Both lines start with the word "Tcp:", so the
// index of a name is also the index of its value.
bool parseTcpStatistics(const QByteArray& procNetSnmp, TcpStatistics& statistics, QString& error)
{
    // Two "Tcp:" lines: the field names, then their values.
    QList<QByteArray> names;
    QList<QByteArray> values;
    for (const QByteArray& line : procNetSnmp.split('\n')) {
        if (!line.startsWith("Tcp:"))
            continue;
        (names.isEmpty() ? names : values) = line.simplified().split(' ');
        if (!values.isEmpty())
            break;
    }
    if (names.isEmpty() || values.size() != names.size()) {
        error = QStringLiteral("no TCP counters in /proc/net/snmp");
        return false;
    }
    struct Field {
        const char* name;
        std::uint64_t TcpStatistics::*member;
    };
    static const Field fields[] = {{"AttemptFails", &TcpStatistics::attemptFails},
                                   {"CurrEstab", &TcpStatistics::currEstab},
                                   {"InSegs", &TcpStatistics::inSegs},
                                   {"OutSegs", &TcpStatistics::outSegs},
                                   {"RetransSegs", &TcpStatistics::retransSegs}};
    // Any missing or malformed field fails the whole parse. Fields matched before it have already
    // been written into statistics.
    for (const Field& field : fields) {
        const int at = names.indexOf(field.name);
        if (at < 0 || !parseUnsigned(values[at], statistics.*field.member)) {
            error = QStringLiteral("TCP counter %1 missing or malformed in /proc/net/snmp").arg(QLatin1String(field.name));
            return false;
        }
    }
    return true;
}

bool parseInterfaceCounters(const QByteArray& procNetDev, QList<InterfaceCounters>& table, QString& error)
{
    // Cleared first, so on failure the table holds only the rows parsed before the bad line.
    table.clear();
    // Two heading lines, then "name: rx-bytes rx-packets ... (8 receive fields) tx-bytes ...".
    const QList<QByteArray> lines = procNetDev.split('\n');
    if (lines.size() < 2 || !lines[0].contains('|') || !lines[1].contains('|')) {
        error = QStringLiteral("/proc/net/dev has no heading");
        return false;
    }
    for (int i = 2; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(':');
        // After the colon, words[0] is received bytes and words[8] is transmitted bytes, because
        // the eight receive fields come first. Sixteen words are required.
        const QList<QByteArray> words = colon > 0 ? line.mid(colon + 1).simplified().split(' ') : QList<QByteArray>();
        InterfaceCounters row;
        // A line without a colon gets an empty name and is reported as malformed.
        row.name = QString::fromLocal8Bit(line.left(colon > 0 ? colon : 0)).trimmed();
        if (row.name.isEmpty() || words.size() < 16 || !parseUnsigned(words[0], row.inOctets)
            || !parseUnsigned(words[8], row.outOctets)) {
            // i + 1 turns the zero-based index into the file's line number.
            error = QStringLiteral("/proc/net/dev line %1 is malformed").arg(i + 1);
            return false;
        }
        table.append(row);
    }
    return true;
}

WinIpHelper::~WinIpHelper() = default;

bool WinIpHelper::getTcpStatistics(TcpStatistics& statistics, QString& error)
{
    QByteArray text;
    // Short-circuits, so the parse runs only when the read succeeded, and error comes from
    // whichever step failed.
    return readCounterFile(QStringLiteral("/proc/net/snmp"), text, error) && parseTcpStatistics(text, statistics, error);
}

bool WinIpHelper::getInterfaceCounters(QList<InterfaceCounters>& table, QString& error)
{
    QByteArray text;
    if (!readCounterFile(QStringLiteral("/proc/net/dev"), text, error) || !parseInterfaceCounters(text, table, error))
        return false;
    for (InterfaceCounters& row : table) {
        bool ok = false;
        // The sysfs ifindex is tried first, then if_nametoindex, which gives 0 for an unknown
        // name.
        row.index = readSysfs(row.name, "ifindex").toInt(&ok);
        if (!ok)
            row.index = static_cast<int>(::if_nametoindex(row.name.toLocal8Bit().constData()));
        const int arphrd = readSysfs(row.name, "type").toInt(&ok);
        row.type = ok ? ifTypeFromArphrd(row.name, arphrd) : IFConfData::Other;
    }
    return true;
}

WinIpHelper& getWinIpHelper()
{
    // Built on the first call; C++ makes that initialisation thread-safe.
    static WinIpHelperImpl helper;
    return helper;
}

} // namespace kiv
