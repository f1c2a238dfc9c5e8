#include "core/Server.h"

#include "management/BrokerFinder.h"
#include "core/ClientManager.h"
#include "management/Eastbound.h"
#include "management/NMSFinder.h"
#include "driver/NetworkInterfaceNotifier.h"
#include "core/ProcessRunner.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/ServerRpc.h"
#include "core/Service.h"

#include "runtime/ClientSessionInfo.h"
#include "config/DynConf.h"
#include "runtime/FatalError.h"
#include "log/Logger.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QNetworkInterface>

namespace kiv {

namespace {

const QString servicesSection = QStringLiteral("Services");

Logger& servicesLogger()
{
    ServerState& state = serverState();
    if (!state.logger)
        state.logger = &LoggerRepository::getLogger("server.services");
    return *state.logger;
}

void log(Logger::Severity severity, const QString& text)
{
    KIV_LOG(servicesLogger(), severity, text);
}

bool serviceEnabled(DynConf& conf, const QString& name)
{
    return conf.getBool(servicesSection, name, name != QStringLiteral("TrafficRules"));
}

} // namespace

ServerState& serverState()
{
    static ServerState state;
    return state;
}

bool isServerRunning()
{
    const ServerState& state = serverState();
    return DynConf::initialized() && state.clientManager && state.protocolManager;
}

void setHostUuid()
{
    QString uuid;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (interface.isValid() && !(interface.flags() & QNetworkInterface::IsLoopBack)) {
            uuid = interface.hardwareAddress();
            break;
        }
    }
    DynConf::instance().setValue(QStringLiteral("Infra"), QStringLiteral("uuid"), QVariant(uuid), false);
}

ServerRpc* createClientRpcServer()
{
    ClientManager* clientManager = serverState().clientManager;
    if (!clientManager)
        return nullptr;
    auto* ipc = new ServerTcpIpc(SocketConfiguration::instance);
    auto* rpc = new ServerRpcCallDispatcherNB(ipc, clientManager->getClientDispatcher());
    if (!ipc->listen(TcpIpc::getDefaultAddress(QStringLiteral("KIV_IPC_LISTEN_ADDRESS")), 0)) {
        delete rpc;
        return nullptr;
    }
    return rpc;
}

ServerInit::ServerInit(ServerFactory& factory, const QStringList& serviceNames, const QString& configFile)
    : _factory(factory)
    , _serviceNames(serviceNames)
    , _configFile(configFile)
{
}

