#pragma once

#include "rpc/ClientIpc.h"
#include "runtime/KivInfraExport.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"

namespace kiv {

// The client end of the TCP channel (applications to the daemon).
class KIV_INFRA_EXPORT ClientTcpIpc : public ClientIpc<TcpIpc> {
    Q_OBJECT

public:
    explicit ClientTcpIpc(const BaseSocketConfiguration& configuration);
    ~ClientTcpIpc() override;

    void connect(const QHostAddress& address, int port);
    // Before connecting; on the plain configuration only.
    void setCallersRead(bool on);
    // A refused connection is reported as such, and any failed attempt ends a waitReady at once.
    void errorHandler(QAbstractSocket::SocketError error) override;

public Q_SLOTS:
    void connectedSlot();

private:
    const BaseSocketConfiguration* _configuration;
};

} // namespace kiv
