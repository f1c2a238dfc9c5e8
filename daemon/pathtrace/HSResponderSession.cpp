/*
 * Runs the answering side of one path trace. Each VORP message is decoded into a header and an
 * address block, handed to the request server kept for its payload type, and answered. The first
 * accepted message fixes the session id, initiator and time-out and moves the state from Created
 * to Established; later messages must match the id and initiator. Responses go into a pending
 * buffer whose length field storePending stamps, and are sent from a queued call. A refused
 * message or a transport teardown schedules deleteLater, and a time-out deletes at once.
 */
#include "pathtrace/HSResponderSession.h"

#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/ResponseBlocks.h"

#include "capi/NetAddr.h"
#include "log/InputLog.h"
#include "log/Logger.h"
#include "platform/NetworkUtils.h"
#include "platform/TimeUtils.h"

#include <QHostAddress>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kiv {

HSResponderSession::HSResponderSession(CallDispatcher& clientDispatcher, ClientSessionInfo& serviceClient,
                                       std::shared_ptr<HopscanStatistics> statistics, VORPManager& vorp,
                                       VORPSession* session)
    : _logger(hsLogger())
    , _clientDispatcher(clientDispatcher)
    , _serviceClient(serviceClient)
    , _statistics(std::move(statistics))
    , _vorp(vorp)
    , _session(session)
    , _handles(&HandleManager<HSResponderSession>::of(serviceClient))
{
    // Registers the session in the client's handle table so it can be reached by handle; the
    // destructor removes the same handle.
    _handle = _handles->add(this);
    // Single shot: each accepted request stops it and starts it again, so it fires only after a
    // full quiet period.
    _inactivityTimer.setSingleShot(true);
    connect(&_inactivityTimer, &QTimer::timeout, this, &HSResponderSession::onInactivityTimeout);
    KIV_LOG(_logger, Logger::info, QStringLiteral("HSResponderSession::HSResponderSession: creating HS Responder session"));
}

HSResponderSession::~HSResponderSession()
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("~HSResponderSession: cleanup/delete HS Responder session"));
    _inactivityTimer.stop();
    _servers.clear();
    // The VORP session given at construction is handed back to the manager for destruction here.
    if (_session)
        _vorp.destroyVORPSession(_session);
    _handles->remove(_handle);
    // Statistics are optional; when present, the ResponderSessions count drops by one for each
    // destroyed session.
    if (_statistics)
        _statistics->decrement(HopscanStatistics::ResponderSessions);
}

HSResponderRequestServer* HSResponderSession::server(int payloadType) const
{
    // Returns null for a payload type that has no server yet. The map owns each server, so the
    // pointer lasts until the map is cleared.
    auto it = _servers.find(payloadType);
    return it == _servers.end() ? nullptr : it->second.get();
}

