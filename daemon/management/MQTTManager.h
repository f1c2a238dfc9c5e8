#pragma once

// The MQTT side of the management endpoint: reads [MQTT], makes the one MQTT client, takes the
// broker from the configuration or from discovery (0x0803), the broker's user name and password
// from the password file or from a client (0x0901), connects, and connects again with back-off
// while MQTT is enabled. Its companions execute the stations' requests and publish the
// management notifications.

#include "core/BasicCppFunctionsHolder.h"
#include "core/FunctionFactory.h"
#include "core/FunctionsImplementation.h"

#include "kiv.h"
#include "log/Logger.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace kiv {

class AuthorizationManager;
class CallDispatcher;
class ClientSessionInfo;
class ManagementRegistry;
class MosquittoClient;
class MQTTMgmtCallback;
class MqttNotifications;

class MQTTManager : public QObject, public FunctionsImplementation {
    Q_OBJECT

public:
    // The back-off of connecting again: from the first delay, doubled up to the last.
    static constexpr int firstRetryMs = 1000;
    static constexpr int lastRetryMs = 60000;

    MQTTManager(CallDispatcher& dispatcher, ManagementRegistry& registry, const AuthorizationManager& authorization);
    // The texts, the callback, the notification publisher, the functions and last the client,
    // which withdraws the presence.
    ~MQTTManager() override;
    MQTTManager(const MQTTManager&) = delete;
    MQTTManager& operator=(const MQTTManager&) = delete;

    QString name() const override { return QStringLiteral("MQTTManager"); }

    // 0x0803: a broker that discovery found; -1 for a result that names no host.
    int onBrokerFound(ClientSessionInfo& session, const kiv_sd_query_result& result);
    // 0x0901: a client's user name, password, CA and domain; -3 while connected.
    int onCredentials(ClientSessionInfo& session, const kiv_credentials& credentials);

    // The user name and password of the password file's text: exactly one line
    // "username:password" (the password is everything after the first colon); false with the
    // line that says why.
    static bool parsePasswordText(const QString& path, const QByteArray& text, QString& username, QString& password);

    MosquittoClient& client() { return *_client; }
    MQTTMgmtCallback& callback() { return *_callback; }
    MqttNotifications& notifications() { return *_notifications; }
    const QString& username() const { return _username; }
    const QString& password() const { return _password; }
    int nextRetryMs() const { return _retryMs; }

private Q_SLOTS:
    void onConnected();
    void onConnectionEnded();
    void connectBroker();

private:
    void setupBrokerSource();
    void readPasswordFile();
    void logConfiguration();

    std::unique_ptr<MosquittoClient> _client;
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;
    Logger& _logger;
    std::unique_ptr<MqttNotifications> _notifications;
    std::unique_ptr<MQTTMgmtCallback> _callback;
    bool _enabled = false;
    QString _brokerHost;
    QString _brokerDomain;
    quint16 _brokerPort = 1883;
    QString _brokerCa;
    QString _passwordFile;
    QString _username;
    QString _password;
    quint32 _keepAlive = 60;
    QTimer _retryTimer;
    int _retryMs = firstRetryMs;
};

} // namespace kiv
