/*
 * Keeps the table of transport session ends, keyed by identity and side, and moves VORP messages
 * between session owners and the RSVP instance. Outgoing requests and responses get their header
 * from writeHeader and leave through TransportSend broadcasts on the protocol dispatcher. The
 * transport* methods, registered on the service dispatcher, check incoming headers and pass each
 * message to the owner of the matching end. A forward request is also handed straight to a
 * responder end on this host, and that responder's answer returns to the initiator in-process.
 * Owner callbacks run synchronously and may change the table, so methods that call out look their
 * entry up again afterwards.
 */
#include "pathtrace/VORPManager.h"

#include "pathtrace/PathTracePacket.h"

#include "capi/NetAddr.h"
#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"
#include "log/InputLog.h"
#include "log/Logger.h"

#include <QHostInfo>
#include <QtEndian>

#include <cstring>

namespace kiv {

namespace {

constexpr uint8_t vorpVersion = 1;
// Requests carry source 100 and destination 101, and responses swap them; incoming messages are
// checked against the same pair.
constexpr uint16_t initiatorAppId = 100;
constexpr uint16_t responderAppId = 101;
// 255 is the largest TTL an 8-bit field holds; requests go out with it, and local deliveries
// report it.
constexpr uint8_t requestTtl = 255;

QString number(uint64_t value)
{
    return QString::number(value);
}

} // namespace

bool VORPManager::Key::operator<(const Key& other) const
{
    // Ordering by every identity field and then by side lets the initiator and responder ends of
    // one identity, as on hop 0, exist as separate entries.
    if (id.ip_protocol != other.id.ip_protocol)
        return id.ip_protocol < other.id.ip_protocol;
    if (const int c = kiv_netaddr_cmp(&id.src_addr, &other.id.src_addr))
        return c < 0;
    if (const int c = kiv_netaddr_cmp(&id.dst_addr, &other.id.dst_addr))
        return c < 0;
    if (const int c = kiv_netaddr_cmp(&id.initiator_id, &other.id.initiator_id))
        return c < 0;
    if (id.client_id != other.id.client_id)
        return id.client_id < other.id.client_id;
    if (id.instance_id != other.id.instance_id)
        return id.instance_id < other.id.instance_id;
    return side < other.side;
}

VORPManager::VORPManager(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
    : _logger(hsLogger())
    , _protocolDispatcher(protocolDispatcher)
    , _functions(serviceDispatcher)
{
    _hostNameText = QHostInfo::localHostName();
    // Cut to 32 Latin-1 bytes and zero-padded to exactly 32, so writeHeader can always copy 32
    // bytes. A 6-character name gets 26 zeros; a 40-character one keeps its first 32, with no
    // terminator.
    _hostName = _hostNameText.toLatin1().left(32);
    _hostName.append(32 - _hostName.size(), '\0');
    // Registers the transport functions through _functions, which is built on the service
    // dispatcher, so RSVP broadcasts reach the transport* methods.
    contract::registerVorpTransportServiceFunctions(_functions, this);
}

VORPManager::~VORPManager()
{
    if (!_sessions.empty())
        KIV_LOG(_logger, Logger::warn, QStringLiteral("VORPSession remaining in VORPManager"));
    _observer = nullptr;
    // Stops further dispatcher calls into this object; entries still in the table are freed along
    // with it.
    _functions.unregisterAll();
}

VORPManager::Table::iterator VORPManager::find(const kiv_psb_onflowtp_sessionid& id, VORPSession::Side side)
{
    return _sessions.find(Key{id, uint8_t(side)});
}

VORPManager::Table::iterator VORPManager::findSession(const VORPSession* session)
{
    // The pointer is compared before it is read: a freed or foreign one is never followed.
    for (auto it = _sessions.begin(); it != _sessions.end(); ++it)
        if (it->second.session.get() == session)
            return it;
    return _sessions.end();
}

void VORPManager::writeHeader(bool response, uint8_t hopNumber, uint8_t ttl, char* out) const
{
    // Layout: version, hop number, then source and destination application IDs as big-endian
    // 16-bit values, then TTL and a zero byte. The 32-byte host name follows at offset 8, making
    // 40 bytes in all.
    out[0] = char(vorpVersion);
    out[1] = char(hopNumber);
    qToBigEndian(quint16(response ? responderAppId : initiatorAppId), out + 2);
    qToBigEndian(quint16(response ? initiatorAppId : responderAppId), out + 4);
    out[6] = char(ttl);
    out[7] = 0;
    std::memcpy(out + 8, _hostName.constData(), 32);
}

int VORPManager::send(const kiv_psb_onflowtp_sessionid& id, MessageType type, QByteArray& message, uint8_t ttl)
{
    kiv_psb_onflowtp_msg_info info{};
    info.session = id;
    info.msg_type = type;
    info.data_len = uint32_t(message.size());
    // The RSVP side reads the bytes through this pointer, so message must stay alive and unchanged
    // until broadcast returns.
    info.data = reinterpret_cast<unsigned char*>(message.data());
    info.ip_ttl = ttl;
    return _protocolDispatcher.broadcast(_caller, fid::protocol::TransportSend, info);
}

int VORPManager::createVORPSession(const sockaddr_storage& source, const sockaddr_storage& destination,
                                   uint8_t ipProtocol, const sockaddr_storage& initiator, uint16_t instanceId,
                                   VORPClientBase* owner, bool reverse, VORPSession*& session)
{
    session = nullptr;
    if (instanceId == 0) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("VORPManager::createVORPSession: RSVP-TP does not accept null instance IDs."));
        return KIV_ERR_INVALID_PARAMETER;
    }
    kiv_psb_onflowtp_sessionid id{};
    id.ip_protocol = ipProtocol;
    id.src_addr = source;
    id.dst_addr = destination;
    id.initiator_id = initiator;
    // The client ID is always 1, so sessions differ only in the other fields, the instance ID
    // included.
    id.client_id = 1;
    id.instance_id = instanceId;
    // Made before TransportInit, so any early return frees it through the unique_ptr.
    std::unique_ptr<VORPSession> created(new VORPSession(id, VORPSession::Initiator, reverse));
    const int result = _protocolDispatcher.broadcast(_caller, fid::protocol::TransportInit, id);
    if (result != 0) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("VORPManager::createVORPSession: RSVP refused to initialize the session: ")
                    + QString::fromUtf8(kiv_get_strerror(result)));
        return result;
    }
    // operator[] inserts an empty entry for a new key. An entry that already holds a session means
    // the identity is taken, and the new session is freed.
    Entry& entry = _sessions[Key{id, VORPSession::Initiator}];
    if (entry.session) {
        // The same identity twice: the owner of the first keeps it.
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("VORPManager::createVORPSession: the session exists already"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    entry.owner = owner;
    entry.session = std::move(created);
    session = entry.session.get();
    return KIV_OK;
}

VORPManager::Table::iterator VORPManager::createResponderEnd(const kiv_psb_onflowtp_sessionid& id)
{
    if (!_observer) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("VORP: ONFLOWTP reports a session creation, but we have no responderObserver to report "
                                     "the creation to, so we ignore it."));
        return _sessions.end();
    }
    std::unique_ptr<VORPSession> session(new VORPSession(id, VORPSession::Responder, false));
    // The observer gets the session pointer before it is in the table; a null owner refuses it,
    // and the unique_ptr frees it.
    VORPClientBase* owner = _observer->createResponderSession(session.get());
    if (!owner) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("VORP: ONFLOWTP reports a session creation, but responderObserver decided not to "
                               "create a session, so we ignore it."));
        return _sessions.end();
    }
    // The observer ran our caller's code: look the key up again.
    auto [it, inserted] = _sessions.try_emplace(Key{id, VORPSession::Responder});
    if (!inserted) {
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("VORP: Could not add a new responder session to the session/client map"));
        // The owner keeps the VORPSession until it destroys it, though it has no entry.
        _orphans.push_back(std::move(session));
        return _sessions.end();
    }
    it->second.owner = owner;
    it->second.session = std::move(session);
    return it;
}