HSResponderRequestServer* HSResponderSession::decodeRequest(const QByteArray& packet)
{
    // Each refusal's text is its own reason.
    auto warn = [this](const char* text) {
        // Logs the text as input data and returns null, so each failure path can return the call
        // directly.
        InputLog::write(_logger, Logger::warn, QByteArray::fromRawData(text, int(std::strlen(text))),
                        QStringLiteral("HSResponderSession::decodeRequestInitializeSession: ") + QLatin1String(text));
        return nullptr;
    };
    ByteReader reader(packet);
    uint8_t type = 0;
    uint32_t sessionId = 0;
    uint8_t requestId = 0;
    // On success, the reader stands after the header, ready for the address block.
    if (!decodePacketHeader(packet.size(), true, type, sessionId, requestId, reader))
        return warn("error when decoding packet header, discard");
    sockaddr_storage initiator{};
    uint16_t inactivity = 0;
    if (!decodeAddressBlock(initiator, inactivity, reader))
        return warn("error when decoding common request fields, discard");
    // Once established, a message with another session id or initiator is refused, and the caller
    // then deletes the whole session.
    if (_state == Established) {
        if (sessionId != _sessionId)
            return warn("unexpected session id for an existing session, discard");
        if (!kiv_netaddr_eq(&initiator, &_initiator))
            return warn("unexpected initiator_addr");
    } else {
        // The first message fixes id, initiator and time-out. They stay set even if a later step
        // here refuses the message, but the caller then deletes the session.
        _sessionId = sessionId;
        _initiator = initiator;
        _inactivityTimeout = inactivity;
        const kiv_psb_onflowtp_sessionid& id = _session->identity();
        // Takes the source of the VORP identity when the VORP end is local, else its destination,
        // with the port dropped.
        _localAddress = withoutPort(isVORPLocal() ? id.src_addr : id.dst_addr);
    }
    // Taken from every accepted header, and echoed in the response header by createResponse.
    _requestId = requestId;

    auto it = _servers.find(type);
    if (it == _servers.end()) {
        // Built once, when the first server is made, and passed to every server created later.
        if (!_contextReady) {
            _context.local = isVORPLocal();
            _context.address = _localAddress;
            // The interface is found from the local address; its name is what servers put in their
            // hop-information blocks.
            _context.interface = getIfFromIp(QHostAddress(reinterpret_cast<const sockaddr*>(&_localAddress)));
            _context.interfaceName = _context.interface.humanReadableName();
            _context.statistics = _statistics;
            _contextReady = true;
        }
        // A type with no server yet gets one from the factory, and that server decodes the rest of
        // the packet. Only a server that decoded is kept, so a failed first request leaves no
        // entry.
        std::unique_ptr<HSResponderRequestServer> server = HSResponderRequestServer::create(type, *this, _context);
        if (!server)
            return warn("request contain unrecognized payload type, discard message");
        if (!server->decodeRequest(reader))
            return warn("error when decoding request specific payload, discard message");
        it = _servers.emplace(type, std::move(server)).first;
    } else if (type == PT_ADMIN_REQUEST || type == PT_PROXY_REQUEST) {
        if (!it->second->decodeRequest(reader))
            return warn("error when decoding request specific payload, discard message");
    }
    return it->second.get();
}

void HSResponderSession::onVORPMsgReceived(const VORPMessage& message)
{
    HSResponderRequestServer* server = decodeRequest(message.payloadCopy());
    if (!server) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      _state == Created
                          ? QStringLiteral("HSResponderSession::onVORPMsgReceived: error when decoding the very first VORP "
                                           "message, discard message AND delete session")
                          : QStringLiteral("HSResponderSession::onVORPMsgReceived: error when decoding the VORP message for "
                                           "an existing session, discard message AND delete session"));
        // Any refused message ends the session, not just the first. deleteLater defers the
        // deletion until control returns to the event loop.
        deleteLater();
        return;
    }
    // Stopping the timer and bumping the round cancel both an armed timer and any zero-second
    // time-out queued by an earlier request.
    _inactivityTimer.stop();
    ++_inactivityRound;
    _state = Established;
    if (_statistics) {
        _statistics->increment(HopscanStatistics::RequestsReceived);
        _statistics->write(HopscanStatistics::LastRequestTime, TimeUtils::getNTPTime());
        // Only an IPv4 initiator is recorded, in host order; any other family stores 0.
        _statistics->write(HopscanStatistics::LastRequestInitiator,
                           _initiator.ss_family == AF_INET
                               ? ntohl(reinterpret_cast<const sockaddr_in&>(_initiator).sin_addr.s_addr)
                               : 0);
    }
    server->serviceRequest();
    // A false result means no response was wanted or encoding failed. Then nothing is sent, but
    // the request still counts and the timer is still re-armed.
    if (createResponse(*server)) {
        // Each queued send carries its own bytes: a later response must not replace this one.
        QMetaObject::invokeMethod(this, [this, packet = _pending] { sendPacket(packet); }, Qt::QueuedConnection);
    }
    // A proxy server finishes from a queued call, which runs after the queued send above; any
    // other server finishes now, before the send.
    if (server->payloadType() == PT_PROXY_REQUEST)
        QMetaObject::invokeMethod(server, "finishingActions", Qt::QueuedConnection);
    else
        server->finishingActions();

    // Bumped again so that the zero-second time-out queued below matches only until the next
    // request arrives.
    const quint64 round = ++_inactivityRound;
    if (_inactivityTimeout == 0) {
        // Behind the queued send, so the answer still goes.
        QMetaObject::invokeMethod(
            this,
            [this, round] {
                if (round == _inactivityRound)
                    onInactivityTimeout();
            },
            Qt::QueuedConnection);
    } else {
        // The time-out is in seconds: for example, 30 arms the timer for 30000 ms.
        _inactivityTimer.start(int(_inactivityTimeout) * 1000);
    }
}

