/*
 * Publishes management notifications to MQTT. The dispatcher routes notifications to
 * onNotification through the functions registered in the constructor. Each notification is wrapped
 * in an MqttNotif whose sender is the client id, and published on a topic built from the client
 * id, the application name, the module and the notification name.
 */
#include "management/MqttNotifications.h"

#include "management/MQTTClient.h"
#include "management/MqttData.h"

#include "core/ClientAttributes.h"

#include "kiv/ServiceRegistration.h"
#include "log/Logger.h"

namespace kiv {

QString getAppName(const ClientSessionInfo& session)
{
    const auto* attributes = session.getData<ClientAttributes>(ClientAttributes::clientDataKey);
    if (!attributes) {
        log_error(QStringLiteral("kiv::getAppName") + QStringLiteral(": could not get app name from ClientSessionInfo"));
        return QString();
    }
    // The record name is read as a UTF-8 C string.
    return QString::fromUtf8(reinterpret_cast<const char*>(attributes->getRecord().name));
}

QString escapeTopicLevel(const QString& text)
{
    QString level;
    level.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        // Escaping '%' too keeps the result reversible: a literal "%2F" becomes "%252F", so it
        // cannot be confused with an escaped '/'. For example, "a/b+" becomes "a%2Fb%2B".
        case '%':
            level += QLatin1String("%25");
            break;
        case '/':
            level += QLatin1String("%2F");
            break;
        case '+':
            level += QLatin1String("%2B");
            break;
        case '#':
            level += QLatin1String("%23");
            break;
        default:
            level += c;
        }
    }
    return level;
}

MqttNotifications::MqttNotifications(CallDispatcher& dispatcher, MQTTClient& client)
    : _functions(dispatcher), _client(client)
{
    // Registration passes this object, so the functions holder must not outlive it.
    contract::registerMqttNotificationsProtocolFunctions(_functions, this);
}

QString MqttNotifications::topicOf(const ClientSessionInfo& session, const NotifMsg& message) const
{
    return QStringLiteral("kiv/notifications/") + QString::fromLatin1(_client.clientId()) + QLatin1Char('/')
           + escapeTopicLevel(getAppName(session)) + QLatin1Char('/') + message.moduleName + QLatin1Char('/')
           + message.notificationName;
}

int MqttNotifications::onNotification(ClientSessionInfo& session, const NotifMsg& message)
{
    MqttNotif notification(_client.clientId(), 0, message.payload);
    _client.publish(topicOf(session, message), notification.toBytes(), 0, false);
    // KIV_OK is returned whatever the publish does.
    return KIV_OK;
}

} // namespace kiv
