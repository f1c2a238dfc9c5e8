/*
 * Brings the whole daemon up and down around one process-wide ServerState. ServerInit::run() loads
 * the configuration, creates both managers and the first stage of parts, then the enabled
 * services; after that it starts the protocols, the second stage of parts, the external process
 * runner and the client RPC server. Any failure after the configuration has loaded runs the
 * shutdown before reporting a fatal error. ServerShutdown::run() deletes whatever exists and nulls
 * its pointer, so it can follow a complete or a partial bring-up.
 */
#include "core/Server.h"

#include "core/ClientManager.h"
#include "core/ProcessRunner.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/ServerRpc.h"
#include "core/Service.h"
#include "driver/NetworkInterfaceNotifier.h"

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
    // Fetched once and kept in the server state for later calls.
    if (!state.logger)
        state.logger = &LoggerRepository::getLogger("server.services");
    return *state.logger;
}

void log(Logger::Severity severity, const QString& text)
{
    KIV_LOG(servicesLogger(), severity, text);
}

bool serviceEnabled(DynConf& conf, const QString& name, ServiceSwitch serviceSwitch)
{
    // AlwaysOn ignores the configuration; otherwise the [Services] key named after the service
    // decides, defaulting to true only for OnByDefault.
    return serviceSwitch == ServiceSwitch::AlwaysOn
           || conf.getBool(servicesSection, name, serviceSwitch == ServiceSwitch::OnByDefault);
}

void startParts(ServerFactory& factory, ServerStage stage)
{
    ServerState& state = serverState();
    // Both managers are dereferenced here, so parts can only be started after ServerInit has
    // created them.
    const ServerContext context{factory, *state.clientManager, *state.protocolManager};
    for (const ServerFactory::PartCreator& creator : factory.partCreators(stage)) {
        // A creator may return null to add no part.
        if (std::unique_ptr<ServerPart> part = creator(context))
            state.parts[stage].push_back(std::move(part));
    }
}

void deleteParts(ServerStage stage)
{
    ServerState& state = serverState();
    auto it = state.parts.find(stage);
    if (it == state.parts.end())
        return;
    // Parts are destroyed in the order they were created.
    for (std::unique_ptr<ServerPart>& part : it->second)
        part.reset();
    state.parts.erase(it);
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
        // uuid stays empty when no such interface exists.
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
    // If listening fails, the RPC object is deleted and the null result tells the caller to abort
    // start-up.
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
    // Nothing has been created yet, so a load failure needs no shutdown.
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
    // Instances are only created here; they are started once the services exist.
    state.protocolManager->startEnabledProtocols();

    state.clientManager = _factory.createClientManager();

    startParts(_factory, ServerStage::BeforeServices);

    for (const QString& name : _serviceNames) {
        const ServiceSwitch serviceSwitch = _factory.serviceSwitch(name);
        if (!serviceEnabled(conf, name, serviceSwitch))
            continue;
        if (serviceSwitch != ServiceSwitch::AlwaysOn)
            log(Logger::debug, QStringLiteral("Starting service ") + name);
        Service* service = _factory.createService(name, *state.clientManager, *state.protocolManager);
        // Stored even when null or failed, so the shutdown below deletes it.
        state.services[name] = service;
        if (service && !service->isFailed()) {
            log(Logger::success, QStringLiteral("Started service ") + name);
            continue;
        }
        runServerShutdown();
        fatalError("Cannot create one service: %s", name.toLocal8Bit().constData());
        return;
    }

    // A negative result from any protocol aborts start-up.
    if (state.protocolManager->startAll() < 0) {
        runServerShutdown();
        fatalError("Cannot start the protocols");
        return;
    }

    startParts(_factory, ServerStage::AfterProtocols);

    const QString command = conf.getString(QStringLiteral("ExtProcess"), QStringLiteral("command"), QString());
    // Created even when no command is set; start() with an empty command and a zero interval does
    // nothing.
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

    // Notification trackers are removed from every client session before anything else is deleted.
    for (ClientSessionInfo* session : ClientSessionInfo::getAll()) {
        if (session->hasData(QStringLiteral("NotifTracker"))) {
            log(Logger::debug,
                QStringLiteral("Deleting NotifTracker from ClientSessionInfo with id ") + QString::number(session->getId()));
            session->erase(QStringLiteral("NotifTracker"));
        }
    }

    deleteParts(ServerStage::BeforeServices);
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

    // Protocols are stopped only after every service is deleted, and the protocol manager itself
    // is deleted after the client manager.
    if (state.protocolManager)
        state.protocolManager->stopAll();
    stopNetworkInterfaceNotifier();

    deleteParts(ServerStage::AfterProtocols);
    delete state.clientManager;
    state.clientManager = nullptr;
    delete state.protocolManager;
    state.protocolManager = nullptr;

    DynConf::shutdown();
    // Delivers pending deleteLater() deletions now, before the caller carries on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void runServer(ServerFactory& factory, const QString& configFile)
{
    ServerInit init(factory, factory.serviceNames(), configFile);
    // Every registered service name is passed in; each one is still filtered by serviceEnabled()
    // during the bring-up.
    MainEventLoop::runInEventLoopThread(init);
}

void runServerShutdown()
{
    ServerShutdown shutdown;
    MainEventLoop::runInEventLoopThread(shutdown);
}

} // namespace kiv
