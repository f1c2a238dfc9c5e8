/*
 * Runs a DNS-SD search as a client of the service-discovery service, through the dispatcher and
 * under the finder's own session, and receives the results as subscribed events. The constructor
 * fills the query and then launches it either at once or after a random delay. Each timer tick
 * starts the search again, and the first tick also switches the timer to the configured period.
 * Interface up and down events start the search again too, up to a limit per period that each tick
 * resets. Each launch cancels the running query and takes a new handle, so results carrying an
 * older handle are dropped.
 */
#include "management/SDFinder.h"

#include "management/NMSSessionTimer.h"

#include "core/CallDispatcher.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "platform/OsInfo.h"

namespace kiv {

namespace {

// The same code is used to subscribe in the constructor and to unsubscribe in the destructor, so
// both must name it.
constexpr uint32_t resultEvent = KIV_EVENT_SD_QUERY_NEW_RESULT;

} // namespace

SDFinder::SDFinder(const QString& serviceType, const QString& domain, quint32 period, quint32 maxStartDelay,
                   CallDispatcher& clientDispatcher, SubscriptionRegistry& subscriptions)
    : _logger(LoggerRepository::getLogger("server.services.announcement"))
    , _paramsLogger(LoggerRepository::getLogger("server.ipc.params"))
    , _clientDispatcher(clientDispatcher)
    , _subscriptions(subscriptions)
    , _period(period)
{
    connectNetworkInterfaceChanged(this,
                                   SLOT(networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType, QString)));
    connect(&_timer, &QTimer::timeout, this, &SDFinder::onTimeout);
    // The subscription is keyed to this finder's session id and is made before any launch,
    // including the one that onTimeout below may start inside the constructor.
    _subscriptions.subscribe<kiv_sd_event>(resultEvent, this, _session.getId());
    resetQuery(serviceType, domain);
    // Example: a maxStartDelay of 30 draws a delay from 0 to 29 seconds, which is scaled by 1000
    // for the timer. A drawn 0, like a maxStartDelay of 0, runs onTimeout at once instead.
    const quint32 delay = maxStartDelay > 0 ? randomUInt32() % maxStartDelay : 0;
    if (delay != 0)
        _timer.start(NMSSessionTimer::intervalOf(delay, 1000));
    else
        onTimeout();
}

SDFinder::~SDFinder()
{
    // The subscription is withdrawn first. A running query is then cancelled, which only calls the
    // dispatcher if the service still exists.
    _subscriptions.unsubscribe<kiv_sd_event>(resultEvent, this);
    if (_running)
        cancelQuery();
}

void SDFinder::resetQuery(const QString& serviceType, const QString& domain)
{
    // Frees what the previous fill allocated before refilling. The handle is left alone here and
    // is set by launchQuery.
    releaseXdrRecord(_query.value);
    _query.value.attr.netif = uint64_t(-1);
    _query.value.attr.type = KIV_SD_BACKEND_TYPE_DNS_SD;
    _query.value.attr.backend = 0;
    _query.value.service_type = cppstrduputf8(serviceType, false);
    // An empty domain leaves domain_search null rather than pointing to an empty string.
    _query.value.domain_search = domain.isEmpty() ? nullptr : cppstrduputf8(domain, false);
}

void SDFinder::cancelQuery()
{
    // Nothing to cancel once the service has gone (the finders outlive the services at shutdown).
    if (_clientDispatcher.findFunction(fid::ServiceDiscoveryCancel))
        _clientDispatcher.call<uint32_t>(_session, fid::ServiceDiscoveryCancel, _query.value.handle);
    // Cleared even when the service has gone and no cancel call was made, so the destructor does
    // not try again.
    _running = false;
}

void SDFinder::launchQuery()
{
    // The old query is cancelled under its old handle before the handle changes.
    if (_running)
        cancelQuery();
    // Handle 0 is never used, and a wrapped counter must not give the same handle twice in a row.
    if (++_queryCounter == 0)
        _queryCounter = 1;
    _query.value.handle = _queryCounter;
    const int result = _clientDispatcher.call<kiv_sd_query_impl>(_session, fid::ServiceDiscoveryExecute, _query.value);
    if (result < 0) {
        log_error(QStringLiteral("Failed to launch service discovery, execute query failed with ")
                  + QLatin1String(kiv_get_strerror(result)));
        // A failed launch leaves the finder not running, but the handle has already moved on, so
        // late events for the previous query are still dropped.
        _running = false;
        return;
    }
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Started a new SD query"));
    _running = true;
}

void SDFinder::onTimeout()
{
    // Starts a new period for the interface-event limit in networkInterfaceChangedSlot.
    _interfaceEvents = 0;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Starting new discovery query"));
    launchQuery();
    // Only the first tick, whether it came after the start delay or from the constructor's direct
    // call, reschedules the timer. Later ticks keep the period's interval.
    if (!_firstTick)
        return;
    _firstTick = false;
    // The period is scaled by this factor. At the default of 60000, a period of 5 asks for 300000
    // ms.
    const quint32 factor =
        DynConf::instance().getUInt32(QStringLiteral("Management"), QStringLiteral("__time_factor_ONLY_FOR_FTs"), 60000);
    // Held to what a timer can count: a wrapped or negative interval would never fire.
    _timer.start(NMSSessionTimer::intervalOf(_period, factor));
}

void SDFinder::networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType ev, const QString&)
{
    // Only the up and down bits count. Any other interface change is ignored and does not use up
    // the limit.
    if ((int(ev) & (NetworkInterfaceNotifier::IF_UP | NetworkInterfaceNotifier::IF_DOWN)) == 0)
        return;
    // Trace with a limit of 50: events 1 to 49 each launch a query, the 50th only logs, and the
    // 51st raises the counter to 51 silently. From then on every event returns here until the next
    // tick resets the counter.
    if (_interfaceEvents > interfaceEventLimit)
        return;
    ++_interfaceEvents;
    if (_interfaceEvents < interfaceEventLimit) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("networkInterfaceChanged: launching new SD query"));
        launchQuery();
    } else if (_interfaceEvents == interfaceEventLimit) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("networkInterfaceChanged: the limit of ") + QString::number(interfaceEventLimit)
                    + QStringLiteral(" events per period has been reached, refraining from launching further SD "
                                     "queries this period"));
    }
}

int SDFinder::onEvent(uint32_t, const kiv_sd_event& event)
{
    // Each launch takes a new handle, so a result from a query that was cancelled or replaced
    // fails this test.
    if (event.handle != _query.value.handle) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Received result for a query which has already been canceled, discarding"));
        return KIV_OK;
    }
    KIV_LOG(_paramsLogger, Logger::debug, QStringLiteral("SDFinder SD result: ") + xdrToString(event));
    // A result list is passed on. KIV_ERR_NO_MORE_RESOURCE ends the query without a cancel call,
    // and any other error cancels it.
    if (event.error == KIV_OK)
        processResults(event.result);
    else if (event.error == KIV_ERR_NO_MORE_RESOURCE)
        _running = false;
    else
        cancelQuery();
    return KIV_OK;
}

} // namespace kiv
