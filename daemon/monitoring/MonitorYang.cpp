/*
 * Turns a monitor and its reports into YANG groupings for the performance-monitoring model. Each
 * statistics part is converted by one chain of LeafFiller calls that uses the part's mask to
 * choose, leaf by leaf, between the field value and NotCollected. The TCP and RTP part converters
 * feed the flow builders, which wrap the IP statistics together with a flow-type choice.
 * statisticsToYang picks the builder from the report's stats_type. monitorDescriptorToYang reads
 * only the monitor's host flag, 5-tuple, handles and period.
 */
#include "monitoring/MonitorYang.h"

#include "monitoring/Monitor.h"

#include "log/Logger.h"
#include "yang/YangUtils.h"

namespace kiv {

namespace {

using Descriptor = pm::MonitorDescriptorGrouping;
using Collected = zb::ZbCollectFailEnum;

// Fills the leaves of one grouping from one statistics part in table order; the first leaf the
// grouping refuses ends it. An absent part gives "NOT COLLECTED" throughout.
template <class Part, class Grouping>
class LeafFiller {
public:
    // A null part is allowed and makes every leaf NotCollected. The grouping is held by reference,
    // so a filler must not outlive it; each chain in this file is a single expression, which keeps
    // them together.
    LeafFiller(const Part* part, Grouping& grouping)
        : _part(part)
        , _grouping(grouping)
    {
    }

