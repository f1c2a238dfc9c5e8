#pragma once

// The messages the endpoint exchanges with management stations through the MQTT broker: the
// requests stations publish on the endpoint's request topic, the replies, and notifications.
// One field description per message serves encoding, decoding and sizing; a request executes
// itself on the management registry under the station session its caller hands in.
//
//   all:      type u8 | sender length u16 | sender
//   notif:    ... | reserved u8 | body (rest)
//   request:  ... | request id u32 | URI length u16 | URI | reply-to length u16 | reply-to
//             create, update, RPC: | reserved u8 | body (rest); read, delete: nothing more
//   reply:    ... | request id u32 | status u16 | reserved u8 | body (rest)

#include "management/AuthorizationManager.h"

#include "packet/PacketStream.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include <map>
#include <memory>

namespace kiv {

class ClientSessionInfo;
class CommonName;
class ManagementRegistry;
class MqttReply;
class UriHandler;
class UriHandlerFactory;

// For a negative code logs prefix + the code's text at error severity; returns the code.
int logIfFailed(int code, const QString& prefix);

// The body of an error reply: the code's symbolic name and text in an rpc-error document.
QByteArray mqttErrorDocument(int code);

class MqttData {
public:
    enum Type : quint8 { Notification = 0, Create = 1, Read = 2, Update = 3, Delete = 4, Rpc = 5, Reply = 6 };

    MqttData(const QByteArray& sender, quint8 reserved, const QByteArray& body, quint8 type);
    MqttData(const MqttData&) = default;
    MqttData& operator=(const MqttData&) = default;
    virtual ~MqttData();

    // Encodes, decodes or sizes the whole message. A decoder throws PacketError for a message
    // that ends before a field or whose lengths run past its end.
    virtual void handle(PacketStream& stream);

    QByteArray toBytes();

    QByteArray sender() const { return _sender; }
    QByteArray body() const { return _body; }
    quint8 type() const { return _type; }
    quint8 reserved() const { return _reserved; }

protected:
    // Type, sender length and sender.
    void handleHeader(PacketStream& stream);
    // Reserved byte and the body, which takes every byte left.
    void handleTail(PacketStream& stream);

    QByteArray _sender;
    quint8 _reserved;
    QByteArray _body;
    quint8 _type;
};

class MqttOutgoingData : public MqttData {
public:
    using MqttData::MqttData;
};

// A notification (type 0): the presence message and every management notification.
class MqttNotif : public MqttOutgoingData {
public:
    MqttNotif(const QByteArray& sender, quint8 reserved, const QByteArray& body);
};

// The answer to one request (type 6).
class MqttReply : public MqttOutgoingData {
public:
    MqttReply(const QByteArray& sender, quint8 reserved, const QByteArray& body, quint32 requestId, quint16 status);
    void handle(PacketStream& stream) override;

    quint32 requestId() const { return _requestId; }
    quint16 status() const { return _status; }

private:
    quint32 _requestId;
    quint16 _status;
};

class MqttRequest;

class MqttIncomingData : public MqttData {
public:
    using MqttData::MqttData;

    // The request a payload holds, or null with a line: empty, of a type that is no request,
    // cut short or with lengths beyond its end. The local client id is the sender of its reply.
    static std::unique_ptr<MqttRequest> decode(const QByteArray& localClientId, const QByteArray& payload);

    // Runs the request for the station session; every request gets exactly one reply.
    virtual MqttReply execute(ManagementRegistry& registry, ClientSessionInfo& station) = 0;
};

// A request (types 1 to 5): its resource's URI handler comes from the process's relative URI
// binder and is kept, with any other the request asks for, until the request goes.
class MqttRequest : public MqttIncomingData {
public:
    ~MqttRequest() override;
    MqttRequest(const MqttRequest&) = delete;
    MqttRequest& operator=(const MqttRequest&) = delete;

    void handle(PacketStream& stream) override;
    MqttReply execute(ManagementRegistry& registry, ClientSessionInfo& station) override;

    // The handler of the request's URI, null (with a line) when no resource is bound to it.
    const UriHandler* uriHandler();
    // The reply with the code's rpc-error document.
    MqttReply errorReply(int code) const;
    // Which grant of the authorization file the request needs.
    virtual AuthorizationManager::Operation operation() const = 0;

    quint32 requestId() const { return _requestId; }
    QByteArray uri() const { return _uri; }
    QByteArray replyTo() const { return _replyTo; }
    // The URI's path: percent-decoded, with its leading slash.
    QString path() const;

protected:
    MqttRequest(quint8 type, const QByteArray& localClientId);

    // The registry's operation for the request kind; output is left empty by those without one.
    virtual int run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name,
                    QDataStream& input, QByteArray& output) = 0;
    virtual QString failurePrefix() const = 0;
    // Create, update and RPC carry the reserved byte and an input body.
    bool hasBody() const { return _type == Create || _type == Update || _type == Rpc; }

private:
    quint32 _requestId = 0;
    QByteArray _uri;
    QByteArray _replyTo;
    UriHandlerFactory& _factory;
    std::map<QString, std::unique_ptr<UriHandler>> _handlers;
    QByteArray _localClientId;
};

class MqttCreateRequest : public MqttRequest {
public:
    explicit MqttCreateRequest(const QByteArray& localClientId) : MqttRequest(Create, localClientId) {}
    AuthorizationManager::Operation operation() const override { return AuthorizationManager::CREATE; }

protected:
    int run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name, QDataStream& input,
            QByteArray& output) override;
    QString failurePrefix() const override { return QStringLiteral("MQTT create failed with "); }
};

class MqttReadRequest : public MqttRequest {
public:
    explicit MqttReadRequest(const QByteArray& localClientId) : MqttRequest(Read, localClientId) {}
    AuthorizationManager::Operation operation() const override { return AuthorizationManager::READ; }

protected:
    int run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name, QDataStream& input,
            QByteArray& output) override;
    QString failurePrefix() const override { return QStringLiteral("MQTT read failed with "); }
};

class MqttUpdateRequest : public MqttRequest {
public:
    explicit MqttUpdateRequest(const QByteArray& localClientId) : MqttRequest(Update, localClientId) {}
    AuthorizationManager::Operation operation() const override { return AuthorizationManager::UPDATE; }

protected:
    int run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name, QDataStream& input,
            QByteArray& output) override;
    QString failurePrefix() const override { return QStringLiteral("MQTT update failed with "); }
};

class MqttDeleteRequest : public MqttRequest {
public:
    explicit MqttDeleteRequest(const QByteArray& localClientId) : MqttRequest(Delete, localClientId) {}
    AuthorizationManager::Operation operation() const override { return AuthorizationManager::DESTROY; }

protected:
    int run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name, QDataStream& input,
            QByteArray& output) override;
    QString failurePrefix() const override { return QStringLiteral("MQTT delete failed with "); }
};

class MqttRpcRequest : public MqttRequest {
public:
    explicit MqttRpcRequest(const QByteArray& localClientId) : MqttRequest(Rpc, localClientId) {}
    AuthorizationManager::Operation operation() const override { return AuthorizationManager::EXECUTE; }

protected:
    int run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name, QDataStream& input,
            QByteArray& output) override;
    QString failurePrefix() const override { return QStringLiteral("MQTT RPC failed with "); }
};

} // namespace kiv
