/*
 * Samples the host's TCP counters and interface octets once per collection cycle and posts each
 * reading as one host record under the default 5-tuple. addFilter restarts the baselines and the
 * interval clock, so the first collect after it reports growth since that call. Each collect then
 * reports growth since the previous one, its interval running from the previous reading's time to
 * now.
 */
#include "monitoring/TCPHostMonitoringSource.h"

#include "platform/IFConfData.h"
#include "platform/TimeUtils.h"
#include "xdr/VmStatistics.h"

namespace kiv {

namespace {

constexpr std::uint64_t octetBits = 0x3;     // octets_in, octets_out
constexpr std::uint64_t tcpBits = 0x7C;      // tcp_curr_estab .. tcp_segs_retrans

// The growth of a counter since its baseline, which moves on; a counter below its baseline was
// reset and counts nothing this time.
std::uint64_t advance(std::uint64_t& baseline, std::uint64_t now)
{
    // Example: baseline 1000 and reading 1500 add 500; a later reading of 200 adds 0 and makes 200
    // the baseline.
    const std::uint64_t grown = now >= baseline ? now - baseline : 0;
    baseline = now;
    return grown;
}

bool isCounted(const InterfaceCounters& row)
{
    return row.type != IFConfData::SoftwareLoopback && row.type != IFConfData::Tunnel;
}

} // namespace

TCPHostMonitoringSource::TCPHostMonitoringSource(WinIpHelper& ipHelper)
    : MonitoringSource(KIV_FLOW_NONE)
    , _ipHelper(ipHelper)
{
}

int TCPHostMonitoringSource::addFilter(Flow*)
{
    _previousTime = TimeUtils::getSystemTime();
    kiv_vm_stats_host ignored{};
    _interfaces.clear();
    _tcpKnown = false;
    readCounters(ignored, true);
    return KIV_OK;
}

void TCPHostMonitoringSource::collect(SampleMap& samples)
{
    kiv_vm_statistics record;
    // With no record built, this cycle posts no host sample.
    if (vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &record) < 0)
        return;
    const std::uint64_t now = TimeUtils::getSystemTime();
    record.interval_start = _previousTime;
    record.interval_end = now;
    _previousTime = now;
    readCounters(record.u.host, false);
    // adoptSample clears record and, when memory runs out, releases its parts and yields null, so
    // nothing is posted.
    if (StatsSample sample = adoptSample(record))
        samples[FiveTuple()].push_back(std::move(sample));
}

void TCPHostMonitoringSource::readCounters(kiv_vm_stats_host& host, bool resetOnly)
{
    QString error;
    TcpStatistics tcp;
    if (_ipHelper.getTcpStatistics(tcp, error)) {
        if (_tcpKnown && !resetOnly) {
            // The established count is a current value, not a difference, so it is taken as read.
            host.tcp_curr_estab = static_cast<std::uint32_t>(tcp.currEstab);
            host.tcp_attempts_fail = static_cast<std::uint32_t>(advance(_tcp.attemptFails, tcp.attemptFails));
            host.tcp_segs_in = advance(_tcp.inSegs, tcp.inSegs);
            host.tcp_segs_out = advance(_tcp.outSegs, tcp.outSegs);
            host.tcp_segs_retrans = advance(_tcp.retransSegs, tcp.retransSegs);
            host.mask |= tcpBits;
        }
        // A first reading only sets the baselines.
        _tcp = tcp;
        _tcpKnown = true;
    } else {
        // One table serves both families on this host: the IPv4 reading is the one that failed.
        log_error(QStringLiteral("Error while calling GetTcpStatisticsEx on protocol IPv4: ") + error);
    }

    QList<InterfaceCounters> table;
    if (!_ipHelper.getInterfaceCounters(table, error)) {
        log_error(QStringLiteral("Error while calling GetIfTable: ") + error);
        return;
    }
    std::map<InterfaceKey, Octets> seen;
    for (const InterfaceCounters& row : table) {
        if (!isCounted(row))
            continue;
        const InterfaceKey key(row.index, row.name);
        auto known = _interfaces.find(key);
        // An interface not seen before takes its current counters as baseline, so it adds 0 this
        // cycle.
        Octets baseline = known == _interfaces.end() ? Octets{row.inOctets, row.outOctets} : known->second;
        host.octets_in += advance(baseline.in, row.inOctets);
        host.octets_out += advance(baseline.out, row.outOctets);
        seen[key] = baseline;
    }
    // The rebuilt map drops interfaces that are gone; a failed table read returned earlier,
    // keeping the old baselines and setting no octet bits.
    _interfaces.swap(seen);
    if (!resetOnly)
        host.mask |= octetBits;
}

} // namespace kiv
