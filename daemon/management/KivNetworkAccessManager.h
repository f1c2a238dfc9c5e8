#pragma once

#include "management/KivNetworkReply.h"

#include <QObject>

#include <memory>

namespace kiv {

class BaseSslSocketConfiguration;
class Logger;
class ServerPart;
struct ServerContext;

// The process-wide entry through which the management plane makes its requests to stations:
// one reply, on its own TLS connection, per request. A plain QObject: Qt's network access
// manager would bring its bearer plugins' threads and bus connections for nothing used here.
class KivNetworkAccessManager : public QObject {
    Q_OBJECT

public:
    // Made on first use, without a parent.
    static KivNetworkAccessManager* instance();
    // Deletes the manager in the event-loop thread; the next instance() makes a new one.
    static void destroyInstance();

    // The reply of a body-less request; the caller owns it.
    std::unique_ptr<KivNetworkReply> head(const QNetworkRequest& request, const BaseSslSocketConfiguration& configuration,
                                          Logger& logger, int timeoutMs = KivNetworkReply::defaultTimeoutMs);
    std::unique_ptr<KivNetworkReply> post(const QNetworkRequest& request, const QByteArray& body,
                                          const BaseSslSocketConfiguration& configuration, Logger& logger,
                                          int timeoutMs = KivNetworkReply::defaultTimeoutMs);

private:
    KivNetworkAccessManager() = default;
    std::unique_ptr<KivNetworkReply> start(const QByteArray& method, const QNetworkRequest& request,
                                           const QByteArray& body, const BaseSslSocketConfiguration& configuration,
                                           Logger& logger, int timeoutMs);

    static KivNetworkAccessManager* _instance;
};

// The server part that ends the process-wide manager when the server goes: the management
// room registers it after its other parts, so that it goes last of them.
std::unique_ptr<ServerPart> startNetworkAccess(const ServerContext& server);

} // namespace kiv
