#pragma once

// The daemon's one MQTT session with the management broker, as the management side sees it:
// connect, publish, subscribe, the last will, and every message received as a signal. On each
// acknowledged connection the endpoint's retained presence is published and its request topic
// subscribed; at the end the presence is withdrawn.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kiv {

// One message to publish.
struct MqttMessage {
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
};

class MQTTClient : public QObject {
    Q_OBJECT

public:
    // "kiv-" followed by a new random UUID in braces: 42 characters, new at every start.
    static QByteArray newClientId();

    explicit MQTTClient(const QByteArray& clientId, QObject* parent = nullptr);
    ~MQTTClient() override;
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    virtual void publish(const MqttMessage& message);
    // Dropped while not connected (the first drop since the last connection is logged).
    virtual void publish(const QString& topic, const QByteArray& payload, int qos, bool retain) = 0;
    virtual void subscribe(const QStringList& topics) = 0;
    virtual void unsubscribe(const QStringList& topics) = 0;
    // An acknowledged connection that has not ended.
    virtual bool isConnected() const = 0;
    // The message the broker publishes should the connection break without an orderly end.
    virtual void setWill(const QString& topic, const QByteArray& payload, int qos, bool retain) = 0;
    // True only when both the user name with its password and the CA were accepted.
    virtual bool setCredentials(const QString& username, const QString& password, const QString& caPath) = 0;
    // Whether the connection was started; its outcome comes as connected() or connectionEnded().
    virtual bool connectToBroker(const QString& host, quint16 port, int keepAlive) = 0;
    virtual void disconnectFromBroker() = 0;

    QByteArray clientId() const { return _clientId; }
    bool connectWithCredentials(const QString& host, quint16 port, int keepAlive, const QString& username,
                                const QString& password, const QString& caPath);
    // "kiv/notifications/<client id>/kiv/kiv-presence/kiv-present"
    QString presenceTopic() const;
    // "kiv/unicast/endpoints/<client id>"
    QString requestTopic() const;

Q_SIGNALS:
    // The payload of a message received on a subscribed topic (not its topic).
    void message(const QByteArray& data);
    // The broker accepted the connection.
    void connected();
    // A connection or an attempt ended without an orderly disconnect of ours; the owner may try again.
    void connectionEnded();

protected:
    // What every acknowledged connection does: the retained presence, then the request topic.
    void onConnected();
    // The orderly end: an empty retained presence, then the disconnect.
    void leave();

private:
    const QByteArray _clientId;
};

} // namespace kiv
