/*
 * Connects the RSVP stack's C interface to the protocol framework. start brings the stack up,
 * registers the static callbacks, opens an incoming firewall rule when supported, watches the
 * stack's sockets and arms a single-shot refresh timer; stop undoes all of this. Service-side
 * calls create, refresh and end transport and metadata sessions, each keyed in _transport or
 * _metadata to the stack's session handle, while _down marks transport sessions the stack already
 * reported down. Stack callbacks reach the one instance through theInstance, check that it is
 * Running and turn events into broadcasts on the service dispatcher. Every session call requires
 * Running, and initTransportSession must precede the first PATH of a transport session.
 */
#include "rsvp/RsvpGlue.h"

#include "rsvp/RsvpWire.h"

#include "config/DynConf.h"
#include "log/InputLog.h"
#include "platform/FilePermission.h"
#include "platform/FirewallManager.h"

#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"
#include "kiv_results.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {

const QString section = QStringLiteral("RSVP");
// Read both by start and by the protocol descriptor: when true the stack starts in its UDP mode
// and the descriptor's second field is false.
const QString udpTestingKey = QStringLiteral("__enable_RSVPoUDP_ONLY_FOR_TESTING");
// Passed both when registering and when ending the transport callbacks; the two calls must use the
// same value.
constexpr uint16_t transportClientId = 1;
// Upper bound on a metadata message's data_len, checked in signalMetadata before any stack call.
constexpr uint32_t metadataLimit = 800;

// Set only by createRsvpGlue and cleared by the destructor; the static callbacks and instance()
// read it.
RsvpGlue* theInstance = nullptr;

// Falls back to the given default when DynConf is not initialised, so the glue can start without
// dynamic configuration.
bool setting(const QString& key, bool def) { return DynConf::initialized() ? DynConf::instance().getBool(section, key, def) : def; }
quint32 setting(const QString& key, quint32 def)
{
    return DynConf::initialized() ? DynConf::instance().getUInt32(section, key, def) : def;
}

QString code(int c) { return QString::number(c); }

// Frees a stack request record on every way out.
template <class Info>
struct InfoRecord {
    Info* info = nullptr;
    // free on a null pointer does nothing, so returning after a failed allocation that left info
    // null frees nothing.
    ~InfoRecord() { std::free(info); }
};

// Copies the six session-identifying fields of a stack event into the service-side id. fillTpInfo
// is its exact inverse, so a field added to one must be added to the other.
void sessionFromEvent(const rsvp_tp_info& info, kiv_psb_onflowtp_sessionid& s)
{
    s.ip_protocol = info.protocol;
    s.src_addr = info.src_addr;
    s.dst_addr = info.dest_addr;
    s.initiator_id = info.initiator;
    s.client_id = info.client_id;
    s.instance_id = info.instance_id;
}

void fillTpInfo(rsvp_tp_info& info, const kiv_psb_onflowtp_sessionid& s)
{
    info.protocol = s.ip_protocol;
    info.src_addr = s.src_addr;
    info.dest_addr = s.dst_addr;
    info.initiator = s.initiator_id;
    info.client_id = s.client_id;
    info.instance_id = s.instance_id;
}

} // namespace

RsvpGlue::AddressKey::AddressKey(const sockaddr_storage& a) : family(a.ss_family)
{
    // For any other family, port and bytes are left untouched.
    if (family != AF_INET && family != AF_INET6)
        return;
    port = rsvpwire::get16(rsvpwire::portField(a));
    // Copies as many address bytes as rsvpwire::addressBytes gives for the family.
    std::memcpy(bytes.data(), rsvpwire::addressField(a), size_t(rsvpwire::addressBytes(family)));
}

RsvpGlue::TransportKey::TransportKey(const kiv_psb_onflowtp_sessionid& s)
    : protocol(s.ip_protocol), source(s.src_addr), destination(s.dst_addr), initiator(s.initiator_id),
      clientId(s.client_id), instanceId(s.instance_id)
{
}

