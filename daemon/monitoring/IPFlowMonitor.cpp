/*
 * Builds per-interval statistics reports for single IP flows: TCP flows measured from captured
 * packets, and RTP flows whose per-SSRC statistics are pushed. Monitor opens each interval with
 * resetReport, calls accumulate for each sample it accepts, and calls finishReport before a report
 * is filed or read. The IP-level reset empties the IP part but keeps the interval bounds and the
 * loss-of-confidence flag. The TCP and RTP kinds merge samples into the running report. At finish
 * they turn counts and sums into averages and rates, set the mask bits of the values they derived,
 * and zero minima that were never filled.
 */
#include "monitoring/IPFlowMonitor.h"

#include "monitoring/MonitoringRoom.h"
#include "monitoring/StatsMerge.h"

#include "xdr/VmStatistics.h"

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

int IPFlowMonitor::resetReport()
{
    // The copy is taken before the base reset so the interval bounds and the flag can be restored
    // afterwards.
    const kiv_vm_statistics old = runningReport();
    if (const int r = Monitor::resetReport(); r < 0)
        return r;
    kiv_vm_statistics& report = runningReport();
    report.interval_start = old.interval_start;
    report.interval_end = old.interval_end;
    report.loss_of_confidence = old.loss_of_confidence;
    // For any other stats type ipPart returns null, and there is no IP part to clear.
    if (kiv_vm_stats_ip* ip = ipPart(report))
        clearIpStats(*ip);
    report.flow = getFlowHandle();
    return KIV_OK;
}

kiv_vm_stats_ip* IPFlowMonitor::ipPart(kiv_vm_statistics& report) const
{
    // Only the two flow kinds have an IP part, and the pointer inside the union member may itself
    // be null.
    switch (report.stats_type) {
    case KIV_VM_STATS_TYPE_FLOW_TCP: return report.u.flow_tcp.ip;
    case KIV_VM_STATS_TYPE_FLOW_RTP: return report.u.flow_rtp.ip;
    default: return nullptr;
    }
}

int TCPFlowMonitor::resetReport()
{
    if (const int r = IPFlowMonitor::resetReport(); r < 0)
        return r;
    // The first merged minimum wins.
    kiv_vm_stats_tcp& tcp = *runningReport().u.flow_tcp.tcp;
    // Zeroing also clears the mask, so no TCP value counts as present until a sample is merged.
    std::memset(static_cast<void*>(&tcp), 0, sizeof tcp);
    // The minimum starts at the largest 32-bit value. If no sample sets its mask bit, finishReport
    // replaces it with 0.
    tcp.rtt_min_ms = 0xFFFFFFFFu;
    return KIV_OK;
}

void TCPFlowMonitor::accumulate(const kiv_vm_statistics& sample)
{
    kiv_vm_statistics& report = runningReport();
    // Each part is merged only when both the sample and the running report have it.
    if (sample.u.flow_tcp.ip && report.u.flow_tcp.ip)
        mergeIpStats(*report.u.flow_tcp.ip, *sample.u.flow_tcp.ip);
    if (sample.u.flow_tcp.tcp && report.u.flow_tcp.tcp)
        mergeTcpStats(*report.u.flow_tcp.tcp, *sample.u.flow_tcp.tcp);
}

void TCPFlowMonitor::finishReport(kiv_vm_statistics& report)
{
    const quint64 ticks = tickCount();
    // Before the first tick, or when a part is missing, the report stays exactly as accumulated.
    if (ticks == 0 || !report.u.flow_tcp.ip || !report.u.flow_tcp.tcp)
        return;
    // ticks / 2 is the elapsed seconds. A captured report closes at 2 × period ticks, so a period
    // of 10 gives 20 ticks and 10 seconds here.
    deriveIpStats(*report.u.flow_tcp.ip, ticks / 2, receivedCount());
    kiv_vm_stats_tcp& tcp = *report.u.flow_tcp.tcp;
    constexpr std::uint64_t average = 1ull << 12;
    constexpr std::uint64_t sum = 1ull << 10;
    constexpr std::uint64_t count = 1ull << 11;
    constexpr std::uint64_t minimum = 1ull << 13;
    // A delivered average is divided by the number of samples received. Otherwise, when sum and
    // count are both present, the average is computed from them: 250 ms over 4 RTTs gives
    // roundedMean(250, 4), about 62.5.
    if (tcp.mask & average) {
        tcp.rtt_average_ms = std::uint32_t(roundedMean(tcp.rtt_average_ms, receivedCount()));
    } else if ((tcp.mask & sum) && (tcp.mask & count) && tcp.rtt_count != 0) {
        tcp.rtt_average_ms = std::uint32_t(roundedMean(tcp.rtt_sum, tcp.rtt_count));
        tcp.mask |= average;
    }
    // If the minimum bit was never set, the starting sentinel would be reported, so 0 is reported
    // instead.
    if (!(tcp.mask & minimum))
        tcp.rtt_min_ms = 0;
}

} // namespace kiv

