#pragma once

// Executes the management requests stations publish on the endpoint's request topic, each in
// the station session of its sender, and publishes the replies.

#include "management/NMSSessionManager.h"

#include "log/Logger.h"

#include <QByteArray>
#include <QObject>

#include <memory>

namespace kiv {

class AuthorizationManager;
class ManagementRegistry;
class MQTTClient;

// What receives the messages of the client's subscriptions.
class MQTTCallback : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

public Q_SLOTS:
    virtual void onMessage(const QByteArray& payload) = 0;
};

class MQTTMgmtCallback : public MQTTCallback {
    Q_OBJECT

public:
    // The prefix of every reply topic: the default one and any a request names.
    static const QString replyTopicPrefix;

    // Requests are authorized against the authorization file under [MQTT] role (default "mqtt").
    MQTTMgmtCallback(ManagementRegistry& registry, MQTTClient& client, const AuthorizationManager& authorization);
    ~MQTTMgmtCallback() override;

    void onMessage(const QByteArray& payload) override;

    NMSSessionManager& stationSessions() { return *_sessions; }
    const QString& role() const { return _role; }

private:
    ManagementRegistry& _registry;
    MQTTClient& _client;
    Logger& _logger;
    std::unique_ptr<NMSSessionManager> _sessions;
    const AuthorizationManager& _authorization;
    QString _role;
};

} // namespace kiv