    // The set member function and the bit go together: bit is the position of this field's flag in
    // the part's mask. For example, with mask 0b101, bit 2 gives (5 >> 2) & 1 = 1, so the field
    // value is used, while bit 1 gives 0, so NotCollected is used. Returning *this is what lets
    // the calls chain.
    template <class Leaf, class Field>
    LeafFiller& leaf(bool (Grouping::*set)(const kiv::Union<Leaf, Collected>&), Field Part::*field, int bit)
    {
        // After one refusal every later leaf is skipped, so the grouping keeps only the leaves set
        // before it.
        if (_stopped)
            return *this;
        kiv::Union<Leaf, Collected> value;
        // The null test comes first, so an absent part never has its mask read.
        if (_part && (_part->mask >> bit) & 1u)
            value.set(Leaf(_part->*field));
        else
            value.set(Collected::NotCollected);
        // The grouping setter's bool result is the only signal that a leaf was refused.
        _stopped = !(_grouping.*set)(value);
        return *this;
    }

private:
    const Part* _part;
    Grouping& _grouping;
    // Stays true once set; nothing clears it within a chain.
    bool _stopped = false;
};

// Deduces Part and Grouping from the arguments, so the converters below need not spell out the
// template.
template <class Part, class Grouping>
LeafFiller<Part, Grouping> fill(const Part* part, Grouping& grouping)
{
    return LeafFiller<Part, Grouping>(part, grouping);
}

// The host part comes by reference and so is always present; only its mask decides which leaves
// are collected. The leaves follow the grouping's setter order, not bit order: bit 3 comes before
// bit 2 here.
void hostStatsToYang(const kiv_vm_stats_host& s, pm::HostStatGrouping& g)
{
    using G = pm::HostStatGrouping;
    using P = kiv_vm_stats_host;
    fill(&s, g)
        .leaf(&G::setOctetsIn, &P::octets_in, 0)
        .leaf(&G::setOctetsOut, &P::octets_out, 1)
        .leaf(&G::setTcpAttemptsFail, &P::tcp_attempts_fail, 3)
        .leaf(&G::setTcpCurrEstab, &P::tcp_curr_estab, 2)
        .leaf(&G::setTcpSegsIn, &P::tcp_segs_in, 4)
        .leaf(&G::setTcpSegsOut, &P::tcp_segs_out, 5)
        .leaf(&G::setTcpSegsRetrans, &P::tcp_segs_retrans, 6);
}

// The IP part may be null (flow reports pass flow.ip unchecked). All fourteen leaves are filled in
// setter order, and each names its own mask bit, from 0 to 13.
void ipStatsToYang(const kiv_vm_stats_ip* s, pm::IpStatGrouping& g)
{
    using G = pm::IpStatGrouping;
    using P = kiv_vm_stats_ip;
    fill(s, g)
        .leaf(&G::setBitRateKbpsOut, &P::bit_rate_kbps_out, 9)
        .leaf(&G::setOctetsOut, &P::octets_out, 7)
        .leaf(&G::setPktCountOut, &P::pkt_count_out, 11)
        .leaf(&G::setPktRateOut, &P::pkt_rate_out, 13)
        .leaf(&G::setBitRateKbpsIn, &P::bit_rate_kbps_in, 8)
        .leaf(&G::setOctetsIn, &P::octets_in, 6)
        .leaf(&G::setPktCountIn, &P::pkt_count_in, 10)
        .leaf(&G::setPktRateIn, &P::pkt_rate_in, 12)
        .leaf(&G::setDscpIn, &P::dscp_in, 0)
        .leaf(&G::setDscpMaskIn, &P::dscp_mask_in, 2)
        .leaf(&G::setDscpNumIn, &P::dscp_num_in, 1)
        .leaf(&G::setTtlIn, &P::ttl_in, 3)
        .leaf(&G::setTtlMaxIn, &P::ttl_max_in, 5)
        .leaf(&G::setTtlMinIn, &P::ttl_min_in, 4);
}

void tcpStatsToYang(const kiv_vm_stats_tcp* s, pm::TcpStatGrouping& g)
{
    using G = pm::TcpStatGrouping;
    using P = kiv_vm_stats_tcp;
    // Bits 16 to 19 have no leaf here, so those mask flags are never read by this chain.
    fill(s, g)
        .leaf(&G::setDataOctetsOut, &P::data_octets_out, 3)
        .leaf(&G::setDataSegsOut, &P::data_segs_out, 4)
        .leaf(&G::setOctetsRetrans, &P::octets_retrans, 6)
        .leaf(&G::setSegsOut, &P::segs_out, 5)
        .leaf(&G::setSegsRetrans, &P::segs_retrans, 7)
        .leaf(&G::setRttAverageMs, &P::rtt_average_ms, 12)
        .leaf(&G::setRttCount, &P::rtt_count, 11)
        .leaf(&G::setRttMaxMs, &P::rtt_max_ms, 14)
        .leaf(&G::setRttMinMs, &P::rtt_min_ms, 13)
        .leaf(&G::setRttSampleMs, &P::rtt_sample_ms, 9)
        .leaf(&G::setRttSmoothedMs, &P::rtt_smoothed_ms, 8)
        .leaf(&G::setRttSum, &P::rtt_sum, 10)
        .leaf(&G::setRttVar, &P::rtt_var, 15)
        .leaf(&G::setDataOctetsIn, &P::data_octets_in, 0)
        .leaf(&G::setDataSegsIn, &P::data_segs_in, 1)
        .leaf(&G::setSegsIn, &P::segs_in, 2)
        .leaf(&G::setRcvrLostEventCount, &P::rcvr_lost_event_count, 21)
        .leaf(&G::setRcvrOctetsOutoforder, &P::rcvr_octets_outoforder, 20);
}

void rtpStatsToYang(const kiv_vm_stats_rtp* s, pm::RtpStatGrouping& g)
{
    using G = pm::RtpStatGrouping;
    using P = kiv_vm_stats_rtp;
    fill(s, g)
        .leaf(&G::setBitRateKbps, &P::bit_rate_kbps, 6)
        .leaf(&G::setCsrc, &P::csrc, 1)
        .leaf(&G::setCsrcCount, &P::csrc_count, 0)
        .leaf(&G::setDiscardedPktCount, &P::discarded_pkt_count, 25)
        .leaf(&G::setDiscardedPktRate, &P::discarded_pkt_rate, 26)
        .leaf(&G::setDuplicatedPktCount, &P::duplicated_pkt_count, 27)
        .leaf(&G::setFractionLost, &P::fraction_lost, 9)
        .leaf(&G::setJitterContinuousUs, &P::jitter_continuous_us, 12)
        .leaf(&G::setJitterCount, &P::jitter_count, 14)
        .leaf(&G::setJitterMaxUs, &P::jitter_max_us, 16)
        .leaf(&G::setJitterMinUs, &P::jitter_min_us, 15)
        .leaf(&G::setJitterUs, &P::jitter_us, 13)
        .leaf(&G::setLostEventCount, &P::lost_event_count, 11)
        .leaf(&G::setLostPktCount, &P::lost_pkt_count, 8)
        .leaf(&G::setOctetsCount, &P::octets_count, 5)
        .leaf(&G::setOutoforderPktCount, &P::outoforder_pkt_count, 10)
        .leaf(&G::setOwdAvgMs, &P::owd_avg_ms, 21)
        .leaf(&G::setOwdCount, &P::owd_count, 22)
        .leaf(&G::setOwdMaxMs, &P::owd_max_ms, 24)
        .leaf(&G::setOwdMinMs, &P::owd_min_ms, 23)
        .leaf(&G::setPayloadType, &P::payload_type, 2)
        .leaf(&G::setPktCount, &P::pkt_count, 3)
        .leaf(&G::setPktExpectedCount, &P::pkt_expected_count, 4)
        .leaf(&G::setPktRate, &P::pkt_rate, 7)
        .leaf(&G::setPostRepairPktLossCount, &P::post_repair_pkt_loss_count, 28)
        .leaf(&G::setRttAvgMs, &P::rtt_avg_ms, 17)
        .leaf(&G::setRttCount, &P::rtt_count, 18)
        .leaf(&G::setRttMaxMs, &P::rtt_max_ms, 20)
        .leaf(&G::setRttMinMs, &P::rtt_min_ms, 19);
}

void esStatsToYang(const kiv_vm_stats_elementary_stream* s, pm::ElementaryStreamStatGrouping& g)
{
    using G = pm::ElementaryStreamStatGrouping;
    using P = kiv_vm_stats_elementary_stream;
    fill(s, g)
        .leaf(&G::setFrameCount, &P::frame_count, 0)
        .leaf(&G::setFrameDiscardedCount, &P::frame_discarded_count, 5)
        .leaf(&G::setFrameGdrCount, &P::frame_gdr_count, 3)
        .leaf(&G::setFrameIdrCount, &P::frame_idr_count, 2)
        .leaf(&G::setFrameLostCount, &P::frame_lost_count, 4)
        .leaf(&G::setFrameMaxJitterMs, &P::frame_max_jitter_ms, 7)
        .leaf(&G::setFrameRate, &P::frame_rate, 1)
        .leaf(&G::setFrameRepairedCount, &P::frame_repaired_count, 6)
        .leaf(&G::setIntraRequest, &P::intra_requests_sent, 8)
        .leaf(&G::setPictureLoss, &P::picture_loss_sent, 10)
        .leaf(&G::setVideoRefreshRequest, &P::video_refresh_req_sent, 12);
}

using StatType = pm::StatisticsGrouping::StatType;
using FlowType = pm::IpFlowStatGrouping::FlowType;

// Builds the IP statistics under the IP-flow grouping first, then the flow-type choice from
// selector and flowCase. The TCP and RTP builders differ only in the case they pass.
StatType::IpFlow ipFlowToYang(const kiv_vm_stats_ip* ip, FlowType::FlowTypeEnum selector,
                              const FlowType::FlowTypeUnion& flowCase)
{
    StatType::IpFlow ipFlow;
    pm::IpFlowStatGrouping::IpStatistics ipStatistics;
    ipStatsToYang(ip, ipStatistics.getIpStatGrouping());
    ipFlow.getIpFlowStatGrouping().setIpStatistics(ipStatistics);
    FlowType flowType;
    flowType.setFlowType(selector, flowCase);
    ipFlow.getIpFlowStatGrouping().setFlowType(flowType);
    return ipFlow;
}

// flow.tcp may be null, which gives NotCollected for every TCP leaf while the IP part is still
// filled from flow.ip.
StatType::IpFlow tcpFlowStatsToYang(const kiv_vm_stats_flow_tcp& flow)
{
    FlowType::TcpStatistics tcp;
    tcpStatsToYang(flow.tcp, tcp.getTcpStatGrouping());
    return ipFlowToYang(flow.ip, FlowType::FlowTypeEnum::Tcp, FlowType::FlowTypeUnion(tcp));
}

StatType::IpFlow rtpFlowStatsToYang(const kiv_vm_stats_flow_rtp& flow)
{
    using Element = FlowType::Rtp::RtpStatElement;
    QList<Element> elements;
    // A null ssrcs array or a zero num_ssrcs both give an empty element list. With num_ssrcs 2,
    // one element per entry is appended, in array order.
    for (size_t i = 0; flow.ssrcs && i < flow.num_ssrcs; ++i) {
        const kiv_vm_stats_rtp_ssrc& entry = flow.ssrcs[i];
        Element element;
        element.setSsrc(entry.ssrc);
        // Only direction 0 is inbound; any other value maps to outbound.
        element.setDirection(entry.direction == 0 ? Element::RtpStatElement1Enum::Inbound
                                                  : Element::RtpStatElement1Enum::Outbound);
        Element::RtpStatistics rtp;
        // entry.rtp and entry.es may each be null independently, which gives a NotCollected block
        // for that part only.
        rtpStatsToYang(entry.rtp, rtp.getRtpStatGrouping());
        element.setRtpStatistics(rtp);
        Element::ElementaryStreamStatistics es;
        esStatsToYang(entry.es, es.getElementaryStreamStatGrouping());
        element.setElementaryStreamStatistics(es);
        elements.append(element);
    }
    FlowType::Rtp rtp;
    rtp.setRtpStatElements(elements);
    return ipFlowToYang(flow.ip, FlowType::FlowTypeEnum::Rtp, FlowType::FlowTypeUnion(rtp));
}

} // namespace

// Builds the monitor-type choice first and returns false as soon as the choice or the interval is
// refused. In that case, descriptor's monitor type is never written.
bool monitorDescriptorToYang(const Monitor& monitor, pm::MonitorDescriptorGrouping& descriptor)
{
    Descriptor::MonitorType type;
    if (monitor.isHost()) {
        Descriptor::MonitorType::Host host;
        // The host case carries a single fixed stats type, NetworkStatistics. A refusal of that
        // leaf or of the choice ends the call with false.
        if (!host.setHostStatsType(Descriptor::MonitorType::Host::Host1Enum::NetworkStatistics)
            || !type.setMonitorType(Descriptor::MonitorType::MonitorTypeEnum::Host,
                                    Descriptor::MonitorType::MonitorTypeUnion(host)))
            return false;
    } else {
        const FiveTuple& tuple = monitor.getKey();
        Descriptor::MonitorType::Flow flow;
        // The leaves' own refusals leave them unset; only the choice decides.
        flow.setFlowStatsType(yangutils::kivIpProtocolToYangFlowStatsType(tuple.getProtocol()));
        tuple.toYangFlowDescriptor(flow.getFlowDescriptorGrouping());
        // The flow and session handles are copied as they were fixed when the monitor was made,
        // not read from the live flow.
        flow.getFlowIdGrouping().setFlowId(monitor.getFlowHandle());
        flow.getSessionIdGrouping().setSessionId(monitor.getSessionHandle());
        if (!type.setMonitorType(Descriptor::MonitorType::MonitorTypeEnum::Flow,
                                 Descriptor::MonitorType::MonitorTypeUnion(flow)))
            return false;
    }
    kiv::Union<quint32, Descriptor::MonitorDescriptorGrouping2Enum> interval;
    // A period of 60 becomes the number 60, while period 0 means one report for the whole session
    // and becomes SessionWide.
    if (monitor.getPeriod() != 0)
        interval.set(quint32(monitor.getPeriod()));
    else
        interval.set(Descriptor::MonitorDescriptorGrouping2Enum::SessionWide);
    if (!descriptor.setMonitorInterval(interval))
        return false;
    // Reached only after both the type choice and the interval were accepted.
    descriptor.setMonitorType(type);
    return true;
}

void statisticsToYang(const kiv_vm_statistics& statistics, pm::ReportsGrouping::Reports::ReportElement& element,
                      quint32 sequence)
{
    StatType statType;
    // The union member read depends on stats_type, so each case reads only the member matching its
    // tag.
    switch (statistics.stats_type) {
    case KIV_VM_STATS_TYPE_HOST: {
        StatType::HostStatistics host;
        hostStatsToYang(statistics.u.host, host.getHostStatGrouping());
        statType.setStatType(StatType::StatTypeEnum::Host, StatType::StatTypeUnion(host));
        break;
    }
    case KIV_VM_STATS_TYPE_FLOW_TCP:
        statType.setStatType(StatType::StatTypeEnum::IpFlow,
                             StatType::StatTypeUnion(tcpFlowStatsToYang(statistics.u.flow_tcp)));
        break;
    case KIV_VM_STATS_TYPE_FLOW_RTP:
        statType.setStatType(StatType::StatTypeEnum::IpFlow,
                             StatType::StatTypeUnion(rtpFlowStatsToYang(statistics.u.flow_rtp)));
        break;
    // An unknown type is logged and leaves statType empty. The element still gets its sequence,
    // loss of confidence, times and that empty stat type.
    default:
        log_error(QStringLiteral("Unknown stats type ") + QString::number(int(statistics.stats_type)));
        break;
    }
    element.setSeqNumber(sequence);
    element.setLossOfConfidence(statistics.loss_of_confidence);
    // The end time is set only when the start time was accepted, so an element never has an end
    // without a start.
    if (element.setIntervalStartTime(yangutils::kivTimestampToYangDateTime(statistics.interval_start)))
        element.setIntervalEndTime(yangutils::kivTimestampToYangDateTime(statistics.interval_end));
    element.getStatisticsGrouping().setStatType(statType);
}

} // namespace kiv
