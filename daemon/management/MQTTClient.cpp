/*
 * Holds the parts of the MQTT session that do not depend on a library: the client id, the two
 * topics made from it, and what happens when connecting and when leaving. The transport calls are
 * pure virtual and left to a subclass. The protected onConnected() and leave() are for that
 * subclass to call: the first publishes the retained presence and then subscribes, and the second
 * clears the presence and then disconnects.
 */
#include "management/MQTTClient.h"

#include "management/KivPresence.h"
#include "management/MqttData.h"

#include "log/Logger.h"
#include "yang/YangXml.h"

#include <QUuid>

#include <exception>

namespace kiv {

QByteArray MQTTClient::newClientId()
{
    // The UUID is in its braced form; a new id at each start means each run has its own presence
    // and request topics.
    return "kiv-" + QUuid::createUuid().toByteArray();
}

MQTTClient::MQTTClient(const QByteArray& clientId, QObject* parent)
    : QObject(parent), _clientId(clientId)
{
}

MQTTClient::~MQTTClient() = default;

void MQTTClient::publish(const MqttMessage& message)
{
    publish(message.topic, message.payload, message.qos, message.retain);
}

bool MQTTClient::connectWithCredentials(const QString& host, quint16 port, int keepAlive, const QString& username,
                                        const QString& password, const QString& caPath)
{
    // Credentials are set before connecting, and credentials that are refused stop the attempt
    // before any connect.
    if (!setCredentials(username, password, caPath))
        return false;
    return connectToBroker(host, port, keepAlive);
}

QString MQTTClient::presenceTopic() const
{
    return QStringLiteral("kiv/notifications/") + QString::fromLatin1(_clientId)
           + QStringLiteral("/kiv/kiv-presence/kiv-present");
}

QString MQTTClient::requestTopic() const
{
    return QStringLiteral("kiv/unicast/endpoints/") + QString::fromLatin1(_clientId);
}

void MQTTClient::onConnected()
{
    // The last will is set before each connect, not here: a will set now would only travel with
    // the next connection, leaving this one's presence behind after a crash.
    QByteArray document;
    // A failure to serialize drops only the presence message; the request topic is still
    // subscribed below.
    try {
        // The record without a heartbeat period or a station's session.
        document = yang2xml(kp::KivPresent::namespaceUri, kp::KivPresent::name.toLatin1().constData(),
                            buildKivPresent(0, nullptr));
    } catch (const std::exception& e) {
        log_error(QStringLiteral("MQTT: cannot write the presence message: ") + QString::fromUtf8(e.what()));
    }
    if (!document.isEmpty())
        publish(presenceTopic(), MqttNotif(_clientId, 0, document).toBytes(), 0, true);
    subscribe(QStringList{requestTopic()});
}

void MQTTClient::leave()
{
    if (!isConnected()) {
        log_error(QStringLiteral("MQTT: Cannot disconnect from broker. Client ") + QString::fromLatin1(_clientId)
                  + QStringLiteral(" not connected."));
        return;
    }
    // An empty retained message clears the retained presence at the broker; it has to go out
    // before the disconnect, which is why the connection is checked first.
    publish(presenceTopic(), QByteArray(), 0, true);
    disconnectFromBroker();
}

} // namespace kiv
