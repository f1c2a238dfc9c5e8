/*
 * Builds host reports by merging each host sample into the running report; the monitor has no flow
 * and derives nothing when a report closes.
 */
#include "monitoring/TCPHostMonitor.h"

namespace kiv {

TCPHostMonitor::TCPHostMonitor(ClientSessionInfo& client, MonitoringSources& sources, quint32 flags, quint32 period)
    : Monitor(client, sources, nullptr, flags, period, KIV_VM_STATS_TYPE_HOST)
{
}

void TCPHostMonitor::accumulate(const kiv_vm_statistics& sample)
{
    mergeHostStats(runningReport().u.host, sample.u.host);
}

void mergeHostStats(kiv_vm_stats_host& into, const kiv_vm_stats_host& sample)
{
    // Only fields flagged in the sample are taken; counters add up, while tcp_curr_estab is a
    // current count, so the latest sample replaces it.
    const std::uint64_t mask = sample.mask;
    if (mask & (1u << 0))
        into.octets_in += sample.octets_in;
    if (mask & (1u << 1))
        into.octets_out += sample.octets_out;
    if (mask & (1u << 2))
        into.tcp_curr_estab = sample.tcp_curr_estab;
    if (mask & (1u << 3))
        into.tcp_attempts_fail += sample.tcp_attempts_fail;
    if (mask & (1u << 4))
        into.tcp_segs_in += sample.tcp_segs_in;
    if (mask & (1u << 5))
        into.tcp_segs_out += sample.tcp_segs_out;
    if (mask & (1u << 6))
        into.tcp_segs_retrans += sample.tcp_segs_retrans;
    // The report gains only the seven bits handled above.
    into.mask |= mask & 0x7F;
}

} // namespace kiv
