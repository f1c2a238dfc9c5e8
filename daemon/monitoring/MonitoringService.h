#pragma once

#include "monitoring/MonitoringSources.h"

#include "core/Service.h"

#include "log/Logger.h"
#include "kiv/MonitoringInterface.h"

#include <QObject>

namespace kiv {

class Flow;
class Monitor;

// Performance monitors for clients: on their flows or on the host, with the report-ready event
// to the owner and the threshold check after every report. It owns the daemon's sources.
class MonitoringService : public QObject, public ServiceImpl, public MonitoringInterface {
    Q_OBJECT

public:
    // Without a factory the daemon's own sources are made.
    MonitoringService(ClientManager& clientManager, ProtocolManager& protocolManager,
                      MonitoringSourceFactory* factory = nullptr);
    ~MonitoringService() override;
    QString name() const override { return QStringLiteral("monitoring"); }

    int createMonitor(ClientSessionInfo& client, const kiv_vm_creation_tuple_t& tuple, uint64_t& handle) override;
    int destroyMonitor(ClientSessionInfo& client, const uint64_t& handle) override;
    int getFlow(ClientSessionInfo& client, const uint64_t& handle, uint64_t& flow) override;
    int getMonitors(ClientSessionInfo& client, const uint64_t& flow, kiv_vm_handle_list_t& monitors) override;
    int getStats(ClientSessionInfo& client, const kiv_vm_getstats_tuple_t& tuple, kiv_vm_statistics_t& stats) override;
    int setStats(ClientSessionInfo& client, const kiv_vm_statistics_t& stats) override;
    // The client is going: its monitors (and their thresholds) stop now, before its
    // subscriptions and handles go.
    int clientGone(ClientSessionInfo& client);

    MonitoringSources& sources() { return _sources; }

public Q_SLOTS:
    void onReportReady(const kiv::Monitor& monitor, const kiv_vm_report_info_t& info);
    void flowDeletionPending(kiv::ClientSessionInfo* client, kiv::Flow* flow);

private:
    void debug(const QString& text);
    void sendCreatedNotification(Monitor& monitor);

    Logger& _logger;
    MonitoringSources _sources;
};

} // namespace kiv