bool HSResponderSession::createResponse(HSResponderRequestServer& server)
{
    // A server with nothing to answer produces no packet.
    if (!server.respond())
        return false;
    QByteArray packet;
    packet.reserve(pathTraceMaxPacket);
    // Written with length 0; storePending stamps the real length once the blocks are appended.
    encodePacketHeader(PT_RESPONSE, _sessionId, _requestId, 0, packet);
    if (!server.encodeResponse(packet)) {
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("HSResponderSession::createResponse: failed to encode HS response metrics block for "
                                     "request type ")
                          + QString::number(server.payloadType()));
        return false;
    }
    // Checked after encoding, so an oversized response is dropped and the earlier pending packet
    // stays as it was.
    if (packet.size() > pathTraceMaxPacket) {
        KIV_LOG_INPUT(_logger, Logger::error, QStringLiteral("HSResponderSession::createResponse: Message is too big"));
        return false;
    }
    storePending(std::move(packet));
    return true;
}

// Writes the size as a big-endian 16-bit value at byte offset 2, so the packet must already hold a
// header. A 300-byte packet gets 0x01 0x2C there.
void HSResponderSession::storePending(QByteArray packet)
{
    // A response's length field counts the whole packet.
    qToBigEndian(quint16(packet.size()), packet.data() + 2);
    _pending = std::move(packet);
}

void HSResponderSession::sendPacket(const QByteArray& packet)
{
    // A negative return is only logged; nothing is retried, and the pending packet stays stored.
    if (_vorp.sendVORPResponse(_session, packet.constData(), packet.size()) < 0)
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HSResponderSession::sendResponse: failed to send HS response with VORP"));
}

void HSResponderSession::sendResponse()
{
    // Sends whatever was stored last, which may be a reflected proxy answer rather than this
    // session's own response.
    sendPacket(_pending);
}

void HSResponderSession::reflectProxyResponse(const VORPMessage& message)
{
    QByteArray packet = message.payloadCopy();
    // The header check makes sure storePending has a length field to overwrite.
    if (packet.size() < pathTraceHeaderSize) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("HSResponderSession::reflectProxyResponse: the answer holds no packet header, discard"));
        return;
    }
    // Adds this hop's number, TTL and sender host name to the reflected answer before it goes
    // back.
    encodeTunneledHopBlock(message.hopNumber, message.ttl, message.senderHostName, packet);
    if (packet.size() > pathTraceMaxPacket) {
        KIV_LOG_INPUT(_logger, Logger::error, QStringLiteral("HSResponderSession::reflectProxyResponse: Message is too big"));
        return;
    }
    storePending(std::move(packet));
    // Sent at once, not from a queued call as in onVORPMsgReceived.
    sendPacket(_pending);
}

void HSResponderSession::onVORPTransportSessionDown()
{
    if (_statistics)
        _statistics->increment(HopscanStatistics::ResponderSessionsTornDown);
    // Deletion is deferred here, unlike the time-out, which deletes immediately.
    deleteLater();
}

void HSResponderSession::onInactivityTimeout()
{
    if (_statistics)
        _statistics->increment(HopscanStatistics::ResponderSessionsTimedOut);
    // Nothing may touch the session after this. The destructor destroys the VORP session and
    // releases the handle.
    delete this;
}

} // namespace kiv
