#pragma once

#include "monitoring/Monitor.h"

namespace kiv {

// The monitors of one IP flow.
class IPFlowMonitor : public Monitor {
    Q_OBJECT

public:
    virtual bool isRtpFlow() const = 0;

protected:
    IPFlowMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags, quint32 period,
                  kiv_vm_stats_type type);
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
