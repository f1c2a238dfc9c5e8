#pragma once

#include "core/SubscriptionRegistry.h"
#include "driver/NetworkInterfaceNotifier.h"

#include "log/Logger.h"
#include "runtime/ClientSessionInfo.h"
#include "xdr/XdrRecord.h"
#include "kiv.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace kiv {

class CallDispatcher;

// A periodic, rate-limited DNS-SD search for one service type, run as a client of the
// service-discovery service in this process: its own (internal) client session executes and
// cancels the queries, and the results come back as events to this listener.
class SDFinder : public QObject, public EventListener<kiv_sd_event> {
    Q_OBJECT

public:
    // Interface-triggered searches allowed in one period, the last one refused.
    static constexpr quint32 interfaceEventLimit = 50;

    // period in management time units; the first search follows a random delay below
    // maxStartDelay seconds (at once for 0). Neither the dispatcher nor the list is owned.
    SDFinder(const QString& serviceType, const QString& domain, quint32 period, quint32 maxStartDelay,
             CallDispatcher& clientDispatcher, SubscriptionRegistry& subscriptions);
    // Cancels the running query and withdraws the subscription, so that nothing reaches a gone
    // finder.
    ~SDFinder() override;

    int onEvent(uint32_t code, const kiv_sd_event& event) override;

    // Refills the query for that type and domain (an empty domain searches none in particular).
    void resetQuery(const QString& serviceType, const QString& domain);
    // Cancels a running query and executes the query under a new handle.
    void launchQuery();

    bool isRunning() const { return _running; }
    quint32 currentHandle() const { return _query.value.handle; }
    const ClientSessionInfo& session() const { return _session; }
    const QTimer& timer() const { return _timer; }

public Q_SLOTS:
    void networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType ev, const QString& netifName);
    void onTimeout();

protected:
    // The found services of one result event of the current query.
    virtual void processResults(const kiv_sd_query_result_list& results) = 0;

    Logger& _logger;

private:
    void cancelQuery();

    Logger& _paramsLogger;
    CallDispatcher& _clientDispatcher;
    SubscriptionRegistry& _subscriptions;
    quint32 _period;
    XdrRecord<kiv_sd_query_impl> _query;
    bool _running = false;
    quint32 _queryCounter = 1;
    quint32 _interfaceEvents = 0;
    QTimer _timer;
    ClientSessionInfo _session{false};
    bool _firstTick = true;
};

} // namespace kiv