namespace kiv {

namespace {

constexpr std::uint64_t bit(unsigned n)
{
    return std::uint64_t(1) << n;
}

// A rate of 1/256 steps, clamped: a loss above what was expected is a full loss, never a wrap.
std::uint8_t fraction256(std::uint64_t part, std::uint64_t whole)
{
    // The multiply by 256 cannot wrap. For example, 3 lost of 100 expected gives 768 / 100, about
    // 8, while 150 of 100 gives about 384, which is clamped to 255.
    const std::uint64_t value = roundedMean(saturatingMul(part, 256), whole);
    return std::uint8_t(value > 255 ? 255 : value);
}

std::uint8_t clamped8(std::uint64_t value)
{
    return std::uint8_t(value > 255 ? 255 : value);
}

} // namespace

// _maxSsrcs is read once per monitor from [VM] monitor.max_ssrcs_per_monitor, with 100 as the
// default passed to readSetting.
RTPFlowMonitor::RTPFlowMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                               quint32 period)
    : IPFlowMonitor(client, sources, flow, flags, period, KIV_VM_STATS_TYPE_FLOW_RTP)
    , _maxSsrcs(readSetting(QStringLiteral("VM"), QStringLiteral("monitor.max_ssrcs_per_monitor"), 100))
{
}

int RTPFlowMonitor::resetReport()
{
    // The per-SSRC sums cover one interval and are dropped before the report itself is reset.
    _sums.clear();
    return IPFlowMonitor::resetReport();
}

kiv_vm_stats_rtp_ssrc* RTPFlowMonitor::entryFor(std::uint32_t ssrc, kiv_flow_direction direction)
{
    kiv_vm_statistics& report = runningReport();
    kiv_vm_stats_flow_rtp& rtp = report.u.flow_rtp;
    // An SSRC already in the report reuses its entry, whatever direction the new sample gives.
    for (std::size_t i = 0; rtp.ssrcs && i < rtp.num_ssrcs; ++i)
        if (rtp.ssrcs[i].ssrc == ssrc)
            return &rtp.ssrcs[i];
    const std::size_t count = rtp.ssrcs ? rtp.num_ssrcs : 0;
    // Once the cap is reached, new SSRCs are dropped and the report loses confidence. SSRCs
    // already present keep merging.
    if (count >= _maxSsrcs) {
        log_error(QStringLiteral("Rtp Monitoring: we reached the maximum (") + QString::number(_maxSsrcs)
                  + QStringLiteral(") number of different ")
                  + QStringLiteral("SSRCs that we monitor/report. The new SSRC (") + QString::number(ssrc)
                  + QStringLiteral(") is discarded. Loss of confidence."));
        report.loss_of_confidence = true;
        return nullptr;
    }
    // If the array cannot grow by one, this SSRC is skipped without flagging the report.
    if (vm_statistics_resize_rtp_ssrcs(&rtp, count + 1) < 0)
        return nullptr;
    kiv_vm_stats_rtp_ssrc& entry = rtp.ssrcs[count];
    entry.ssrc = ssrc;
    entry.direction = direction;
    // The three minima start at the largest 32-bit value. Those whose mask bits are never set
    // become 0 in finishReport.
    entry.rtp->jitter_min_us = entry.rtp->rtt_min_ms = entry.rtp->owd_min_ms = 0xFFFFFFFFu;
    return &entry;
}

void RTPFlowMonitor::accumulate(const kiv_vm_statistics& sample)
{
    kiv_vm_statistics& report = runningReport();
    if (sample.u.flow_rtp.ip && report.u.flow_rtp.ip)
        mergeIpStats(*report.u.flow_rtp.ip, *sample.u.flow_rtp.ip);
    for (std::size_t i = 0; sample.u.flow_rtp.ssrcs && i < sample.u.flow_rtp.num_ssrcs; ++i) {
        const kiv_vm_stats_rtp_ssrc& pushed = sample.u.flow_rtp.ssrcs[i];
        // A null entry (cap reached or no memory) skips this SSRC's data from the sample, sums
        // included.
        kiv_vm_stats_rtp_ssrc* entry = entryFor(pushed.ssrc, pushed.direction);
        if (!entry)
            continue;
        // The sums entry is created on first use and is keyed by SSRC alone.
        Sums& sums = _sums[pushed.ssrc];
        if (pushed.rtp && entry->rtp) {
            const kiv_vm_stats_rtp& r = *pushed.rtp;
            mergeRtpStats(*entry->rtp, r);
            // Each value flagged in the sample's mask is added to its per-SSRC sum. finishReport
            // later divides these sums by the number of samples.
            if (r.mask & bit(13))
                sums.jitter += r.jitter_us;
            if (r.mask & bit(17))
                sums.rtt += r.rtt_avg_ms;
            if (r.mask & bit(21))
                sums.oneWayDelay += r.owd_avg_ms;
            if (r.mask & bit(9))
                sums.fractionLost += r.fraction_lost;
            if (r.mask & bit(26))
                sums.discardedRate += r.discarded_pkt_rate;
        }
        // The elementary-stream part merges independently of the RTP part.
        if (pushed.es && entry->es)
            mergeEsStats(*entry->es, *pushed.es);
    }
}

