#include "KivClient.h"

#include "rpc/ClientTcpIpc.h"
#include "rpc/IpcLimits.h"
#include "InterfaceFactory.h"
#include "capi/KivUtil.h"
#include "log/Logger.h"
#include "NorthBoundRpc.h"
#include "rpc/Rpc.h"
#include "runtime/Runner.h"
#include "rpc/SocketConfiguration.h"
#include "StubCall.h"
#include "kiv/EventManagementInterface.h"
#include "kiv/HopscanInterface.h"
#include "kiv/LocationInterface.h"
#include "kiv/MetadataInterface.h"
#include "kiv/MonitoringInterface.h"
#include "kiv/NeighborInterface.h"
#include "kiv/RegistrationInterface.h"
#include "kiv/ServiceDiscoveryInterface.h"
#include "kiv/SessionInterface.h"
#include "kiv/TechInterface.h"
#include "kiv/ThresholdInterface.h"

#include <QElapsedTimer>
#include <QThread>

namespace kiv {

std::atomic<KivClient*> KivClient::_instance{nullptr};
std::atomic<bool> KivClient::_running{false};

namespace {

// How long a stop waits for calls on other threads to give their endpoint back.
constexpr int CallsDrainMs = 12000;

Logger& clientLogger() { return LoggerRepository::getLogger("client"); }

void logInfo(const QString& text) { KIV_LOG(clientLogger(), Logger::info, text); }

QString errorText(int code) { return QString::fromLatin1(kiv_get_strerror(code)); }

// Uninstalls the process-wide endpoint. Calls still waiting on other threads end at once with
// a lost connection, and the endpoint with its channel goes in the event-loop thread.
int stopTransport()
{
    QSharedPointer<BaseRpc> rpc = Rpc::get();
    const int rc = Rpc::shutdown();
    if (!rpc)
        return rc;
    rpc->BaseRpc::ipcError(KIV_ERR_CONNECTION_LOST, QString());
    QElapsedTimer clock;
    clock.start();
    while (stub::activeCalls() > 0 && clock.elapsed() < CallsDrainMs)
        QThread::msleep(2);
    callInEventLoopThread([&rpc] { rpc.reset(); });
    return rc;
}

} // namespace

int default_kiv_pre_init() { return 0; }
int default_kiv_post_exit() { return 0; }

KivClient::ShutdownCallback::~ShutdownCallback() = default;

KivClient::KivClient()
    : _tech(InterfaceFactoryImpl::instance.createTech()),
      _neighbor(InterfaceFactoryImpl::instance.createNeighbor()),
      _location(InterfaceFactoryImpl::instance.createLocation()),
      _session(InterfaceFactoryImpl::instance.createSession()),
      _monitoring(InterfaceFactoryImpl::instance.createMonitoring()),
      _hopscan(InterfaceFactoryImpl::instance.createHopscan()),
      _serviceDiscovery(InterfaceFactoryImpl::instance.createServiceDiscovery()),
      _registration(InterfaceFactoryImpl::instance.createRegistration()),
      _eventManagement(InterfaceFactoryImpl::instance.createEventManagment()),
      _eventHandling(*_eventManagement, *this),
      _metadata(InterfaceFactoryImpl::instance.createMetadata()),
      _threshold(InterfaceFactoryImpl::instance.createThreshold()),
      _clientSession(true)
{
}

KivClient::~KivClient()
{
    if (_running.load()) {
        log_error(QStringLiteral("KivClient deleted but not shutdown"));
        shutdown();
    }
}

int KivClient::init()
{
    if (_running.load()) {
        log_error(QStringLiteral("KivClient::init() called twice"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    logInfo(QStringLiteral("Creating RPC client..."));
    ClientTcpIpc* channel = new ClientTcpIpc(SocketConfiguration::instance);
    // The daemon's own frame limit, applied to what it sends us.
    channel->setMaxMessageSize(IpcLimits::configured().maxMessageSize);
    // Each calling thread reads its own answer: an uncontended call makes no thread switch.
    channel->setCallersRead(true);
    BaseRpc* rpc = new NorthBoundRpc(channel);
    // No events before the application subscribes (EventHandling).
    rpc->setUnsolicitedExpected(false);
    const int rc = Rpc::init(rpc, channel);
    if (rc < 0) {
        logInfo(QStringLiteral("RPC client creation failed: ") + errorText(rc));
        return rc;
    }
    logInfo(QStringLiteral("RPC client creation successful."));
    _instance.store(this);
    logInfo(QStringLiteral("Checking server version..."));
    const int check = check_server_version();
    if (check >= 0) {
        _running.store(true);
        return KIV_OK;
    }
    stopTransport();
    _instance.store(nullptr);
    return check;
}

int KivClient::check_server_version()
{
    kiv_version_t version;
    kiv_get_sdk_version(&version);
    return _tech->checkVersion(_clientSession, version);
}

void KivClient::shutdown()
{
    if (!_running.load()) {
        log_error(QStringLiteral("KivClient::shutdown() called twice"));
        return;
    }
    _running.store(false);
    // Everything queued in the event-loop thread before now (deliveries, sends) has run after this.
    callInEventLoopThread([] {});
    _eventHandling.disableEvents();

    // Taken out under the mutex and run without it: a callback may take locks of its own that
    // are held while callbacks are registered.
    std::vector<std::unique_ptr<ShutdownCallback>> callbacks;
    {
        QMutexLocker lock(&_mutex);
        callbacks.swap(_shutdownCallbacks);
    }
    for (const auto& c : callbacks)
        (*c)(*this);
    callbacks.clear();

    logInfo(QStringLiteral("Shutting down RPC client..."));
    const int rc = stopTransport();
    if (rc < 0)
        log_error(QStringLiteral("RPC client shutdown error (") + errorText(rc) + QStringLiteral(")."));
    else
        logInfo(QStringLiteral("RPC client is down."));
    _instance.store(nullptr);
    logInfo(QStringLiteral("KIV client down."));
}

void KivClient::setRegServiceTypesFilter(const kiv_string_list_t& list)
{
    QMutexLocker lock(&_mutex);
    _regServiceTypes.clear();
    for (size_t i = 0; i < list.num_strings; ++i)
        if (list.strings[i])
            _regServiceTypes.insert(QString::fromUtf8(reinterpret_cast<const char*>(list.strings[i])));
}

bool KivClient::isRegServiceTypeHandled(const QString& type)
{
    QMutexLocker lock(&_mutex);
    return _regServiceTypes.contains(type);
}

bool KivClient::isRegServiceTypesFilterSet()
{
    QMutexLocker lock(&_mutex);
    return !_regServiceTypes.isEmpty();
}

bool KivClient::checkEventSubscription(kiv_event event, const char* functionName)
{
    if (_eventHandling.isEventSubscribed(event))
        return true;
    log_error(QString::fromLatin1(strevent(event)) + QStringLiteral(" should be subscribed to before calling ") +
              QString::fromLatin1(functionName) + QStringLiteral(" in order to avoid missing event notifications"));
    return false;
}

} // namespace kiv
