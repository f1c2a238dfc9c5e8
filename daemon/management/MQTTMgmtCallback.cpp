/*
 * Decodes each message from the client's subscriptions into a request and drops it, unanswered, if
 * it does not decode or if its sender or reply topic could lead outside the reply prefix.
 * Otherwise it checks the configured role's authorization for the request's common name and
 * operation and runs the request in a station session keyed by the sender. Every request that gets
 * past the topic check gets exactly one reply, an error code or the result.
 */
#include "management/MQTTMgmtCallback.h"

#include "management/AuthorizationManager.h"
#include "management/MQTTClient.h"
#include "management/MqttData.h"

#include "core/KivException.h"

#include "config/DynConf.h"
#include "runtime/SafeConnect.h"
#include "yang/UriHandler.h"

namespace kiv {

namespace {

// A topic part that could widen where the reply goes: wildcards, or a NUL that cuts the topic.
bool mayNotNameTopic(const QByteArray& text)
{
    return text.contains('+') || text.contains('#') || text.contains('\0');
}

} // namespace

const QString MQTTMgmtCallback::replyTopicPrefix = QStringLiteral("kiv/unicast/nms/");

MQTTMgmtCallback::MQTTMgmtCallback(ManagementRegistry& registry, MQTTClient& client,
                                   const AuthorizationManager& authorization)
    : _registry(registry), _client(client), _logger(LoggerRepository::getLogger("server.services.management")),
      _sessions(std::make_unique<NMSSessionManager>(_logger)), _authorization(authorization),
      _role(DynConf::instance().getString(QStringLiteral("MQTT"), QStringLiteral("role"), QStringLiteral("mqtt")))
{
    // Requests arrive through this client's message signal, and the replies go out through the
    // same client.
    safeConnect(&_client, SIGNAL(message(QByteArray)), this, SLOT(onMessage(QByteArray)));
}

MQTTMgmtCallback::~MQTTMgmtCallback() = default;

void MQTTMgmtCallback::onMessage(const QByteArray& payload)
{
    // A payload that does not decode gives no request, so there is no sender to reply to and
    // nothing is published.
    std::unique_ptr<MqttRequest> request = MqttIncomingData::decode(_client.clientId(), payload);
    if (!request) {
        log_error(QStringLiteral("New message received, but MqttIncomingData is NULL"));
        return;
    }
    const QByteArray sender = request->sender();
    const QByteArray replyTo = request->replyTo();
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Received unicast message from ") + QString::fromUtf8(sender));

    // Replies go under the stations' prefix only: otherwise any client of the broker could make
    // the endpoint publish, under its credentials, wherever it likes.
    if (mayNotNameTopic(sender) || mayNotNameTopic(replyTo)
        || (!replyTo.isEmpty() && !QString::fromUtf8(replyTo).startsWith(replyTopicPrefix))) {
        KIV_LOG(_logger, Logger::warn,
                QStringLiteral("Refused MQTT request ") + QString::number(request->requestId())
                    + QStringLiteral(": its sender or reply topic names no topic under ") + replyTopicPrefix);
        return;
    }

    // Each branch below assigns reply, so this is only its starting value.
    MqttReply reply = request->errorReply(KIV_ERR_FAILED);
    const UriHandler* handler = request->uriHandler();
    // Without a URI handler there is no common name to authorize against, so the request is
    // refused as an invalid parameter.
    if (!handler) {
        reply = request->errorReply(KIV_ERR_INVALID_PARAMETER);
    } else if (!_authorization.isAuthorized(_role, handler->getCN().toString(), request->operation())) {
        reply = request->errorReply(KIV_ERR_MGMT_NOT_AUTHORIZED);
    } else {
        try {
            // The session is created only after authorization, so refused requests leave no
            // session behind; the same sender text always finds the same session.
            ClientSessionInfo& station = _sessions->getOrCreate(QString::fromUtf8(sender),
                                                                NMSSessionManager::defaultTimeout());
            reply = request->execute(_registry, station);
        } catch (const KivException& e) {
            // The station limit among others: the request is not run, the station told why.
            reply = request->errorReply(e.code());
        }
    }
    // For sender "st1" with no reply topic, the reply goes to "kiv/unicast/nms/st1". A named reply
    // topic is used as it is, since the check above already made it start with the prefix.
    const QString topic = replyTo.isEmpty() ? replyTopicPrefix + QString::fromUtf8(sender) : QString::fromUtf8(replyTo);
    _client.publish(topic, reply.toBytes(), 0, false);
}

} // namespace kiv
