#pragma once

#include "runtime/KivInfraExport.h"
#include "platform/IFConfData.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace kiv {

// The host's TCP counters ("Tcp:" of /proc/net/snmp). Linux keeps one TCP table for IPv4 and
// IPv6, so these are the counters of both families.
struct TcpStatistics {
    std::uint64_t attemptFails = 0;
    std::uint64_t currEstab = 0;
    std::uint64_t inSegs = 0;
    std::uint64_t outSegs = 0;
    std::uint64_t retransSegs = 0;
};

// One row of the interface-counter table: octets since the interface came up, 64 bits wide.
struct InterfaceCounters {
    int index = 0;
    QString name;
    std::int32_t type = 0; // IFConfData::Type
    std::uint64_t inOctets = 0;
    std::uint64_t outOctets = 0;
};

// The replaceable interface to the host's adapter table.
class KIV_INFRA_EXPORT WinIpHelper {
public:
    WinIpHelper() = default;
    WinIpHelper(const WinIpHelper&) = default;
    WinIpHelper& operator=(const WinIpHelper&) = default;
    virtual ~WinIpHelper();

    // The whole adapter table, read afresh on every call. Throws std::runtime_error with the
    // system's text when the table cannot be read.
    virtual QList<IFConfData> getAdapters() = 0;
    // How often, in milliseconds, a poller of the table should read it again.
    virtual int getPollInterval() = 0;
    // The host's counters; false with the reason when they cannot be read.
    virtual bool getTcpStatistics(TcpStatistics& statistics, QString& error);
    virtual bool getInterfaceCounters(QList<InterfaceCounters>& table, QString& error);
};

// The readers of the two counter files, bounds-checked: false with the reason for a text that
// is not of the expected shape (the outputs are then unspecified). Interface rows get their names
// and octets only.
KIV_INFRA_EXPORT bool parseTcpStatistics(const QByteArray& procNetSnmp, TcpStatistics& statistics, QString& error);
KIV_INFRA_EXPORT bool parseInterfaceCounters(const QByteArray& procNetDev, QList<InterfaceCounters>& table,
                                             QString& error);

// The process-wide implementation over the host's interface list.
KIV_INFRA_EXPORT WinIpHelper& getWinIpHelper();

} // namespace kiv