void VORPManager::deliverLocally(VORPClientBase* owner, const char* payload, int length)
{
    VORPMessage message;
    message.payload = payload;
    message.length = length;
    // Hop 0 marks a delivery that never left this host, and the sender name is this host's own.
    message.hopNumber = 0;
    message.ttl = requestTtl;
    message.senderHostName = _hostNameText;
    owner->onVORPMsgReceived(message);
}

int VORPManager::sendVORPRequest(VORPSession* session, const char* payload, int length)
{
    auto it = session ? findSession(session) : _sessions.end();
    // Only initiator ends send requests, and the pointer is matched against the table before it is
    // dereferenced.
    if (it == _sessions.end() || session->side() != VORPSession::Initiator) {
        KIV_LOG(_logger, Logger::warn, QStringLiteral("VORPManager::sendVORPRequest session not found"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // The payload may be empty (header only) but holds at most 760 bytes, so a message never
    // exceeds 800.
    if (length < 0 || length > vorpMaxPayload || (length > 0 && !payload))
        return KIV_ERR_INVALID_PARAMETER;
    const kiv_psb_onflowtp_sessionid id = session->identity();
    // In a forward trace, this host is the first responder, so the request is delivered here
    // before it goes out on RSVP. The responder end is created through the observer if RSVP has
    // not reported it yet. Its owner is marked local, so its response takes the in-process path.
    if (!session->isReverse()) {
        auto responder = find(id, VORPSession::Responder);
        if (responder == _sessions.end())
            responder = createResponderEnd(id);
        if (responder != _sessions.end()) {
            VORPClientBase* owner = responder->second.owner;
            owner->_vorpLocal = 1;
            deliverLocally(owner, payload, length);
        }
    }
    // Hop number 1 is the first hop beyond this host; e.g. a 100-byte payload gives a 140-byte
    // Path message.
    QByteArray message(vorpHeaderSize + length, Qt::Uninitialized);
    writeHeader(false, 1, requestTtl, message.data());
    if (length > 0)
        std::memcpy(message.data() + vorpHeaderSize, payload, size_t(length));
    return send(id, PathMessage, message, requestTtl);
}

int VORPManager::sendVORPResponse(VORPSession* session, const char* payload, int length)
{
    if (!session) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("VORPManager::sendVORPResponse session is NULL"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    auto it = findSession(session);
    if (it == _sessions.end()) {
        KIV_LOG(_logger, Logger::warn, QStringLiteral("VORPManager::sendVORPResponse session not found"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // A missing or empty payload is logged and sent as a header-only response instead of failing.
    if (!payload || length <= 0) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("VORPManager::sendVORPResponse Response is NULL or length is 0"));
        payload = nullptr;
        length = 0;
    }
    if (length > vorpMaxPayload)
        return KIV_ERR_INVALID_PARAMETER;
    VORPClientBase* owner = it->second.owner;
    const kiv_psb_onflowtp_sessionid id = session->identity();
    // An owner whose request came through RSVP answers with a notify that echoes that request's
    // hop number and arrival TTL. A local owner answers the initiator end of the same identity
    // directly.
    if (!owner->_vorpLocal) {
        QByteArray message(vorpHeaderSize + length, Qt::Uninitialized);
        writeHeader(true, owner->_vorpHop, owner->_vorpRequestTtl, message.data());
        if (length > 0)
            std::memcpy(message.data() + vorpHeaderSize, payload, size_t(length));
        return send(id, NotifyMessage, message, owner->_vorpRequestTtl);
    }
    auto initiator = find(id, VORPSession::Initiator);
    if (initiator == _sessions.end()) {
        KIV_LOG(_logger, Logger::warn,
                QStringLiteral("VORP: Hop0 responder tries to respond to local initiator, but it could not ")
                    + QStringLiteral("be found."));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // The initiator's owner sees hop 0 and TTL 255 from deliverLocally, whatever the request
    // carried.
    deliverLocally(initiator->second.owner, payload, length);
    return KIV_OK;
}

int VORPManager::destroyVORPSession(VORPSession* session)
{
    auto it = session ? findSession(session) : _sessions.end();
    if (it == _sessions.end()) {
        // A session missing from the table may be an orphan left by createResponderEnd; erasing it
        // frees it.
        for (auto orphan = _orphans.begin(); orphan != _orphans.end(); ++orphan)
            if (orphan->get() == session) {
                _orphans.erase(orphan);
                return KIV_OK;
            }
        KIV_LOG(_logger, Logger::warn, QStringLiteral("VORPManager::destroyVORPSession session not found"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const kiv_psb_onflowtp_sessionid id = session->identity();
    const VORPSession::Side side = session->side();
    // The hop-0 responder of a forward trace has no RSVP session that could go down, so its owner
    // is told directly.
    if (side == VORPSession::Initiator && !session->isReverse()) {
        auto responder = find(id, VORPSession::Responder);
        if (responder != _sessions.end() && responder->second.owner->_vorpLocal == 1)
            responder->second.owner->onVORPTransportSessionDown();
    }
    // The owner's call may have changed the table.
    it = find(id, side);
    // The callback may have removed the entry or put a different session under the key; either way
    // there is nothing left to erase.
    if (it == _sessions.end() || it->second.session.get() != session)
        return KIV_OK;
    int result = KIV_OK;
    // Only ends known to RSVP get TransportTerminate; a local responder's end exists in this table
    // alone.
    if (it->second.owner->_vorpLocal == 0) {
        result = _protocolDispatcher.broadcast(_caller, fid::protocol::TransportTerminate, id);
        // The broadcast may call back into this object, so the entry is looked up again before it
        // is erased.
        it = find(id, side);
        if (it == _sessions.end() || it->second.session.get() != session)
            return result;
    }
    // Erasing frees the VORPSession through the entry's unique_ptr, and the owner must not use its
    // pointer afterwards.
    _sessions.erase(it);
    return result;
}

int VORPManager::transportSessionCreated(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& id)
{
    // An existing responder end, such as one made by a hop-0 delivery, is not replaced.
    if (find(id, VORPSession::Responder) != _sessions.end())
        return KIV_ERR_INVALID_PARAMETER;
    if (createResponderEnd(id) == _sessions.end()) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("VORP: ONFLOWTP reports a session creation, but responderObserver does not create a "
                               "session, so we ignore it."));
        // Both a refusal by the observer and a missing observer are reported as a resource error.
        return KIV_ERR_NO_RESOURCES;
    }
    return KIV_OK;
}

int VORPManager::transportMessageReceived(ClientSessionInfo&, const kiv_psb_onflowtp_msg_info& message)
{
    // Checks run in order: data present, at least 40 bytes, at most 800, version 1, known message
    // type, matching application IDs. Only missing data and an unknown notify session return an
    // error; other bad messages are logged and answered KIV_OK.
    if (!message.data || message.data_len == 0) {
        KIV_LOG_INPUT(_logger, Logger::warn, QStringLiteral("VORP: ONFLOWTP received a message with no data"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const char* data = reinterpret_cast<const char*>(message.data);
    if (message.data_len < uint32_t(vorpHeaderSize)) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("VORP: ONFLOWTP received a message that is too small to be an VORP message"));
        return KIV_OK;
    }
    if (message.data_len > uint32_t(vorpMaxMessage)) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("VORP: ONFLOWTP received a message that exceeds the maximum payload size (")
                          + number(vorpMaxMessage) + QLatin1Char(')'));
        return KIV_OK;
    }
    const uint8_t version = uint8_t(data[0]);
    if (version != vorpVersion) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("VORP: received an VORP message version ") + number(version)
                          + QStringLiteral("(this implementation is version ") + number(vorpVersion)
                          + QStringLiteral(" only)"));
        return KIV_OK;
    }
    const uint16_t sourceApp = qFromBigEndian<quint16>(data + 2);
    const uint16_t destinationApp = qFromBigEndian<quint16>(data + 4);
    const bool request = message.msg_type == PathMessage;
    if (message.msg_type != PathMessage && message.msg_type != NotifyMessage) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("VORP: unknown TP message type (") + number(message.msg_type) + QLatin1Char(')'));
        return KIV_OK;
    }
    // A Path must go from initiator (100) to responder (101), and a notify the other way.
    const uint16_t expectedSource = request ? initiatorAppId : responderAppId;
    const uint16_t expectedDestination = request ? responderAppId : initiatorAppId;
    if (sourceApp != expectedSource || destinationApp != expectedDestination) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("VORP: unexpected app-id for a ") + QLatin1String(request ? "PATH" : "NOTIFY")
                          + QStringLiteral(" message: src_app_id is ") + number(sourceApp) + QStringLiteral(" (")
                          + number(expectedSource) + QStringLiteral(" expected); dst_app_id is ") + number(destinationApp)
                          + QStringLiteral(" (") + number(expectedDestination) + QStringLiteral(" expected)"));
        return KIV_OK;
    }
    VORPClientBase* owner = nullptr;
    if (!request) {
        // A notify answers a request sent from here, so it belongs to this host's initiator end.
        auto it = find(message.session, VORPSession::Initiator);
        if (it == _sessions.end()) {
            KIV_LOG_INPUT(_logger, Logger::error,
                          QStringLiteral("VORP: ONFLOWTP reports a NOTIFY message that corresponds to no VORPSession"));
            return KIV_ERR_INVALID_PARAMETER;
        }
        owner = it->second.owner;
    } else {
        auto it = find(message.session, VORPSession::Responder);
        // A Path with no responder end here is taken as this host's own request seen again, and it
        // is dropped.
        if (it == _sessions.end()) {
            KIV_LOG_INPUT(_logger, Logger::warn,
                          QStringLiteral("Packet received on the same host that it was sent from, discarding.."));
            return KIV_OK;
        }
        owner = it->second.owner;
        // Kept so that a later sendVORPResponse can echo them in its notify header.
        owner->_vorpHop = uint8_t(data[1]);
        owner->_vorpRequestTtl = message.ip_ttl;
    }
    const char* name = data + 8;
    // The name ends at its first zero byte or fills all 32 bytes: "node-a" followed by zeros gives
    // "node-a".
    const void* zero = std::memchr(name, 0, 32);
    VORPMessage delivered;
    delivered.payload = data + vorpHeaderSize;
    // Points into the transport's buffer, so it is valid only during onVORPMsgReceived; e.g. 140
    // bytes received give a 100-byte payload.
    delivered.length = int(message.data_len) - vorpHeaderSize;
    delivered.hopNumber = uint8_t(data[1]);
    delivered.ttl = uint8_t(data[6]);
    delivered.senderHostName = QString::fromLatin1(name, zero ? int(static_cast<const char*>(zero) - name) : 32);
    owner->onVORPMsgReceived(delivered);
    return KIV_OK;
}

int VORPManager::transportSessionDown(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& id)
{
    // The initiator end is tried first, so when both ends of the identity live here, only the
    // initiator's owner is told.
    auto it = find(id, VORPSession::Initiator);
    if (it == _sessions.end())
        it = find(id, VORPSession::Responder);
    if (it == _sessions.end()) {
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("VORP: ONFLOWTP reports a message that corresponds to no VORPSession"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    it->second.owner->onVORPTransportSessionDown();
    return KIV_OK;
}

int VORPManager::routeChanged(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& id)
{
    // Only initiator ends are looked up; a responder end with this identity gets no route-change
    // call.
    auto it = find(id, VORPSession::Initiator);
    if (it == _sessions.end()) {
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("VORP: ONFLOWTP reports a route changed that corresponds to no initiator VORPSession"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    it->second.owner->onVORPRouteChanged();
    return KIV_OK;
}

} // namespace kiv
