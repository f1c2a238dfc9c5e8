/*
 * Receives the client's RPC traffic and routes event messages to the application. Each incoming
 * message must be an event for the client's event-handling id; it is then decoded from XDR into a
 * notification, logged, passed to handleEvent and released. A lost connection is turned into a
 * daemon-gone event, delivered with session 0, and then event handling is aborted. The base class
 * sees every IPC error after that. eventUnmarshall is static and needs no instance, so the
 * check-and-decode step can be called on its own.
 */
#include "NorthBoundRpc.h"

#include "EventHandling.h"
#include "KivClient.h"
#include "capi/KivUtil.h"
#include "log/Logger.h"
#include "RecordCopy.h"
#include "rpc/RpcMsg.h"

#include <cstring>

namespace kiv {

NorthBoundRpc::NorthBoundRpc(BaseIpc* channel) : BaseClientRpc(channel) {}

NorthBoundRpc::~NorthBoundRpc() = default;

int NorthBoundRpc::eventUnmarshall(uint32_t id, const RpcMsg& message, kiv_event_notification& notification)
{
    // The notification is zeroed first, so on a rejected or empty message it holds no stale
    // fields. An empty payload counts as success.
    std::memset(&notification, 0, sizeof notification);
    if (message.getMsgType() != KIV_RPC_MESSAGE_TYPE_EVENT || message.getSessionId() != id)
        return KIV_ERR_INVALID_PARAMETER;
    if (message.getLength() == 0)
        return KIV_OK;
    const QByteArray& bytes = message.getPayloadBytes();
    return decodeXdr(bytes, notification) ? KIV_OK : KIV_ERR_FAILED;
}

void NorthBoundRpc::onMessage(const RpcMsg& message)
{
    KivClient* client = KivClient::get();
    kiv_event_notification notification;
    int rc = KIV_ERR_INVALID_PARAMETER;
    // Without a client, rc stays KIV_ERR_INVALID_PARAMETER and the message is logged and dropped.
    // client is dereferenced below only after rc is KIV_OK.
    if (client)
        rc = eventUnmarshall(client->getEventHandling().getId(), message, notification);
    if (rc != KIV_OK) {
        log_error(QStringLiteral("Error unmarshalling event: ") + QString::fromLatin1(kiv_get_strerror(rc)));
        return;
    }
    Logger& logger = LoggerRepository::getLogger("client.event");
    KIV_LOG(logger, Logger::info, QStringLiteral("Received event ") + QString::fromLatin1(strevent(notification.event)));
    client->getEventHandling().handleEvent(notification, message.getSessionId());
    // The decoded notification is released only after handleEvent has returned.
    releaseRecord(notification);
}

void NorthBoundRpc::ipcError(int code, const QString& text)
{
    // Only a lost connection produces the daemon-gone event. Every code still reaches the base
    // handler.
    if (code == KIV_ERR_CONNECTION_LOST) {
        log_error(QStringLiteral("Lost connection with the KIV service"));
        if (KivClient* client = KivClient::get()) {
            kiv_event_notification gone;
            std::memset(&gone, 0, sizeof gone);
            gone.event = KIV_EVENT_DAEMON_GONE;
            client->getEventHandling().handleEvent(gone, 0);
            // abort follows the delivery, so handlers see the daemon-gone event first.
            client->getEventHandling().abort();
        }
    }
    BaseClientRpc::ipcError(code, text);
}

} // namespace kiv
