#pragma once

#include "core/ServerPart.h"

#include "runtime/MainEventLoop.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

namespace kiv {

class ClientManager;
class Logger;
class ProcessRunner;
class ProtocolManager;
class ServerFactory;
class ServerRpc;
class Service;

// The parts of the running server; all owned here and deleted by the tear-down.
struct ServerState {
    ClientManager* clientManager = nullptr;
    ProtocolManager* protocolManager = nullptr;
    // The rooms' parts, by the stage that started them.
    std::map<ServerStage, std::vector<std::unique_ptr<ServerPart>>> parts;
    ServerRpc* clientRpcServer = nullptr;
    Logger* logger = nullptr;
    ProcessRunner* processRunner = nullptr;
    std::map<QString, Service*> services;
};

ServerState& serverState();

// Brings the server up on the event-loop thread, in its fixed order.
class ServerInit : public MainEventLoop::Runnable {
public:
    ServerInit(ServerFactory& factory, const QStringList& serviceNames, const QString& configFile);
    void run() override;

private:
    ServerFactory& _factory;
    QStringList _serviceNames;
    QString _configFile;
};

// Tears the server down on the event-loop thread, in the reverse order; acts only on what
// exists, so it also cleans up after a bring-up that failed half-way.
class ServerShutdown : public MainEventLoop::Runnable {
public:
    void run() override;
};

void runServer(ServerFactory& factory, const QString& configFile);
void runServerShutdown();
bool isServerRunning();
// [Infra] uuid: the hardware address of the first valid interface that is not a loopback one.
void setHostUuid();
// The applications' RPC server on the loopback address; null when it cannot listen.
ServerRpc* createClientRpcServer();

} // namespace kiv
