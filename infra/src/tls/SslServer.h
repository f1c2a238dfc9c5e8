#pragma once

#include "runtime/KivInfraExport.h"
#include "rpc/TcpServer.h"

namespace kiv {

class BaseSslSocketConfiguration;
class Logger;

// A listening server whose accepted sockets are TLS server sockets with the configuration's
// settings and verifier.
class KIV_INFRA_EXPORT SslServer : public TcpServer {
    Q_OBJECT

public:
    SslServer(const BaseSslSocketConfiguration& configuration, const Logger& logger, QObject* parent = nullptr);
    ~SslServer() override;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    const BaseSslSocketConfiguration& _configuration;
    const Logger& _logger;
};

} // namespace kiv
