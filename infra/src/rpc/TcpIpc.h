#pragma once

#include "runtime/KivInfraExport.h"
#include "rpc/SocketIpc.h"

#include <QHostAddress>

namespace kiv {

// A channel over a TCP connection (the client channel).
class KIV_INFRA_EXPORT TcpIpc : public SocketIpc {
    Q_OBJECT

public:
    static constexpr int DefaultPort = 2754;

    explicit TcpIpc(const char* loggerName, QObject* parent = nullptr);
    ~TcpIpc() override;

    bool isExternal() const override { return true; }
    QHostAddress getPeerAddress() const;

    // KIV_IPC_PORT when it holds a port number, else 2754; both ends read it, so one value moves
    // them together.
    static int getDefaultPort();
    // The loopback address; the variable named is not read.
    static QHostAddress getDefaultAddress(const QString& variableName);
    // "address ::1, port 2754": where a connection failure happened.
    static QString describe(const QHostAddress& address, int port);
};

} // namespace kiv