void RTPFlowMonitor::finishReport(kiv_vm_statistics& report)
{
    const std::uint64_t samples = receivedCount();
    // Elapsed seconds are samples times the acquisition interval: 6 samples every 5 s give 30.
    const std::uint64_t seconds = samples * acquisitionInterval();
    // Derivation happens only for cooked RTP acquisition with at least one sample. Otherwise the
    // whole report, IP part included, stays as merged.
    if (getAcquisitionType() != KIV_FLOW_RTP_COOKED || seconds == 0) {
        log_error(QStringLiteral("Monitor(0x") + QString::number(getHandle(), 16)
                  + QStringLiteral("): Statistics are not set."));
        return;
    }
    if (report.u.flow_rtp.ip)
        deriveIpStats(*report.u.flow_rtp.ip, seconds, samples);
    for (std::size_t i = 0; report.u.flow_rtp.ssrcs && i < report.u.flow_rtp.num_ssrcs; ++i) {
        kiv_vm_stats_rtp_ssrc& entry = report.u.flow_rtp.ssrcs[i];
        const auto found = _sums.find(entry.ssrc);
        // An SSRC without sums gets zero sums, so its averaged values come out as 0.
        const Sums sums = found == _sums.end() ? Sums{} : found->second;
        if (kiv_vm_stats_rtp* rtp = entry.rtp) {
            kiv_vm_stats_rtp& r = *rtp;
            // Each rate follows the same pattern. A delivered value is averaged over the samples;
            // otherwise the rate is derived from the counts and its bit is set.
            if (r.mask & bit(6)) {
                r.bit_rate_kbps = roundedMean(r.bit_rate_kbps, samples);
            } else if (r.mask & bit(5)) {
                r.mask |= bit(6);
                // Adding seconds × 500 before dividing by seconds × 1000 rounds to the nearest
                // kbit/s: 1,000,000 octets in 10 s give (8,000,000 + 5,000) / 10,000 = 800.
                r.bit_rate_kbps = saturatingAdd(saturatingMul(r.octets_count, 8), saturatingMul(seconds, 500))
                                  / saturatingMul(seconds, 1000);
            }
            if (r.mask & bit(7)) {
                r.pkt_rate = roundedMean(r.pkt_rate, samples);
            } else if (r.mask & bit(3)) {
                r.mask |= bit(7);
                r.pkt_rate = roundedMean(r.pkt_count, seconds);
            }
            if (r.mask & bit(9)) {
                r.fraction_lost = clamped8(roundedMean(sums.fractionLost, samples));
            } else if ((r.mask & bit(4)) && (r.mask & bit(8))) {
                r.mask |= bit(9);
                // With zero packets expected the fraction is 0, and fraction256 is not called.
                r.fraction_lost = r.pkt_expected_count == 0 ? 0 : fraction256(r.lost_pkt_count, r.pkt_expected_count);
            }
            if (r.mask & bit(26)) {
                r.discarded_pkt_rate = clamped8(roundedMean(sums.discardedRate, samples));
            } else if (r.mask & bit(4)) {
                // With nothing expected, the discarded rate is 0 and is marked present.
                if (r.pkt_expected_count == 0) {
                    r.discarded_pkt_rate = 0;
                    r.mask |= bit(26);
                } else if ((r.mask & bit(25)) && (r.mask & bit(27))) {
                    // Duplicates are subtracted from the discarded packets first. If there are
                    // more duplicates than discards, the rate stays unset and its bit stays clear.
                    if (r.discarded_pkt_count < r.duplicated_pkt_count) {
                        log_error(QStringLiteral(
                            "Rtp Statistics: discarded_pkt_count is < duplicated_pkt_count. Check."));
                    } else {
                        r.mask |= bit(26);
                        r.discarded_pkt_rate =
                            fraction256(r.discarded_pkt_count - r.duplicated_pkt_count, r.pkt_expected_count);
                    }
                }
            }
            // The jitter, RTT and one-way-delay averages come only from the sums of sample values.
            if (r.mask & bit(13))
                r.jitter_us = std::uint32_t(roundedMean(sums.jitter, samples));
            if (r.mask & bit(17))
                r.rtt_avg_ms = std::uint32_t(roundedMean(sums.rtt, samples));
            if (r.mask & bit(21))
                r.owd_avg_ms = std::uint32_t(roundedMean(sums.oneWayDelay, samples));
            // Minima that were never reported still hold the reset sentinel and are set to 0.
            if (!(r.mask & bit(19)))
                r.rtt_min_ms = 0;
            if (!(r.mask & bit(15)))
                r.jitter_min_us = 0;
            if (!(r.mask & bit(23)))
                r.owd_min_ms = 0;
        }
        if (kiv_vm_stats_elementary_stream* es = entry.es) {
            // The frame rate is handled like the packet rate: 120 frames over 30 s give 4.
            if (es->mask & bit(1)) {
                es->frame_rate = roundedMean(es->frame_rate, samples);
            } else if (es->mask & bit(0)) {
                es->mask |= bit(1);
                es->frame_rate = roundedMean(es->frame_count, seconds);
            }
        }
    }
}

} // namespace kiv
