#pragma once

// Publishes every management notification through the broker, on a topic that names the
// endpoint, the application the notification is about, its module and its name.

#include "core/BasicCppFunctionsHolder.h"
#include "core/FunctionFactory.h"
#include "core/FunctionsImplementation.h"
#include "core/NotifMsg.h"

#include <QString>

namespace kiv {

class CallDispatcher;
class ClientSessionInfo;
class MQTTClient;

// The application name the client gave in its client attributes; empty, with a line, for a
// session without them.
QString getAppName(const ClientSessionInfo& session);

// One topic level made of any text: "%", "/", "+" and "#" as %25, %2F, %2B and %23, so that a
// name chosen by a client cannot add levels or wildcards.
QString escapeTopicLevel(const QString& text);

class MqttNotifications : public FunctionsImplementation {
public:
    // Registers 0x0801 on the dispatcher, also while MQTT is disabled.
    MqttNotifications(CallDispatcher& dispatcher, MQTTClient& client);
    MqttNotifications(const MqttNotifications&) = delete;
    MqttNotifications& operator=(const MqttNotifications&) = delete;

    QString name() const override { return QStringLiteral("MqttNotifications"); }

    // Publishes the notification with QoS 0, not retained; the client drops it while not
    // connected. The message's target is not looked at.
    int onNotification(ClientSessionInfo& session, const NotifMsg& message);

    // "kiv/notifications/<client id>/<application>/<module>/<notification>"
    QString topicOf(const ClientSessionInfo& session, const NotifMsg& message) const;

private:
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;
    MQTTClient& _client;
};

} // namespace kiv