RsvpGlue::MetadataKey::MetadataKey(const kiv_psb_onflowmd_sessionid& s)
    : source(s.src_addr), destination(s.dst_addr), protocol(s.ip_protocol)
{
}

// The constructor does not set theInstance; createRsvpGlue does, so a glue built any other way
// receives no stack callbacks.
RsvpGlue::RsvpGlue(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
    : ProtocolInstance(QStringLiteral("RSVP"), serviceDispatcher, protocolDispatcher),
      _logger(LoggerRepository::getLogger("server.protocols.rsvp"))
{
    // Single-shot: each expiry re-arms through restartTimer with the stack's current refresh
    // interval, so a changed interval takes effect on the next round.
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &RsvpGlue::onRsvpTimeoutSlot);
    // Socket readiness reaches onRSVPMsgRecved through the RSVPMsgRecved signal, to which start
    // connects the notifiers.
    connect(this, &RsvpGlue::RSVPMsgRecved, this, &RsvpGlue::onRSVPMsgRecved);
    contract::registerRsvpProtocolFunctions(_functions, this);
}

RsvpGlue::~RsvpGlue()
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("Shutting down RSVP glue."));
    // A glue destroyed while Running shuts the stack down itself, so no notifier or timer outlives
    // it.
    if (_state == Running) {
        KIV_LOG(_logger, Logger::info, QStringLiteral("Trying to shut down RSVP before stopping it"));
        shutdownStack();
    }
    // Cleared only if it names this object; stack callbacks that arrive later are then turned away
    // by guard.
    if (theInstance == this)
        theInstance = nullptr;
    _functions.unregisterAll();
}

RsvpGlue* RsvpGlue::instance() { return theInstance; }

void RsvpGlue::logHook(int severity, const char* text)
{
    // The stack's lines start with "<operation>:<position>:", the place they come from: a line a
    // peer's message causes is limited per peer and place.
    const auto placeOf = [text] {
        const char* operationEnd = std::strchr(text, ':');
        const char* positionEnd = operationEnd ? std::strchr(operationEnd + 1, ':') : nullptr;
        return QByteArray::fromRawData(text, positionEnd ? int(positionEnd - text) : int(std::strlen(text)));
    };
    // Severities 1 and 2 always reach the input error log, whatever level the logger allows. 3
    // becomes a warning and anything else debug, and both are written only if that level is
    // enabled.
    if (severity == 1 || severity == 2) {
        InputLog::writeError(placeOf(), LogText::keepLines(QString::fromLocal8Bit(text)));
        return;
    }
    // Looked up on each call because logHook is static and gets no instance.
    Logger& logger = LoggerRepository::getLogger("server.protocols.rsvp");
    const Logger::Severity level = severity == 3 ? Logger::warn : Logger::debug;
    if (logger.isEnabled(level))
        InputLog::write(logger, level, placeOf(), LogText::keepLines(QString::fromLocal8Bit(text)));
}

