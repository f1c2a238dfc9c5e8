#pragma once

#include "monitoring/InProcessRecords.h"
#include "monitoring/Threshold.h"

#include "core/Service.h"

#include "log/Logger.h"
#include "kiv/ThresholdInterface.h"

#include <QObject>

#include <list>
#include <map>
#include <memory>
#include <unordered_map>

namespace kiv {

// The thresholds that clients and management stations set on the variables of monitors: each
// report of a monitor is checked against its thresholds, and a change of state goes to the
// owner as an event and, for an external owner, as a notification.
class ThresholdService : public QObject, public ServiceImpl, public ThresholdInterface, public ThresholdListener {
    Q_OBJECT

public:
    ThresholdService(ClientManager& clientManager, ProtocolManager& protocolManager);
    ~ThresholdService() override;
    QString name() const override { return QStringLiteral("threshold"); }

    int createThreshold(ClientSessionInfo& client, const kiv_thresh_creation_tuple_t& tuple, uint64_t& handle) override;
    int destroyThreshold(ClientSessionInfo& client, const uint64_t& handle) override;
    int onReportReady(ClientSessionInfo& client, const VmReportInfo& info);
    int getThresholds(ClientSessionInfo& client, MgmtThresholds& thresholds);
    int getThreshold(ClientSessionInfo& client, const uint64_t& handle, MgmtThreshold& threshold);

    void thresholdTriggered(Threshold& threshold, std::uint64_t value) override;
    void thresholdCleared(Threshold& threshold, std::uint64_t value) override;

public Q_SLOTS:
    void monitorDeleting(kiv_vm_handle_t handle);

private:
    // Per monitor handle, the most recently created first.
    using Table = std::map<Handle, std::list<std::unique_ptr<Threshold>>>;

    Threshold* find(Handle handle) const;
    void report(Threshold& threshold, std::uint64_t value, bool triggered);
    void sendNotification(Threshold& threshold, std::uint64_t value, bool triggered);

    Logger& _logger;
    Table _table;
    // Every threshold by its handle: lookups by handle never walk the whole table.
    std::unordered_map<Handle, Threshold*> _byHandle;
    // Counts the table's changes: a report check notices one made by an event's receiver.
    quint64 _changes = 0;
};

} // namespace kiv
