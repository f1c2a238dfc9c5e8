#pragma once

#include "runtime/KivInfraExport.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace kiv {

// Announces each accepted connection as a connected, unbuffered QTcpSocket parented to the server.
class KIV_INFRA_EXPORT TcpServer : public QTcpServer {
    Q_OBJECT

public:
    explicit TcpServer(QObject* parent = nullptr);
    ~TcpServer() override;

Q_SIGNALS:
    void newClient(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;
};

} // namespace kiv
