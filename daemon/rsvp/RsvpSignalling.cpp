// Path signalling of the endpoint stack: own senders' Path, refresh and PathTear, the receive
// handlers, time-outs of received Path state and the PathErr answer to unknown objects.
#include "rsvp/RsvpMessage.h"
#include "rsvp/RsvpStack.h"
#include "rsvp/RsvpWire.h"

#include <cmath>
#include <cstring>

namespace kiv {

using namespace rsvpwire;

namespace {

// Whole number of an IEEE single, truncated towards zero, held within 32 bits.
int32_t wholeOf(uint32_t bits)
{
    // Reinterprets the 32 bits as a float rather than converting the integer; e.g. the bits of
    // 1500.75f give 1500 and those of -2.5f give -2.
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // NaN compares false with both bounds below and would otherwise reach the conversion, so it
    // maps to 0 first.
    if (std::isnan(f))
        return 0;
    // Converting a float outside the int32_t range is undefined behaviour, so values at or beyond
    // either end clamp; 3e9f gives INT32_MAX.
    if (f >= 2147483647.0f)
        return INT32_MAX;
    if (f <= -2147483648.0f)
        return INT32_MIN;
    return int32_t(f);
}

// The size comes from the object's own first two bytes, so the copy holds the header and payload
// exactly as long as the object declares.
std::vector<uint8_t> objectCopy(const uint8_t* object) { return std::vector<uint8_t>(object, object + get16(object)); }

bool samePayload(const std::vector<uint8_t>& stored, const uint8_t* received)
{
    // An empty or header-only stored object never matches, so a first metadata object on a known
    // session counts as a change.
    if (stored.size() < 8)
        return false;
    // Only the payloads are compared, not the object headers.
    const rsvp_data_view a = rsvp_data_from_obj(stored.data());
    const rsvp_data_view b = rsvp_data_from_obj(received);
    return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

} // namespace

// Makes the session as one of the host's own, or reuses any existing one with this id, including
// one made by a received Path. It stores the payload and sends the first Path at once. On failure
// it returns null and removes only what this call added.
rsvp_session* rsvp_api_sender(const rsvp_session_id& id, int32_t rate, int32_t peak, int32_t bucket,
                              const uint8_t* payload, uint16_t length)
{
    RSVP_LOG(4, "Creating/modifying API Sender for " << rsvp_session_text(id));
    rsvp_session* session = get_or_create_session_from_id(id, false);
    if (!session)
        return nullptr;
    // Read before the flag is set below, so that abandon can tell a sender that existed before
    // this call from one this call made.
    const bool wasSender = session->flags & RSVP_SESSION_OWN_SENDER;
    // A new sender whose first Path cannot leave (no socket for its source, say) would only fail
    // again at every refresh, long after its caller was told: it ends here; state received from
    // a peer stays.
    const auto abandon = [&]() -> rsvp_session* {
        if (!wasSender) {
            session->flags &= ~uint32_t(RSVP_SESSION_OWN_SENDER);
            if (!(session->flags & RSVP_SESSION_RECEIVED_PATH))
                rsvp_db_delete(session);
        }
        return nullptr;
    };
    session->flags |= RSVP_SESSION_OWN_SENDER;
    // A null payload or zero length leaves any stored object as it was. Otherwise the object
    // matching the session type is rebuilt.
    if (payload && length) {
        const bool transport = isTransportSession(id.sid_ctype);
        std::vector<uint8_t>& object = transport ? session->transport_data : session->metadata;
        if (!rsvp_build_data_object(transport ? RSVP_TRANSPORT_DATA : RSVP_METADATA, payload, length, object))
            return abandon();
    }
    session->sender_rate = rate;
    session->sender_peak = peak;
    session->sender_bucket = bucket;
    return rsvp_sig_path_send(session) ? session : abandon();
}

// PATH_SENT records that a Path left during this refresh period, so the timer tick does not send a
// second one. rsvp_sig_refresh_one_session clears the flag afterwards.
bool rsvp_sig_path_send(rsvp_session* session)
{
    RSVP_LOG(4, "Sending Path for " << rsvp_session_text(session->id));
    if (!create_send_free_rsvp(*session, session->id.sid_src_addr, session->id.sid_dest_addr, RSVP_MSG_PATH, true))
        return false;
    session->flags |= RSVP_SESSION_PATH_SENT;
    // A transport payload travels in one Path; metadata is repeated in every refresh.
    session->transport_data.clear();
    return true;
}

bool rsvp_api_remove_sender(const rsvp_session_id& id)
{
    RSVP_LOG(4, "Removing API Sender for " << rsvp_session_text(id));
    rsvp_session* session = find_session_from_id(id);
    if (!session) {
        RSVP_LOG(4, "Session not found in database");
        return false;
    }
    // A session known only from a received Path is left alone, and the call still reports true.
    if (session->flags & RSVP_SESSION_OWN_SENDER)
        rsvp_sig_path_destroy(RSVP_REMOVE_REQUEST, session);
    return true;
}

void rsvp_sig_path_destroy(int reason, rsvp_session* session)
{
    // Kept because the client callbacks below may delete the record; the pointer is used again
    // only after a fresh lookup by this handle.
    const rsvp_session_handle handle = session->handle;
    if (session->flags & RSVP_SESSION_OWN_SENDER) {
        RSVP_LOG(4, "Sending PathTear for " << rsvp_session_text(session->id));
        // The PathTear's send result is ignored: the state goes away whether or not the message
        // left.
        create_send_free_rsvp(*session, session->id.sid_src_addr, session->id.sid_dest_addr, RSVP_MSG_PATH_TEAR, true);
    }
    // A removal asked for through the local API is not reported back to clients; time-outs and
    // received PathTears are.
    if (reason != RSVP_REMOVE_REQUEST) {
        if (isTransportSession(session->id.sid_ctype)) {
            RSVP_LOG(4, "rsvp_sig_path_tear receive: PATH tear received");
            rsvp_tp_process_event_base(RSVP_EVT_SESSION_DOWN, RSVP_MSG_PATH_TEAR, session, handle);
        } else {
            rsvp_fmd_process_event_base(RSVP_EVT_SESSION_DOWN, RSVP_MSG_PATH_TEAR, session);
        }
        // The client may have ended the session itself while it was told.
        session = rsvp_session_from_handle(handle);
        if (!session)
            return;
    }
    session->flags &= ~uint32_t(RSVP_SESSION_OWN_SENDER | RSVP_SESSION_RECEIVED_PATH);
    RSVP_LOG(4, "Session entry for " << rsvp_session_text(session->id) << " is being removed");
    rsvp_db_delete(session);
}

// A missing or badly sized object drops the message silently. An unknown object is answered with a
// PathErr and makes no state. Only a fully parsed Path creates or refreshes a session.
void rsvp_sig_path_receive(const uint8_t* message, const sockaddr_storage& sender, uint8_t ttl)
{
    rsvp_path_objects o;
    rsvp_obj_expect table[9];
    rsvp_path_table(o, table);
    uint16_t code = 0;
    const int parsed = rsvp_sig_obj_parse("Path", table, message, &code);
    if (parsed == RSVP_PARSE_BAD_LENGTH || parsed == RSVP_PARSE_MISSING_OBJECT)
        return;

    // The SESSION object's C-type decides the address family that the hop must share.
    const uint8_t ctype = o.session[3];
    const int family = familyOfSession(ctype);
    rsvp_hop hop;
    rsvp_hop_from_obj(o.hop, hop);
    if (parsed == RSVP_PARSE_UNKNOWN_OBJECT) {
        // The error node is the SESSION's destination; the answer goes back to the previous hop.
        rsvp_session_id target;
        if (!rsvp_session_id_from_obj(o.session, nullptr, target) || hop.address.ss_family != family)
            return;
        if (!rsvp_unicast_address(hop.address)) {
            if (rsvp_first_time_for_sender(RSVP_ONCE_NON_UNICAST_HOP, sender))
                RSVP_LOG(3, "Path from " << rsvp_address_text(sender) << " with RSVP_HOP "
                                         << rsvp_address_text(hop.address)
                                         << ": no Path error to a hop that is not one host; dropped");
            return;
        }
        sockaddr_storage node = target.sid_dest_addr;
        // The error node is sent as a bare address, without the session's destination port.
        std::memset(portField(node), 0, 2);
        rsvp_sig_path_err_send(o.session, node, hop.address, o.sender_template, o.tspec, 13, code);
        return;
    }
    if (parsed != RSVP_PARSE_OK)
        return;

    rsvp_session_id id;
    if (!rsvp_session_id_from_obj(o.session, o.sender_template, id))
        return;
    // Looked up before the create below, which would otherwise hide whether this Path made the
    // session.
    const bool known = find_session_from_id(id) != nullptr;
    // Created as received state, which counts against its own limit and not against the host's own
    // sessions.
    rsvp_session* session = get_or_create_session_from_id(id, true);
    if (!session) {
        if (rsvp_first_time_for_sender(RSVP_ONCE_REFUSED_PATH, sender))
            RSVP_LOG(1, "Maximum RSVP session limit reached. Path from " << rsvp_address_text(sender)
                                                                         << " refused; later ones from it are not logged");
        return;
    }
    const rsvp_session_handle handle = session->handle;
    rsvp_tspec_bits tspec{};
    if (o.tspec)
        rsvp_tspec_from_obj(o.tspec, tspec);
    // Without a TSPEC the stored values stay, so a missing TSPEC never counts as a change. A TSPEC
    // whose rate is 1000.9f stores 1000.
    const int32_t rate = o.tspec ? wholeOf(tspec.rate) : session->received_rate;
    const int32_t peak = o.tspec ? wholeOf(tspec.peak) : session->received_peak;
    const int32_t bucket = o.tspec ? wholeOf(tspec.bucket) : session->received_bucket;
    // Stays false for a new session. For a known one it is set when the traffic values, the hop's
    // address bytes or the hop handle differ from those stored.
    bool changed = false;
    if (!known) {
        session->received_rate = rate, session->received_peak = peak, session->received_bucket = bucket;
        session->prev_hop = hop.address;
        session->prev_hop_handle = hop.handle;
    } else {
        changed = rate != session->received_rate || peak != session->received_peak || bucket != session->received_bucket
                  || std::memcmp(&hop.address, &session->prev_hop, sizeof hop.address) != 0
                  || hop.handle != session->prev_hop_handle;
        session->received_rate = rate, session->received_peak = peak, session->received_bucket = bucket;
        session->prev_hop = hop.address;
        session->prev_hop_handle = hop.handle;
    }
    session->ttl = ttl;

    bool delivered = false;
    if (isTransportSession(ctype)) {
        RSVP_LOG(4, "PATH Message received with a Tranport-Object.");
        // A payload is kept only for an enabled client. A Path without a TRANSPORT_DATA object may
        // still deliver a payload stored earlier and not yet delivered.
        if (rsvp_tp_client_enabled(id.sid_client_id) && o.transport_data)
            session->transport_data = objectCopy(o.transport_data);
        if (!session->transport_data.empty()) {
            delivered = rsvp_tp_process_event_base(RSVP_EVT_MSG, RSVP_MSG_PATH, session, handle);
            session = rsvp_session_from_handle(handle);
            if (!session)
                return;
            // A delivered payload is dropped, so a later refresh without new data does not report
            // it again.
            if (delivered)
                session->transport_data.clear();
        }
    } else if (rsvp_fmd_client_enabled() && o.metadata) {
        RSVP_LOG(4, "PATH Message received with a Metadata-Object.");
        // A new session reports MSG. A known one reports ROUTE_CHANGED only when the payload bytes
        // differ, and an identical refresh reports nothing.
        if (!known) {
            session->metadata = objectCopy(o.metadata);
            RSVP_LOG(4, "New Metadata Payload received. Notifying client.");
            delivered = rsvp_fmd_process_event_base(RSVP_EVT_MSG, RSVP_MSG_PATH, session);
        } else if (!samePayload(session->metadata, o.metadata)) {
            session->metadata = objectCopy(o.metadata);
            RSVP_LOG(4, "Change in Metadata Payload received. Notifying client.");
            rsvp_fmd_process_event_base(RSVP_EVT_ROUTE_CHANGED, RSVP_MSG_PATH, session);
        }
        // The callback may have ended the session, so the record is found again by its handle.
        session = rsvp_session_from_handle(handle);
        if (!session)
            return;
    }
    // A new Path that no client took leaves no state behind, so unwanted Paths do not fill the
    // received-session limit.
    if (!known && !delivered) {
        rsvp_db_delete(session);
        return;
    }
    // Every accepted Path moves the time-out forward; e.g. a 30000 ms refresh period gives 150 s
    // from now.
    session->expiry = rsvp_stack_now() + rsvp_received_path_lifetime(rsvp_time_values_from_obj(o.time_values));
    // The flag is set only for a new or changed Path.
    if (!known || changed)
        session->flags |= RSVP_SESSION_RECEIVED_PATH;
}

// Only a transport session whose ERROR_SPEC matches the session's family and carries code 25 with
// value 20 is reported, as a route change. Any other found session only has its TTL recorded.
void rsvp_sig_path_err_receive(const uint8_t* message, const sockaddr_storage&, uint8_t ttl)
{
    rsvp_path_err_objects o;
    rsvp_obj_expect table[5];
    rsvp_path_err_table(o, table);
    const int parsed = rsvp_sig_obj_parse("Path error", table, message, nullptr);
    if (parsed == RSVP_PARSE_BAD_LENGTH || parsed == RSVP_PARSE_MISSING_OBJECT)
        return;
    rsvp_session_id id;
    rsvp_session* session = rsvp_session_id_from_obj(o.session, o.sender_template, id) ? find_session_from_id(id) : nullptr;
    if (!session) {
        RSVP_LOG(4, "session for " << rsvp_session_text(id) << " :Not found");
        return;
    }
    session->ttl = ttl;
    if (!isTransportSession(id.sid_ctype))
        return;
    // The ERROR_SPEC must be of the SESSION's family to be read in its form.
    if ((o.error_spec[3] == 2 ? AF_INET6 : AF_INET) != familyOfSession(id.sid_ctype))
        return;
    rsvp_error error;
    rsvp_error_from_obj(o.error_spec, error);
    if (error.code == 25 && error.value == 20)
        rsvp_tp_process_event_base(RSVP_EVT_ROUTE_CHANGED, RSVP_MSG_PATH_ERR, session, session->handle);
}

void rsvp_sig_path_tear_receive(const uint8_t* message, const sockaddr_storage&, uint8_t ttl)
{
    rsvp_path_tear_objects o;
    rsvp_obj_expect table[4];
    rsvp_path_tear_table(o, table);
    const int parsed = rsvp_sig_obj_parse("Path tear", table, message, nullptr);
    if (parsed == RSVP_PARSE_BAD_LENGTH || parsed == RSVP_PARSE_MISSING_OBJECT)
        return;
    rsvp_session* session = find_session_from_obj(o.session, o.sender_template);
    if (!session)
        return;
    // Stored before rsvp_sig_path_destroy notifies clients, because the notification copies the
    // session's TTL.
    session->ttl = ttl;
    rsvp_sig_path_destroy(RSVP_REMOVE_PATH_TEAR, session);
}

void rsvp_sig_transport_notify_receive(const uint8_t* message, const sockaddr_storage&, uint8_t ttl)
{
    rsvp_transport_notify_objects o;
    rsvp_obj_expect table[4];
    rsvp_transport_notify_table(o, table);
    // Unlike Path, a Transport Notify is dropped on any parse result other than OK, including an
    // unknown object.
    if (rsvp_sig_obj_parse("Transport Notify", table, message, nullptr) != RSVP_PARSE_OK)
        return;
    // The notify makes no database state. A session on the stack carries the id, payload and TTL
    // to the client, with no handle.
    rsvp_session transient{};
    if (!rsvp_session_id_from_obj(o.session, o.sender_template, transient.id) || !isTransportSession(transient.id.sid_ctype))
        return;
    transient.transport_data = objectCopy(o.transport_data);
    transient.ttl = ttl;
    rsvp_tp_process_event_base(RSVP_EVT_MSG, RSVP_MSG_TRANSPORT_NOTIFY, &transient, RSVP_NO_SESSION);
}

// Runs once per session on each timer tick, with that tick's time in seconds.
void rsvp_sig_refresh_one_session(rsvp_session* session, int64_t now)
{
    // Received state times out only when now is strictly past its expiry.
    if ((session->flags & RSVP_SESSION_RECEIVED_PATH) && now > session->expiry) {
        RSVP_LOG(4, "Received Path " << rsvp_session_text(session->id) << " is timing out");
        rsvp_sig_path_destroy(RSVP_REMOVE_TIMEOUT, session);
        return;
    }
    const rsvp_session_handle handle = session->handle;
    // A Path already sent in this period by a client request stands in for the refresh.
    if ((session->flags & RSVP_SESSION_OWN_SENDER) && !(session->flags & RSVP_SESSION_PATH_SENT)) {
        RSVP_LOG(4, "Refreshing one session");
        if (!rsvp_sig_path_send(session)) {
            // A failed refresh is reported to the session's client. Metadata sessions are reported
            // only when they carry metadata and the metadata client is enabled.
            bool told = false;
            if (isTransportSession(session->id.sid_ctype))
                told = rsvp_tp_process_event_base(RSVP_EVT_SEND_FAILED, RSVP_MSG_PATH, session, handle);
            else if (!session->metadata.empty() && rsvp_fmd_client_enabled())
                told = rsvp_fmd_process_event_base(RSVP_EVT_SEND_FAILED, RSVP_MSG_PATH, session);
            if (!told)
                RSVP_LOG(3, "Send fail: Notify to client failed");
            session = rsvp_session_from_handle(handle);
            if (!session)
                return;
        }
    }
    // Cleared on every tick that keeps the session, so the next tick sends again unless a Path
    // goes out in between.
    session->flags &= ~uint32_t(RSVP_SESSION_PATH_SENT);
}

} // namespace kiv
