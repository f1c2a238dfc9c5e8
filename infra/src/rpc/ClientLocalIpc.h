#pragma once

#include "rpc/ClientIpc.h"
#include "runtime/KivInfraExport.h"
#include "rpc/LocalIpc.h"

namespace kiv {

// The client end of the local channel (management tools).
class KIV_INFRA_EXPORT ClientLocalIpc : public ClientIpc<LocalIpc> {
    Q_OBJECT

public:
    // serverName: the socket path, as LocalIpc::getServerName gives it.
    explicit ClientLocalIpc(const QString& serverName);
    ~ClientLocalIpc() override;

    void connect();
    const QString& getServerName() const { return _serverName; }

public Q_SLOTS:
    void connectedSlot();
    void readChannelFinishedSlot();

private:
    QString _serverName;
};

} // namespace kiv
