#pragma once

#include "runtime/KivInfraExport.h"

#include <QSharedPointer>

namespace kiv {

class BaseRpc;
class ClientLocalIpc;
class ClientTcpIpc;

// The one RPC endpoint of a client process and its connection to the daemon, retried while the
// daemon is not there yet.
class KIV_INFRA_EXPORT Rpc {
public:
    static constexpr const char* ConnTriesVariable = "KIV_IPC_CONN_TRIES";
    static constexpr const char* RemoteAddressVariable = "KIV_IPC_REMOTE_ADDRESS";
    static constexpr int DefaultConnectionAttempts = 10;

    // Take the endpoint (whose channel is the one given) and connect. On failure both objects
    // are gone and the result is negative.
    static int init(BaseRpc*& rpc, ClientTcpIpc*& channel);
    static int init(BaseRpc*& rpc, ClientLocalIpc*& channel);
    static QSharedPointer<BaseRpc> get();
    static int shutdown();

private:
    template <class Channel, class Attempt>
    static int connectWithRetries(BaseRpc*& rpc, Channel*& channel, Attempt attempt, const QString& where);
    static int getConnectionAttempts();

    static QSharedPointer<BaseRpc> _instance;
};

} // namespace kiv
