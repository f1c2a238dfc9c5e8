#include "monitoring/IPFlowMonitor.h"

#include "monitoring/StatsMerge.h"

#include <cstring>

namespace kiv {

IPFlowMonitor::IPFlowMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                             quint32 period, kiv_vm_stats_type type)
    : Monitor(client, sources, flow, flags, period, type)
{
}

TCPFlowMonitor::TCPFlowMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                               quint32 period)
    : IPFlowMonitor(client, sources, flow, flags, period, KIV_VM_STATS_TYPE_FLOW_TCP)
{
}

int TCPFlowMonitor::resetReport()
{
    // The interval stays: the next interval's first sample is checked against its end.
    const kiv_vm_statistics old = runningReport();
    if (const int r = Monitor::resetReport(); r < 0)
        return r;
    kiv_vm_statistics& report = runningReport();
    report.interval_start = old.interval_start;
    report.interval_end = old.interval_end;
    report.loss_of_confidence = old.loss_of_confidence;
    // The first merged minimums win.
    std::memset(static_cast<void*>(report.u.flow_tcp.tcp), 0, sizeof *report.u.flow_tcp.tcp);
    report.u.flow_tcp.tcp->rtt_min_ms = 0xFFFFFFFFu;
    clearIpStats(*report.u.flow_tcp.ip);
    report.flow = getFlowHandle();
    return KIV_OK;
}

void TCPFlowMonitor::accumulate(const kiv_vm_statistics& sample)
{
    kiv_vm_statistics& report = runningReport();
    if (sample.u.flow_tcp.ip && report.u.flow_tcp.ip)
        mergeIpStats(*report.u.flow_tcp.ip, *sample.u.flow_tcp.ip);
    if (sample.u.flow_tcp.tcp && report.u.flow_tcp.tcp)
        mergeTcpStats(*report.u.flow_tcp.tcp, *sample.u.flow_tcp.tcp);
}

void TCPFlowMonitor::finishReport(kiv_vm_statistics& report)
{
    const quint64 ticks = tickCount();
    if (ticks == 0 || !report.u.flow_tcp.ip || !report.u.flow_tcp.tcp)
        return;
    deriveIpStats(*report.u.flow_tcp.ip, ticks / 2, receivedCount());
    kiv_vm_stats_tcp& tcp = *report.u.flow_tcp.tcp;
    constexpr std::uint64_t average = 1ull << 12;
    constexpr std::uint64_t sum = 1ull << 10;
    constexpr std::uint64_t count = 1ull << 11;
    constexpr std::uint64_t minimum = 1ull << 13;
    if (tcp.mask & average) {
        tcp.rtt_average_ms = std::uint32_t(roundedMean(tcp.rtt_average_ms, receivedCount()));
    } else if ((tcp.mask & sum) && (tcp.mask & count) && tcp.rtt_count != 0) {
        tcp.rtt_average_ms = std::uint32_t(roundedMean(tcp.rtt_sum, tcp.rtt_count));
        tcp.mask |= average;
    }
    if (!(tcp.mask & minimum))
        tcp.rtt_min_ms = 0;
}

} // namespace kiv