int RsvpGlue::start()
{
    // Only Stopped may start. Starting marks the bring-up, and every failure path below returns to
    // Stopped.
    if (_state != Stopped) {
        log_error(QStringLiteral("Tried to start RSVP protocol while it was not stopped"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    _state = Starting;
    rsvp_ep_api_set_log_function(logHook);
    rsvp_ep_api_set_privilege_hooks(privilege_raise, privilege_reduce);
    int level = 0;
    // Maps the logger's most verbose enabled level to the stack's scale: debug gives 4; info,
    // success or warn give 3; error gives 2; nothing enabled gives 0.
    if (_logger.isEnabled(Logger::debug))
        level = 4;
    else if (_logger.isEnabled(Logger::info) || _logger.isEnabled(Logger::success) || _logger.isEnabled(Logger::warn))
        level = 3;
    else if (_logger.isEnabled(Logger::error))
        level = 2;
    rsvp_ep_api_set_log_level(level);

    if (!rsvp_ep_api_start(setting(udpTestingKey, false))) {
        log_error(QStringLiteral("RSVP code failed to start"));
        _state = Stopped;
        return KIV_ERR_FAILED;
    }
    // If either callback registration fails, the stack is stopped again so a later start begins
    // from a clean Stopped state.
    if (rsvp_ep_api_tp_init(transportClientId, transportCallback) != 0 || rsvp_ep_api_fmd_init(metadataCallback) != 0) {
        log_error(QStringLiteral("Failed to register callbacks with RSVP stack"));
        rsvp_ep_api_stop();
        _state = Stopped;
        return KIV_ERR_FAILED;
    }

    // Receiving does not wait for the firewall: without nftables the sockets still read what
    // the host lets through.
    FirewallManager firewall;
    // Remembered so that stop removes the rule only when this start added it.
    _firewallRule = firewall.isIncomingRsvpSupported() && firewall.allowRsvp();
    const int v4 = rsvp_ep_api_get_socket(2);
    if (v4 == -1)
        KIV_LOG(_logger, Logger::info, QStringLiteral("RSVP returned an invalid ipv4 socket, will not recieve ipv4 packets"));
    const int v6 = rsvp_ep_api_get_socket(23);
    if (v6 == -1)
        KIV_LOG(_logger, Logger::info, QStringLiteral("RSVP returned an invalid ip6 socket, will not recieve ipv6 packets"));
    // Creates one read notifier per valid socket, owned by _notifiers. A socket of -1 is skipped,
    // so the glue still runs with only one of the two.
    for (const int socket : {v4, v6}) {
        if (socket == -1)
            continue;
        auto notifier = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read, this);
        connect(notifier.get(), &QSocketNotifier::activated, this, &RsvpGlue::RSVPMsgRecved);
        _notifiers.push_back(std::move(notifier));
    }

    // Defaults when unset: 100 sessions, a 3600 s path lifetime and a 30 s refresh period.
    rsvp_ep_api_set_max_sessions(setting(QStringLiteral("max_sessions"), quint32(100)));
    rsvp_ep_api_set_max_path_lifetime(setting(QStringLiteral("max_path_lifetime"), quint32(3600)));
    rsvp_set_refresh_time(setting(QStringLiteral("refresh_period"), quint32(30)));
    // Running is set before the timer starts because onRsvpTimeoutSlot ignores expiries outside
    // Running.
    _state = Running;
    restartTimer();
    return KIV_OK;
}

void RsvpGlue::restartTimer()
{
    timeval period{};
    rsvp_ep_api_get_refresh_interval(&period);
    // Converts the stack's timeval to milliseconds: 30 s and 250000 µs give 30250 ms.
    _timer.start(int(period.tv_sec * 1000 + period.tv_usec / 1000));
}

void RsvpGlue::shutdownStack()
{
    // The timer and notifiers go first, so no slot calls into the stack while it is being stopped.
    _timer.stop();
    _notifiers.clear();
    // Deregistration failures are only logged; the stack is stopped regardless.
    if (const int r = rsvp_ep_api_tp_end(transportClientId))
        log_error(QStringLiteral("RSVP code failed to deregister TP client. RSVP error code: ") + code(r)
                  + QStringLiteral(". Trying shutdown."));
    if (const int r = rsvp_ep_api_fmd_end())
        log_error(QStringLiteral("RSVP code failed to deregister FMD client. RSVP error code: ") + code(r)
                  + QStringLiteral(". Trying shutdown."));
    rsvp_ep_api_stop();
    // The stack freed every session: no handle kept here names anything any more.
    _transport.clear();
    _down.clear();
    _metadata.clear();
}

int RsvpGlue::stop()
{
    KIV_LOG(_logger, Logger::success, QStringLiteral("Stopping RSVP."));
    if (_state != Running) {
        log_error(QStringLiteral("Tried to stop RSVP protocol while it was not running"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    // In Stopping, every session call and callback that checks for Running refuses while the stack
    // is taken down.
    _state = Stopping;
    // Nothing should outlive its owner or its time-out: what is still held here was left behind.
    KIV_LOG(_logger, Logger::info, QStringLiteral("RSVP sessions held at stop: ") + QString::number(rsvp_db_count()));
    for (const std::string& held : rsvp_db_describe())
        KIV_LOG(_logger, Logger::info, QStringLiteral("RSVP session held at stop: ") + QString::fromStdString(held));
    shutdownStack();
    _state = Stopped;
    // Only the flag saved in start decides whether the rule is removed.
    if (_firewallRule)
        FirewallManager().disallowRsvp();
    _firewallRule = false;
    return KIV_OK;
}

void RsvpGlue::onRsvpTimeoutSlot()
{
    if (_state != Running) {
        log_error(QStringLiteral("Warning: received timeout event while protocol is not running"));
        return;
    }
    // The timer is re-armed even when processing fails, so refreshes go on.
    if (!rsvp_ep_api_process_event(RSVP_EVENT_TIMER, -1))
        log_error(QStringLiteral("RSVP timeout refresh failed"));
    restartTimer();
}

void RsvpGlue::onRSVPMsgRecved(int socket)
{
    // The sender is known once the stack has read the message; until then the lines of every
    // message share one key.
    InputPeerScope unknownSender{QString()};
    KIV_LOG_INPUT(_logger, Logger::info, QStringLiteral("Processing RSVP message received from network."));
    if (_state != Running) {
        log_error(QStringLiteral("Warning: received 'socket fd ready' event while protocol is not running"));
        return;
    }
    // The notifier's socket is handed to the stack; the timer path passes -1 instead.
    if (!rsvp_ep_api_process_event(RSVP_EVENT_SOCKET, socket))
        log_error(QStringLiteral("RSVP receive message call failed"));
}

int RsvpGlue::initTransportSession(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& session)
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("Initializing RSVP session (no PATH message sent yet)"));
    if (_state != Running) {
        log_error(QStringLiteral("RSVP protocol is not running, cannot initialize session"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    // Inserts the key with RSVP_NO_SESSION as a placeholder; the stack session is created only by
    // the first PATH in sendTransportMessage. A duplicate key leaves the existing entry untouched
    // and is refused.
    if (!_transport.emplace(TransportKey(session), RSVP_NO_SESSION).second) {
        log_error(QStringLiteral("Trying to initialize a RSVP session that exists already"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    return KIV_OK;
}

int RsvpGlue::sendTransportMessage(ClientSessionInfo&, const kiv_psb_onflowtp_msg_info& message)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Sending message."));
    if (_state != Running) {
        log_error(QStringLiteral("RSVP protocol is not running, cannot send message"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    // Type 0 is PATH and type 1 is NOTIFY, as the branches and log texts below use them.
    if (message.msg_type != 0 && message.msg_type != 1) {
        log_error(QStringLiteral("Received an unknown RSVP-TP message type"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const auto entry = _transport.find(TransportKey(message.session));
    if (entry == _transport.end()) {
        log_error(message.msg_type == 1
                      ? QStringLiteral("Trying to send a transport NOTIFY message for a session that does not exist")
                      : QStringLiteral("Trying to send a transport PATH message for a non-existing session. Please initialize it first"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    InfoRecord<rsvp_tp_info> record;
    if (const int r = rsvp_ep_api_tp_info_alloc(&record.info)) {
        log_error(QStringLiteral("Could not allocate RSVP-TP info data structure. RSVP error code: ") + code(r));
        return KIV_ERR_NO_MEMORY;
    }
    rsvp_tp_info& info = *record.info;
    // Both length fields get the same value, cut to 16 bits; data points at the caller's buffer,
    // which must stay valid for the send call.
    info.data_len = info.data_len2 = uint16_t(message.data_len);
    info.data = message.data;
    if (message.msg_type == 1) {
        rsvp_session_handle on = RSVP_NO_SESSION;
        // A NOTIFY with a remote address is sent directly to it, carrying the session fields and
        // no handle. Without one it travels hop by hop on the stored handle, which is still
        // RSVP_NO_SESSION if no PATH has been sent.
        if (message.remote_ip.ss_family != 0) {
            fillTpInfo(info, message.session);
            info.tx_type = RSVP_TP_TX_NOTIFY_DIRECT;
            info.target = message.remote_ip;
        } else {
            info.tx_type = RSVP_TP_TX_NOTIFY_HOP;
            on = entry->second;
        }
        if (const int r = rsvp_ep_api_tp_send_msg(&info, on)) {
            log_error(QStringLiteral("Could not send RSVP-TP NOTIFY message. RSVP error code: ") + code(r));
            return KIV_ERR_FAILED;
        }
        return KIV_OK;
    }
    // An already-initiated session only refreshes its PATH on the stored handle.
    if (entry->second != RSVP_NO_SESSION) {
        info.tx_type = RSVP_TP_TX_PATH;
        if (const int r = rsvp_ep_api_tp_send_msg(&info, entry->second)) {
            log_error(QStringLiteral("Could not send RSVP-TP PATH message. RSVP error code: ") + code(r));
            return KIV_ERR_FAILED;
        }
        return KIV_OK;
    }
    // First PATH: the stack creates the session and returns its handle, which is stored so that
    // later PATHs, hop NOTIFYs and termination use it.
    fillTpInfo(info, message.session);
    rsvp_session_handle handle = RSVP_NO_SESSION;
    if (const int r = rsvp_ep_api_tp_initiate_session(&info, &handle)) {
        log_error(QStringLiteral("Could not initiate RSVP-TP session. RSVP error code: ") + code(r));
        return KIV_ERR_FAILED;
    }
    if (handle == RSVP_NO_SESSION) {
        log_error(QStringLiteral("RSVP-TP session returned a null handle"));
        return KIV_ERR_FAILED;
    }
    entry->second = handle;
    return KIV_OK;
}

int RsvpGlue::terminateTransportSession(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& session)
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("Terminating RSVP session."));
    if (_state != Running) {
        log_error(QStringLiteral("RSVP protocol is not running, there is no session to terminate"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    const TransportKey key(session);
    const auto entry = _transport.find(key);
    if (entry == _transport.end()) {
        log_error(QStringLiteral("Trying to terminate a non-existing session."));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const rsvp_session_handle handle = entry->second;
    // The entry is removed before the stack call, so even a failed stack termination leaves no key
    // behind.
    _transport.erase(entry);
    if (handle == RSVP_NO_SESSION) {
        KIV_LOG(_logger, Logger::warn, QStringLiteral("Terminating a RSVP-TP session for which no PATH message was sent"));
        return KIV_OK;
    }
    const auto down = _down.find(key);
    // The stack already reported this session down, so it is not terminated again through the
    // stack.
    if (down != _down.end() && down->second) {
        _down.erase(down);
        return KIV_OK;
    }
    // Drops any mark left for the key before the stack call.
    _down.erase(key);
    if (const int r = rsvp_ep_api_tp_terminate_session(handle)) {
        log_error(QStringLiteral("Could not terminate RSVP-TP session. RSVP error code: ") + code(r));
        return KIV_ERR_FAILED;
    }
    return KIV_OK;
}

int RsvpGlue::signalMetadata(ClientSessionInfo&, const kiv_psb_onflowmd_msg_info& message)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Signaling rsvp-metadata."));
    if (_state != Running) {
        log_error(QStringLiteral("RSVP protocol is not running, cannot signal metadata"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    // Example: 800 bytes pass; 801 returns KIV_ERR_PARAMETER_TOO_BIG before any allocation.
    if (message.data_len > metadataLimit) {
        log_error(QStringLiteral("Metadata message size (") + QString::number(message.data_len)
                  + QStringLiteral(") is exceeding RSVP payload size limit (") + QString::number(metadataLimit)
                  + QStringLiteral(")."));
        return KIV_ERR_PARAMETER_TOO_BIG;
    }
    InfoRecord<rsvp_fmd_info> record;
    if (const int r = rsvp_ep_api_fmd_info_alloc(&record.info)) {
        log_error(QStringLiteral("Could not allocate RSVP-FMD info data structure. RSVP error code: ") + code(r));
        return KIV_ERR_NO_MEMORY;
    }
    rsvp_fmd_info& info = *record.info;
    info.data_len = info.data_len2 = uint16_t(message.data_len);
    info.data = message.data;
    const MetadataKey key(message.session);
    const auto entry = _metadata.find(key);
    // A known session is refreshed on its handle; only RSVP_EP_ERR_NO_SESSION falls through to
    // initiating a new one.
    if (entry != _metadata.end()) {
        const int r = rsvp_ep_api_fmd_send_msg(&info, entry->second);
        if (r == 0)
            return KIV_OK;
        if (r != RSVP_EP_ERR_NO_SESSION) {
            log_error(QStringLiteral("Could not send RSVP-FMD PATH message. RSVP error code: ") + code(r));
            return KIV_ERR_FAILED;
        }
        // The stack dropped the session (torn down from outside): start it afresh.
        _metadata.erase(entry);
    }
    // The session fields are filled only for initiation; a refresh on a handle is sent without
    // them.
    info.src_addr = message.session.src_addr;
    info.dest_addr = message.session.dst_addr;
    info.protocol = message.session.ip_protocol;
    rsvp_session_handle handle = RSVP_NO_SESSION;
    if (const int r = rsvp_ep_api_fmd_initiate_session(&info, &handle)) {
        log_error(QStringLiteral("Could not initiate RSVP-FMD session. RSVP error code: ") + code(r));
        return KIV_ERR_FAILED;
    }
    if (handle == RSVP_NO_SESSION) {
        log_error(QStringLiteral("RSVP-FMD session returned a null handle"));
        return KIV_ERR_FAILED;
    }
    // Stored under the same key whether the session is new or replaces one the stack dropped.
    _metadata[key] = handle;
    return KIV_OK;
}

int RsvpGlue::terminateMetadataSession(ClientSessionInfo&, const kiv_psb_onflowmd_sessionid& session)
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("Terminating RSVP metadata session."));
    if (_state != Running) {
        log_error(QStringLiteral("RSVP protocol is not running, there is no session to terminate"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    const auto entry = _metadata.find(MetadataKey(session));
    if (entry == _metadata.end()) {
        log_error(QStringLiteral("Trying to terminate a non-existing session."));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const rsvp_session_handle handle = entry->second;
    // Erased before the stack call, as in terminateTransportSession, so a failed termination
    // leaves no stale handle.
    _metadata.erase(entry);
    if (const int r = rsvp_ep_api_fmd_terminate_session(handle)) {
        log_error(QStringLiteral("Could not terminate RSVP-FMD session. RSVP error code: ") + code(r));
        return KIV_ERR_FAILED;
    }
    return KIV_OK;
}

// --- The stack's callbacks ------------------------------------------------------------------

namespace {

// The callbacks are static, so they need the single instance and the Running state; events during
// Starting or Stopping are skipped.
bool guard()
{
    if (!theInstance) {
        log_error(QStringLiteral("Warning: RSVP callback called, but protocol has not been initialized yet (very strange!). Skipping."));
        return false;
    }
    if (theInstance->state() != RsvpGlue::Running) {
        log_error(QStringLiteral("Warning: RSVP callback called while protocol is not running. Skipping."));
        return false;
    }
    return true;
}

} // namespace

int RsvpGlue::transportCallback(rsvp_tp_info* info, rsvp_session_handle handle)
{
    if (!guard() || !info)
        return RSVP_EP_ERR_NOT_ENABLED;
    return theInstance->transportEvent(*info, handle);
}

int RsvpGlue::metadataCallback(rsvp_fmd_info* info, rsvp_session_handle handle)
{
    if (!guard() || !info)
        return RSVP_EP_ERR_NOT_ENABLED;
    return theInstance->metadataEvent(*info, handle);
}

int RsvpGlue::transportEvent(rsvp_tp_info& info, rsvp_session_handle handle)
{
    kiv_psb_onflowtp_sessionid session{};
    sessionFromEvent(info, session);
    const TransportKey key(session);
    // Every branch returns 0 to the stack, even for an unknown session or a failed broadcast.
    switch (info.event) {
    case RSVP_EVT_MSG:
        messageReceived(session, info, handle);
        return 0;
    case RSVP_EVT_ROUTE_CHANGED: {
        const auto entry = _transport.find(key);
        // Broadcasts only for a known, already-initiated session whose stored handle matches the
        // stack's.
        if (entry == _transport.end())
            log_error(QStringLiteral("Received RouteChanged event on RSVP-TP callback for an unknown session"));
        else if (entry->second == RSVP_NO_SESSION)
            log_error(QStringLiteral("Warning: received RouteChanged for a session that has not been initiated (yet) at RSVP level"));
        else if (entry->second != handle)
            log_error(QStringLiteral("Warning: session handle passed from RSVP does not match the session handle stored in the glue database"));
        else if (_serviceDispatcher.broadcast(_session, fid::service::TransportRouteChanged, session) < 0)
            log_error(QStringLiteral("Could notnotify the KIV of RSVP route change event"));
        return 0;
    }
    case RSVP_EVT_SESSION_DOWN: {
        const auto entry = _transport.find(key);
        if (entry == _transport.end()) {
            log_error(QStringLiteral("Received SessionDown event on RSVP-TP callback for an unknown session"));
        } else if (entry->second == RSVP_NO_SESSION) {
            log_error(QStringLiteral("Received SessionDown event for a session that has not been initiated at RSVP level"));
        } else if (entry->second != handle) {
            log_error(QStringLiteral("Warning: session handle passed from RSVP does not match the session handle stored in the Glue database"));
        } else {
            // Marked before the broadcast, so a terminateTransportSession for this key, even one
            // made during the broadcast, skips the stack call.
            _down[key] = true;
            if (_serviceDispatcher.broadcast(_session, fid::service::TransportSessionDown, session) < 0) {
                log_error(QStringLiteral("Could notnotify the KIV of RSVP session tear down"));
                // Nobody owns it, so nobody will terminate it.
                _transport.erase(key);
                _down.erase(key);
            }
        }
        return 0;
    }
    default:
        log_error(QStringLiteral("Received unknown event type on RSVP-TP callback"));
        return 0;
    }
}

void RsvpGlue::messageReceived(const kiv_psb_onflowtp_sessionid& session, const rsvp_tp_info& info,
                               rsvp_session_handle handle)
{
    kiv_psb_onflowtp_msg_info message{};
    message.session = session;
    message.remote_ip.ss_family = AF_INET;
    message.data_len = info.data_len;
    message.data = info.data;
    message.ip_ttl = info.ip_ttl;
    if (info.rx_msg == RSVP_MSG_PATH) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Processing received PATH message."));
        const TransportKey key(session);
        auto entry = _transport.find(key);
        if (entry == _transport.end()) {
            KIV_LOG_INPUT(_logger, Logger::info,
                          QStringLiteral("Received a Transport PATH message for a non-existing session. Creating session first."));
            // A new session can only be recorded with the stack's handle, since later PATHs are
            // matched against it.
            if (handle == RSVP_NO_SESSION) {
                KIV_LOG_INPUT_ERROR(QStringLiteral("Received PATH message with NULL session handle. Discarding it."));
                return;
            }
            entry = _transport.emplace(key, handle).first;
            if (_serviceDispatcher.broadcast(_session, fid::service::TransportSessionCreated, session) < 0) {
                KIV_LOG_INPUT_ERROR(QStringLiteral("Could not notify the KIV of new onflowtp session"));
                // Refused: no owner will terminate it; the trace's next Path is offered again.
                _transport.erase(key);
                return;
            }
            // Looked up again because the broadcast's receivers may change _transport; if the
            // session is gone, the message is dropped.
            entry = _transport.find(key);
            if (entry == _transport.end())
                return;
        }
        // Reached for a key created by initTransportSession whose first PATH has not been sent
        // yet.
        if (entry->second == RSVP_NO_SESSION) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Received PATH message for a session that has not been initiated at RSVP level. Discarding it."));
            return;
        }
        if (entry->second != handle) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Session handle received with PATH message does not match the one stored in the glue db. Discarding message."));
            return;
        }
        message.msg_type = 0;
    } else if (info.rx_msg == RSVP_MSG_TRANSPORT_NOTIFY) {
        KIV_LOG_INPUT(_logger, Logger::info, QStringLiteral("Processing received TRANSPORT-NOTIFY message."));
        // NOTIFY messages are passed on without any lookup, so they need no known session.
        message.msg_type = 1;
    } else {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Received unknown message type on RSVP-TP callback"));
        return;
    }
    // PATH and NOTIFY share this broadcast and are told apart by msg_type.
    if (_serviceDispatcher.broadcast(_session, fid::service::TransportMessageReceived, message) < 0)
        KIV_LOG_INPUT_ERROR(QStringLiteral("Could not notify the KIV of RSVP message reception"));
}

int RsvpGlue::metadataEvent(rsvp_fmd_info& info, rsvp_session_handle handle)
{
    kiv_psb_onflowmd_sessionid session{};
    session.src_addr = info.src_addr;
    session.dst_addr = info.dest_addr;
    session.ip_protocol = info.protocol;
    // Metadata sessions are keyed only by the two addresses and the protocol.
    const auto entry = _metadata.find(MetadataKey(session));
    if (entry == _metadata.end()) {
        // Metadata another host signals towards this one ends here, every refresh of it: limited
        // per sender like every line a received message causes.
        KIV_LOG_INPUT_ERROR(QStringLiteral("Received NoRoute event on RSVP-FMD callback for an unknown session"));
        return 0;
    }
    if (entry->second != handle) {
        log_error(QStringLiteral("Warning: session handle passed from RSVP does not match the session handle stored in the Glue database"));
        return 0;
    }
    if (info.event != RSVP_EVT_SESSION_DOWN) {
        log_error(QStringLiteral("Received unknown event type on RSVP-FMD callback"));
        return 0;
    }
    // The stack removes the session right after this call: its handle is dead whatever the
    // broadcast answers.
    _metadata.erase(entry);
    if (_serviceDispatcher.broadcast(_session, fid::service::MetadataSessionDown, session) < 0)
        log_error(QStringLiteral("Could not notify the KIV of RSVP-FMD session down"));
    return 0;
}

// --- Registry entry -------------------------------------------------------------------------

ProtocolInstance* createRsvpGlue(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
{
    // Enforces a single glue: a second call returns null and keeps the first instance.
    if (theInstance) {
        log_error(QStringLiteral("Trying to create more than one instance of RsvpGlue"));
        return nullptr;
    }
    theInstance = new RsvpGlue(serviceDispatcher, protocolDispatcher);
    return theInstance;
}

const ProtocolDescriptor* rsvpProtocolDescriptor()
{
    // Built once, on the first call, so the UDP testing setting is read then and later changes do
    // not reach the descriptor; the second field is the negation of that setting.
    static const ProtocolDescriptor descriptor{"RSVP", !setting(udpTestingKey, false), &createRsvpGlue};
    return &descriptor;
}

} // namespace kiv
