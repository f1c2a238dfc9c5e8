#pragma once

#include "runtime/KivInfraExport.h"
#include "rpc/SocketIpc.h"

#include <QLocalSocket>

namespace kiv {

// A channel over a local stream socket (the management channel).
class KIV_INFRA_EXPORT LocalIpc : public SocketIpc {
    Q_OBJECT

public:
    static constexpr const char* DefaultServerName = "kiv_server";

    explicit LocalIpc(const char* loggerName, QObject* parent = nullptr);
    ~LocalIpc() override;

    bool isExternal() const override { return false; }

    // The socket path: the runtime directory followed by [Management] server_name.
    static QString getServerName();
    // The same for a given name.
    static QString getServerName(const QString& serverName);

    using SocketIpc::errorSlot;

public Q_SLOTS:
    void errorSlot(QLocalSocket::LocalSocketError error);
};

} // namespace kiv
