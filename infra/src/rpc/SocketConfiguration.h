#pragma once

#include "runtime/KivInfraExport.h"

#include <QHostAddress>
#include <QString>

class QNetworkRequest;
class QObject;
class QTcpServer;
class QTcpSocket;

namespace kiv {

class Logger;

// How TCP channels and their server make, connect and wire their sockets; the TLS family of
// configurations implements the same interface.
class KIV_INFRA_EXPORT BaseSocketConfiguration {
public:
    BaseSocketConfiguration() = default;
    BaseSocketConfiguration(const BaseSocketConfiguration&) = default;
    BaseSocketConfiguration& operator=(const BaseSocketConfiguration&) = default;
    virtual ~BaseSocketConfiguration();

    virtual bool isValid() const = 0;
    virtual void setSslConfiguration(QNetworkRequest& request) const = 0;
    // A socket made in the event-loop thread, its signals wired to the parent's slots.
    virtual QTcpSocket* createClientSocket(const QObject* parent, const Logger& logger) const = 0;
    virtual void connect(QTcpSocket& socket, const QString& host, int port) const = 0;
    virtual void connect(QTcpSocket& socket, const QHostAddress& address, int port) const = 0;
    virtual QTcpServer* createServer(const Logger& logger) const = 0;
    virtual void wireServerEndPoint(QObject* endpoint, QTcpSocket* socket) const = 0;

    // readyRead, error and bytesWritten to the receiver's readyReadSlot, errorSlot and
    // bytesWrittenSlot.
    static void wireSocket(QTcpSocket* socket, const QObject* receiver);
    // A new TLS configuration with the default identity; the caller owns it.
    static BaseSocketConfiguration* create();
};

// Plain TCP.
class KIV_INFRA_EXPORT SocketConfiguration : public BaseSocketConfiguration {
public:
    static const SocketConfiguration instance;

    SocketConfiguration() = default;
    SocketConfiguration(const SocketConfiguration&) = default;
    SocketConfiguration& operator=(const SocketConfiguration&) = default;
    ~SocketConfiguration() override;

    bool isValid() const override;
    void setSslConfiguration(QNetworkRequest& request) const override;
    QTcpSocket* createClientSocket(const QObject* parent, const Logger& logger) const override;
    void connect(QTcpSocket& socket, const QString& host, int port) const override;
    void connect(QTcpSocket& socket, const QHostAddress& address, int port) const override;
    // Unbuffered: the socket leaves received bytes to whoever reads its descriptor.
    void connectUnbuffered(QTcpSocket& socket, const QHostAddress& address, int port) const;
    QTcpServer* createServer(const Logger& logger) const override;
    void wireServerEndPoint(QObject* endpoint, QTcpSocket* socket) const override;

private:
    void connect(QTcpSocket& socket, const QString& host, int port, bool unbuffered) const;
};

// Keeps the socket library started while it lives, unless released.
class KIV_INFRA_EXPORT SocketLibHolder {
public:
    SocketLibHolder();
    SocketLibHolder(const SocketLibHolder&) = default;
    SocketLibHolder& operator=(const SocketLibHolder&) = default;
    ~SocketLibHolder();
    void release() { _held = false; }

private:
    bool _held;
};

} // namespace kiv
