#pragma once

#include "monitoring/Monitor.h"

#include <cstdint>
#include <map>

namespace kiv {

// The monitors of one IP flow.
class IPFlowMonitor : public Monitor {
    Q_OBJECT

public:
    virtual bool isRtpFlow() const = 0;

protected:
    IPFlowMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags, quint32 period,
                  kiv_vm_stats_type type);
    // A fresh report of the kind with an empty IP part and the flow's handle; the interval
    // stays, so that the next interval's first sample is checked against its end.
    int resetReport() override;
    kiv_vm_stats_ip* ipPart(kiv_vm_statistics& report) const;
};

// A TCP flow measured from its captured packets: IP and TCP parts.
class TCPFlowMonitor : public IPFlowMonitor {
    Q_OBJECT

public:
    TCPFlowMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags, quint32 period);
    bool isRtpFlow() const override { return false; }

protected:
    int resetReport() override;
    void accumulate(const kiv_vm_statistics& sample) override;
    void finishReport(kiv_vm_statistics& report) override;
};

} // namespace kiv

namespace kiv {

// An RTP flow whose statistics the application pushes: the IP part and one entry per SSRC, at
// most [VM] monitor.max_ssrcs_per_monitor of them in a report.
class RTPFlowMonitor : public IPFlowMonitor {
    Q_OBJECT

public:
    RTPFlowMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags, quint32 period);
    bool isRtpFlow() const override { return true; }

protected:
    int resetReport() override;
    void accumulate(const kiv_vm_statistics& sample) override;
    void finishReport(kiv_vm_statistics& report) override;

private:
    // What is averaged over the samples of an interval, per SSRC.
    struct Sums {
        std::uint64_t jitter = 0;
        std::uint64_t rtt = 0;
        std::uint64_t oneWayDelay = 0;
        std::uint64_t fractionLost = 0;
        std::uint64_t discardedRate = 0;
    };
    kiv_vm_stats_rtp_ssrc* entryFor(std::uint32_t ssrc, kiv_flow_direction direction);

    std::map<std::uint32_t, Sums> _sums;
    quint32 _maxSsrcs;
};

} // namespace kiv
