#pragma once

#include "rpc/BaseIpc.h"
#include "rpc/IpcLimits.h"
#include "rpc/LocalIpc.h"
#include "log/Logger.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"

#include <QHostAddress>
#include <QList>
#include <QObject>

class QLocalServer;
class QTcpServer;
class QTcpSocket;

namespace kiv {

// Told of every channel a server accepts and of every channel that closes.
class ServerIpcListener {
public:
    virtual ~ServerIpcListener() = default;
    // 0 accepts the channel, 1 refuses it (it is then closed and deleted).
    virtual int newConnection(BaseIpc* channel) = 0;
    virtual void connectionClosed(BaseIpc* channel) = 0;
};

// A listening server and the channels it accepted (its Qt children). The [IPC] limits, read when
// the server is built, bound every channel and the number of channels.
class ServerIpc : public QObject {
    Q_OBJECT

public:
    ServerIpc();
    ~ServerIpc() override;

    void setListener(ServerIpcListener* listener) { _listener = listener; }
    ServerIpcListener* getListener() const { return _listener; }
    const QList<BaseIpc*>& getChannels() const { return _channels; }
    const IpcLimits& getLimits() const { return _limits; }

    void registerChannel(SocketIpc* channel);
    // The channel is closed by its peer (or the network): the listener drops its endpoint and
    // the channel is deleted later.
    void unregisterChannel(BaseIpc* channel);

protected:
    // Reports every open channel as closed and deletes it.
    void closeAll();

    ServerIpcListener* _listener = nullptr;
    Logger& _logger;
    IpcLimits _limits;
    QList<BaseIpc*> _channels;
};

// Accepts the applications' TCP connections.
class ServerTcpIpc : public ServerIpc {
    Q_OBJECT

public:
    explicit ServerTcpIpc(const BaseSocketConfiguration& configuration);
    ~ServerTcpIpc() override;

    // Port 0 is the default port (KIV_IPC_PORT, else 2754).
    bool listen(const QHostAddress& address, quint16 port);
    quint16 serverPort() const;
    QHostAddress serverAddress() const;

public Q_SLOTS:
    void newClientSlot(QTcpSocket* socket);

private:
    QTcpServer* _server;
    const BaseSocketConfiguration& _configuration;
};

// Accepts the management connections on the local socket named by [Management] server_name;
// listens from construction on and throws when it cannot.
class ServerLocalIpc : public ServerIpc {
    Q_OBJECT

public:
    ServerLocalIpc();
    ~ServerLocalIpc() override;

    QString serverName() const;

public Q_SLOTS:
    void newClient();

private:
    QLocalServer* _server;
};

// One accepted TCP connection.
class EndPointTcpIpc : public TcpIpc {
    Q_OBJECT

public:
    EndPointTcpIpc(ServerIpc* owner, QTcpSocket* socket);
    ~EndPointTcpIpc() override;
    void remoteHostClosed() override;

private:
    ServerIpc* _owner;
};

// One accepted local-socket connection.
class EndpointLocalIpc : public LocalIpc {
    Q_OBJECT

public:
    EndpointLocalIpc(ServerIpc* owner, QLocalSocket* socket);
    ~EndpointLocalIpc() override;
    void remoteHostClosed() override;

private:
    ServerIpc* _owner;
};

} // namespace kiv