void ServerInit::run()
{
    ServerState& state = serverState();
    Logger& logger = servicesLogger();
    log(Logger::debug, QStringLiteral("ServiceManager creating DynConf instance"));
    if (DynConf::init(_configFile, logger) < 0) {
        fatalError("Couldn't load configuration file '%s'", _configFile.toLocal8Bit().constData());
        return;
    }
    DynConf& conf = DynConf::instance();

    LoggerRepository::setAllowedDirs(conf.getString(QStringLiteral("Loggers"), QStringLiteral("allowed_dirs"), QDir::tempPath()));
    LoggerRepository::configureLoggers();
    log(Logger::info, QStringLiteral("Configuration file '") + _configFile + QStringLiteral("' loaded"));

    setHostUuid();
    startNetworkInterfaceNotifier();

    state.protocolManager = _factory.createProtocolManager();
    state.protocolManager->startEnabledProtocols();

    state.clientManager = _factory.createClientManager();

    const bool management = conf.getBool(servicesSection, QStringLiteral("Management"), false);
    if (management) {
        state.eastbound = _factory.createEastbound(state.clientManager->getClientDispatcher(),
                                                   state.protocolManager->getProtocolDispatcher(),
                                                   state.protocolManager->getManagementRegistry());
        if (state.eastbound)
            log(Logger::success, QStringLiteral("Started Management service"));
    }

    for (const QString& name : _serviceNames) {
        if (name != QStringLiteral("Tech") && !serviceEnabled(conf, name))
            continue;
        if (name != QStringLiteral("Tech"))
            log(Logger::debug, QStringLiteral("Starting service ") + name);
        Service* service = _factory.createService(name, *state.clientManager, *state.protocolManager);
        state.services[name] = service;
        if (service && !service->isFailed()) {
            log(Logger::success, QStringLiteral("Started service ") + name);
            continue;
        }
        runServerShutdown();
        fatalError("Cannot create one service: %s", name.toLocal8Bit().constData());
        return;
    }

    if (state.protocolManager->startAll() < 0) {
        runServerShutdown();
        fatalError("Cannot start the protocols");
        return;
    }

    const bool serviceDiscovery = conf.getBool(servicesSection, QStringLiteral("ServiceDiscovery"), true);
    if (conf.getBool(QStringLiteral("Announcement"), QStringLiteral("enabled"), false) && serviceDiscovery && management) {
        log(Logger::debug, QStringLiteral("Starting announcement"));
        state.nmsFinder = _factory.createNmsFinder(state.clientManager->getClientDispatcher(),
                                                   state.clientManager->getSubscriptionRegistry());
    }
    if (state.nmsFinder)
        log(Logger::success, QStringLiteral("Started announcement"));
    else
        log(Logger::info, QStringLiteral("Not starting announcement"));

    const QString brokerDomain = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_domain"), QString());
    const QString brokerHost = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_host"), QString());
    const bool mqtt = conf.getBool(QStringLiteral("MQTT"), QStringLiteral("enabled"), false);
    if (serviceDiscovery && management && mqtt
        && (!isMultiClientMode() || (!brokerDomain.isEmpty() && brokerHost.isEmpty()))) {
        log(Logger::debug, QStringLiteral("Starting MQTT Broker discovery service"));
        state.brokerFinder = _factory.createBrokerFinder(state.clientManager->getClientDispatcher(),
                                                         state.protocolManager->getProtocolDispatcher(),
                                                         state.clientManager->getSubscriptionRegistry());
        if (state.brokerFinder)
            log(Logger::success, QStringLiteral("Started Broker discovery"));
    }
    if (!state.brokerFinder)
        log(Logger::info, QStringLiteral("Not starting MQTT broker discovery service"));

    const QString command = conf.getString(QStringLiteral("ExtProcess"), QStringLiteral("command"), QString());
    state.processRunner =
        new ProcessRunner(command, conf.getUInt32(QStringLiteral("ExtProcess"), QStringLiteral("interval"), 0));
    // A command comes from the configuration file: it runs only when nobody else can change it.
    if (command.isEmpty() || ProcessRunner::isTrustedConfigFile(_configFile))
        state.processRunner->start();

    state.clientRpcServer = _factory.createClientRpcServer();
    if (!state.clientRpcServer) {
        runServerShutdown();
        fatalError("Cannot start RPC server");
        return;
    }
}

void ServerShutdown::run()
{
    ServerState& state = serverState();

    for (ClientSessionInfo* session : ClientSessionInfo::getAll()) {
        if (session->hasData(QStringLiteral("NotifTracker"))) {
            log(Logger::debug,
                QStringLiteral("Deleting NotifTracker from ClientSessionInfo with id ") + QString::number(session->getId()));
            session->erase(QStringLiteral("NotifTracker"));
        }
    }

    delete state.eastbound;
    state.eastbound = nullptr;
    delete state.clientRpcServer;
    state.clientRpcServer = nullptr;
    delete state.processRunner;
    state.processRunner = nullptr;

    for (auto& entry : state.services) {
        log(Logger::debug, QStringLiteral("Deleting service ") + entry.first);
        delete entry.second;
        log(Logger::success, QStringLiteral("Stopped service ") + entry.first);
    }
    state.services.clear();

    if (state.protocolManager)
        state.protocolManager->stopAll();
    stopNetworkInterfaceNotifier();

    delete state.nmsFinder;
    state.nmsFinder = nullptr;
    delete state.brokerFinder;
    state.brokerFinder = nullptr;
    delete state.clientManager;
    state.clientManager = nullptr;
    delete state.protocolManager;
    state.protocolManager = nullptr;

    DynConf::shutdown();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void runServer(ServerFactory& factory, const QString& configFile)
{
    ServerInit init(factory, factory.serviceNames(), configFile);
    MainEventLoop::runInEventLoopThread(init);
}

void runServerShutdown()
{
    ServerShutdown shutdown;
    MainEventLoop::runInEventLoopThread(shutdown);
}

} // namespace kiv
