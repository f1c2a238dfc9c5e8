/*
 * Holds the single client endpoint in a shared pointer and connects it over TCP or a local socket.
 * Both init overloads hand a connect step to one retry loop. The loop takes ownership of the
 * endpoint, repeats the step up to the attempt count read from the environment, and pauses only
 * while the daemon is absent. On a final failure it drops the endpoint, and with it the channel,
 * and nulls the caller's pointers; get() and shutdown() read and clear the same pointer.
 */
#include "rpc/Rpc.h"

#include "rpc/BaseRpc.h"
#include "rpc/ClientLocalIpc.h"
#include "rpc/ClientTcpIpc.h"
#include "rpc/LocalIpc.h"
#include "rpc/TcpIpc.h"
#include "kiv.h"
#include "log/Logger.h"

#include <QThread>

namespace kiv {

QSharedPointer<BaseRpc> Rpc::_instance;

namespace {

constexpr int ReadyWaitMs = 500;
constexpr int RetryPauseMs = 200;

} // namespace

int Rpc::getConnectionAttempts()
{
    // If the variable is unset the text is "10". If it is set to "abc", "0" or an empty string,
    // the parse fails or gives less than 1, so the error is logged and 10 is used.
    const QByteArray value = qEnvironmentVariableIsSet(ConnTriesVariable) ? qgetenv(ConnTriesVariable) : QByteArray("10");
    bool ok = false;
    const int attempts = value.trimmed().toInt(&ok, 10);
    if (!ok || attempts < 1) {
        log_error(QStringLiteral("Invalid value in environment variable %1 using the default: %2")
                      .arg(QLatin1String(ConnTriesVariable))
                      .arg(DefaultConnectionAttempts));
        return DefaultConnectionAttempts;
    }
    return attempts;
}

template <class Channel, class Attempt>
int Rpc::connectWithRetries(BaseRpc*& rpc, Channel*& channel, Attempt attempt, const QString& where)
{
    // A second init is refused before the endpoint is taken, so the caller keeps both objects.
    if (_instance) {
        log_error(QStringLiteral("RPC client already initialized"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    _instance = QSharedPointer<BaseRpc>(rpc);
    const int attempts = getConnectionAttempts();
    int left = attempts;
    auto giveUp = [&](int result) {
        // The endpoint owns the channel: both go.
        _instance.reset();
        rpc = nullptr;
        channel = nullptr;
        return result;
    };
    for (;;) {
        attempt();
        channel->waitReady(ReadyWaitMs);
        AbstractSocket* socket = channel->getSocket();
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            _instance->ipcConnected();
            return KIV_OK;
        }
        // The count drops before the error is looked at: with 1 attempt the loop runs once and
        // goes straight to the final report.
        if (--left <= 0)
            break;
        const int error = _instance->getIpcError();
        if (error == KIV_ERR_PERMISSION_DENIED) {
            log_error(QStringLiteral("Could not open IPC channel due to permission denied. IPC error %1").arg(error));
            return giveUp(error);
        }
        if (error == KIV_ERR_KIV_UNAVAILABLE) {
            log_error(QStringLiteral("The daemon was not here, re-try later"));
            channel->abort();
            QThread::msleep(RetryPauseMs);
            continue;
        }
        if (error == KIV_ERR_CONNECTION_LOST) {
            log_error(QStringLiteral("The daemon refused the connection"));
            return giveUp(error);
        }
        if (error < 0) {
            log_error(QStringLiteral("Unexpected IPC error: ") + QString::fromUtf8(kiv_get_strerror(error)));
            return giveUp(error);
        }
        // Still connecting after the wait: the next attempt finds it so and leaves it.
    }
    const int error = _instance->getIpcError();
    // A non-negative error after the last try is reported as KIV_ERR_KIV_UNAVAILABLE.
    const int result = error < 0 ? error : KIV_ERR_KIV_UNAVAILABLE;
    log_error(QStringLiteral("Cannot contact the KIV daemon after %1 tries. IPC error %2 (%3)")
                  .arg(attempts)
                  .arg(result)
                  .arg(where));
    return giveUp(result);
}

int Rpc::init(BaseRpc*& rpc, ClientTcpIpc*& channel)
{
    // The lambda holds the pointer's value, not the reference that giveUp clears.
    ClientTcpIpc* tcp = channel;
    const QHostAddress address = TcpIpc::getDefaultAddress(QString::fromLatin1(RemoteAddressVariable));
    const int port = TcpIpc::getDefaultPort();
    return connectWithRetries(rpc, channel, [tcp, address, port] { tcp->connect(address, port); },
                              TcpIpc::describe(address, port));
}

int Rpc::init(BaseRpc*& rpc, ClientLocalIpc*& channel)
{
    ClientLocalIpc* local = channel;
    return connectWithRetries(rpc, channel, [local] { local->connect(); },
                              QStringLiteral("local socket ") + LocalIpc::getServerName());
}

QSharedPointer<BaseRpc> Rpc::get() { return _instance; }

int Rpc::shutdown()
{
    // Releases this holder's reference; the endpoint goes once no caller of get() still holds one.
    _instance.reset();
    return KIV_OK;
}

} // namespace kiv
