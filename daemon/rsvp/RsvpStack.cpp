/*
 * Holds the endpoint stack's one shared state in a static Stack: the session database, client
 * registrations, limits, log-once memories and clock. Sessions live in a map ordered by id and are
 * indexed a second time by an integer handle. Code that runs client callbacks keeps handles and
 * looks them up again, so it notices when a record was deleted during the callback. Starting
 * installs a socket layer and the receive handlers. Socket events go to the layer, and each timer
 * event walks every session through rsvp_sig_refresh_one_session. Client requests are checked,
 * find or build a session, and send through the signalling functions, while incoming events reach
 * clients through the two notifiers.
 */
#include "rsvp/RsvpStack.h"

#include "rsvp/RsvpMessage.h"
#include "rsvp/RsvpSenderReceiver.h"
#include "rsvp/RsvpWire.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <unordered_map>

namespace kiv {

using namespace rsvpwire;

namespace {

// Orders by family, then port, then address bytes. Two addresses of another family with the same
// port compare equal.
int compareAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return a.ss_family < b.ss_family ? -1 : 1;
    const uint16_t pa = get16(portField(a)), pb = get16(portField(b));
    if (pa != pb)
        return pa < pb ? -1 : 1;
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6)
        return 0;
    return std::memcmp(addressField(a), addressField(b), size_t(addressBytes(a.ss_family)));
}

// C-type, destination, source, protocol; transport sessions also client id, initiator and
// instance id.
struct IdLess {
    // For C-types that are not transport sessions the last three fields are ignored, so ids that
    // differ only there are one key.
    bool operator()(const rsvp_session_id& a, const rsvp_session_id& b) const
    {
        if (a.sid_ctype != b.sid_ctype)
            return a.sid_ctype < b.sid_ctype;
        if (int c = compareAddress(a.sid_dest_addr, b.sid_dest_addr))
            return c < 0;
        if (int c = compareAddress(a.sid_src_addr, b.sid_src_addr))
            return c < 0;
        if (a.sid_protocol != b.sid_protocol)
            return a.sid_protocol < b.sid_protocol;
        if (!isTransportSession(a.sid_ctype))
            return false;
        if (a.sid_client_id != b.sid_client_id)
            return a.sid_client_id < b.sid_client_id;
        if (int c = compareAddress(a.sid_initiator, b.sid_initiator))
            return c < 0;
        return a.sid_instance_id < b.sid_instance_id;
    }
};

// A registered transport client, keyed in Stack by its client id.
struct TpClient {
    uint8_t type;
    uint16_t id;
    rsvp_tp_callback callback;
};
struct FmdClient {
    uint8_t type;
    rsvp_fmd_callback callback;
};

// Whole seconds since the epoch, the unit in which session expiry is kept.
int64_t systemClock() { return int64_t(std::time(nullptr)); }

// A peer's refresh period counts at most this much in the life of its Path state: five of them
// make the default bound of an hour, and no period a peer sends makes months of it.
constexpr uint32_t maxReceivedRefreshMs = 720000;

// Senders already named in one kind of line. A host on the link may send from many forged
// addresses: the set stops growing at its bound.
class SenderMemory {
public:
    static constexpr size_t bound = 1024;

    // Returns true only on the first call for a sender's address within this kind. Once the set
    // holds bound entries, new senders get false and a single warning is logged.
    bool firstTime(const sockaddr_storage& sender, const char* kind)
    {
        // One byte for the family and sixteen for the address, enough for IPv6. Ports are left
        // out, so every port of one host shares an entry, and other families key by family alone.
        std::array<uint8_t, 17> key{};
        key[0] = uint8_t(sender.ss_family);
        if (sender.ss_family == AF_INET || sender.ss_family == AF_INET6)
            std::memcpy(key.data() + 1, addressField(sender), size_t(addressBytes(sender.ss_family)));
        if (_seen.count(key))
            return false;
        if (_seen.size() >= bound) {
            if (!_full)
                RSVP_LOG(3, "More than " << bound << " senders of a " << kind << " logged; further ones are not named");
            _full = true;
            return false;
        }
        _seen.insert(key);
        return true;
    }
    void clear()
    {
        _seen.clear();
        _full = false;
    }

private:
    std::set<std::array<uint8_t, 17>> _seen;
    bool _full = false;
};

struct Stack {
    std::unique_ptr<RsvpSenderReceiver> ownLayer;
    // Set by rsvp_ep_api_use_layer and not owned here. When present, start uses it instead of
    // ownLayer.
    RsvpSenderReceiver* testLayer = nullptr;
    // The layer started last, or null after stop. Socket events and rsvp_ep_api_get_socket use it.
    RsvpSenderReceiver* layer = nullptr;
    std::map<rsvp_session_id, std::unique_ptr<rsvp_session>, IdLess> sessions;
    // A second index of the records owned by sessions. Both maps must change together.
    std::unordered_map<rsvp_session_handle, rsvp_session*> byHandle;
    // Only ever incremented and not reset by clearDatabase, so a handle from before a stop never
    // names a later session.
    rsvp_session_handle lastHandle = 0;
    // The host's own sessions and those made by received Paths are counted apart for their
    // separate limits. Which count applies is fixed by received_origin at creation.
    size_t ownCount = 0;
    size_t receivedCount = 0;
    std::map<uint16_t, TpClient> tpClients;
    std::optional<FmdClient> fmdClient;
    // 0 means no limit for own sessions; received state then falls back to 100.
    uint32_t maxSessions = 100;
    // Upper bound in seconds on the life of received Path state; 0 removes the bound.
    uint32_t maxPathLifetime = 3600;
    std::array<SenderMemory, RSVP_ONCE_KINDS> logged;
    int64_t (*clock)() = systemClock;
};

// A function-local static, built on first use and shared by every function here.
Stack& stack()
{
    static Stack s;
    return s;
}

void clearDatabase()
{
    Stack& s = stack();
    // Handles are cleared before sessions, because sessions owns the records they point to.
    // lastHandle and client registrations are kept.
    s.byHandle.clear();
    s.sessions.clear();
    s.ownCount = s.receivedCount = 0;
    for (SenderMemory& memory : s.logged)
        memory.clear();
}

void installHandlers(bool on)
{
    rsvp_set_receive_handler(RSVP_MSG_PATH, on ? rsvp_sig_path_receive : nullptr);
    rsvp_set_receive_handler(RSVP_MSG_PATH_ERR, on ? rsvp_sig_path_err_receive : nullptr);
    rsvp_set_receive_handler(RSVP_MSG_PATH_TEAR, on ? rsvp_sig_path_tear_receive : nullptr);
    rsvp_set_receive_handler(RSVP_MSG_TRANSPORT_NOTIFY, on ? rsvp_sig_transport_notify_receive : nullptr);
}

// Refuses 0 and 65535.
bool validClientId(uint16_t id) { return id >= 1 && id <= 65534; }
uint16_t portOf(const sockaddr_storage& a) { return get16(portField(a)); }

void logTpInfo(const rsvp_tp_info* info)
{
    if (!info) {
        RSVP_LOG(4, "Rsvp_tp_info is NULL");
        return;
    }
    RSVP_LOG(4, "\n============RSVP_TP_INFO==================\n"
                    << rsvp_address_text(info->dest_addr) << '/' << portOf(info->dest_addr) << " <-- "
                    << rsvp_address_text(info->src_addr) << '/' << portOf(info->src_addr) << " proto "
                    << int(info->protocol) << "\nClient-ID: " << info->client_id
                    << " Initiator-ID: " << rsvp_address_text(info->initiator) << " Instance-ID:" << info->instance_id
                    << "\nevent:" << info->event << " rx-msg: " << int(info->rx_msg) << "\ntx-type:" << info->tx_type
                    << " target-ip:" << rsvp_address_text(info->target) << "\ntp-data " << info->data_len
                    << " bytes:" << "\n============RSVP_TP_INFO==================");
}

void logFmdInfo(const rsvp_fmd_info* info)
{
    RSVP_LOG(4, "\n============RSVP_FMD_INFO==================\n"
                    << rsvp_address_text(info->dest_addr) << '/' << portOf(info->dest_addr) << " <-- "
                    << rsvp_address_text(info->src_addr) << '/' << portOf(info->src_addr) << " proto "
                    << int(info->protocol) << "\nevent: " << info->event << " rx-msg: " << int(info->rx_msg)
                    << "\naction-type: " << info->action_type << "\nfmd-data :" << info->data_len << " bytes"
                    << "\n============RSVP_FMD_INFO==================");
}

// The payload of a stored 233 or 234 object.
rsvp_data_view payloadOf(const std::vector<uint8_t>& object)
{
    // Objects shorter than 8 bytes, including empty ones, give a null payload, which the notifiers
    // treat as having no data.
    if (object.size() < 8)
        return {0, nullptr};
    return rsvp_data_from_obj(object.data());
}

// Checks shared by the transport initiate and send requests.
int checkTpInfo(const rsvp_tp_info& info)
{
    // Returns the code of the first check that fails, in this order. A source whose address is not
    // usable passes only with port 0.
    if (!validClientId(info.client_id))
        return RSVP_EP_ERR_NOT_ENABLED;
    if (!rsvp_usable_address(info.dest_addr))
        return RSVP_EP_ERR_BAD_DST_ADDR;
    if (info.dest_addr.ss_family != info.src_addr.ss_family)
        return RSVP_EP_ERR_BAD_PARAM;
    if (!rsvp_usable_address(info.src_addr) && portOf(info.src_addr) != 0)
        return RSVP_EP_ERR_BAD_SRC_ADDR;
    if (info.instance_id == 0)
        return RSVP_EP_ERR_BAD_INSTANCE;
    if (!rsvp_usable_address(info.initiator))
        return RSVP_EP_ERR_BAD_INITIATOR;
    return RSVP_EP_OK;
}

rsvp_session_id tpId(const rsvp_tp_info& info)
{
    rsvp_session_id id{};
    // The C-type follows the destination's family, 25 for IPv6 and 19 otherwise. The initiator's
    // port is zeroed so it takes no part in the session key.
    id.sid_ctype = info.dest_addr.ss_family == AF_INET6 ? 25 : 19;
    id.sid_dest_addr = info.dest_addr;
    id.sid_src_addr = info.src_addr;
    id.sid_protocol = info.protocol;
    id.sid_client_id = info.client_id;
    id.sid_initiator = info.initiator;
    std::memset(portField(id.sid_initiator), 0, 2);
    id.sid_instance_id = info.instance_id;
    return id;
}

void tpInfoFromSession(rsvp_tp_info& info, const rsvp_session& s)
{
    // Copies only the id fields; event, data, target and the rest of info stay as they were.
    info.dest_addr = s.id.sid_dest_addr;
    info.src_addr = s.id.sid_src_addr;
    info.initiator = s.id.sid_initiator;
    info.protocol = s.id.sid_protocol;
    info.client_id = s.id.sid_client_id;
    info.instance_id = s.id.sid_instance_id;
}

bool setObject(uint8_t classNum, const uint8_t* data, uint16_t length, std::vector<uint8_t>& object)
{
    object.clear();
    return rsvp_build_data_object(classNum, data, length, object);
}

} // namespace

// --- Session database -----------------------------------------------------------------------

size_t rsvp_db_count() { return stack().sessions.size(); }

std::vector<std::string> rsvp_db_describe()
{
    const Stack& s = stack();
    const int64_t now = s.clock();
    std::vector<std::string> texts;
    for (const auto& entry : s.sessions) {
        const rsvp_session& session = *entry.second;
        std::string text = rsvp_session_text(session.id);
        if (session.flags & RSVP_SESSION_OWN_SENDER)
            text += " own sender";
        if (session.flags & RSVP_SESSION_RECEIVED_PATH)
            text += " received, " + std::to_string(session.expiry - now) + " s to live";
        if (!(session.flags & (RSVP_SESSION_OWN_SENDER | RSVP_SESSION_RECEIVED_PATH)))
            text += " neither sent nor received";
        texts.push_back(text);
    }
    return texts;
}

rsvp_session* rsvp_session_from_handle(rsvp_session_handle handle)
{
    // RSVP_NO_SESSION and the handle of a deleted session both give null.
    if (handle == RSVP_NO_SESSION)
        return nullptr;
    const auto& byHandle = stack().byHandle;
    const auto found = byHandle.find(handle);
    return found == byHandle.end() ? nullptr : found->second;
}

rsvp_session* find_session_from_id(const rsvp_session_id& id)
{
    auto& sessions = stack().sessions;
    const auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second.get();
}

rsvp_session* find_session_from_obj(const uint8_t* session, const uint8_t* senderTemplate)
{
    rsvp_session_id id;
    if (!rsvp_session_id_from_obj(session, senderTemplate, id))
        return nullptr;
    return find_session_from_id(id);
}

// Requests count against [RSVP] max_sessions (0: no limit). Received Path state, which anyone
// can make, has a limit of its own, so that it cannot crowd out the host's own signalling. A
// refused received Path is logged by its handler, once per sender: a flood gives no flood of lines.
static std::unique_ptr<rsvp_session> rsvp_db_alloc(bool received)
{
    Stack& s = stack();
    // With maxSessions 0, own sessions are unlimited and received ones stop at 100. With
    // maxSessions 50, each kind stops at 50.
    const uint32_t limit = received ? (s.maxSessions ? s.maxSessions : 100) : s.maxSessions;
    const size_t count = received ? s.receivedCount : s.ownCount;
    if (limit != 0 && count >= limit) {
        if (!received)
            RSVP_LOG(1, "Maximum RSVP session limit reached.");
        return nullptr;
    }
    return std::make_unique<rsvp_session>();
}

rsvp_session* get_or_create_session_from_id(const rsvp_session_id& id, bool received)
{
    // An existing session is returned whatever its origin and is not counted again.
    if (rsvp_session* existing = find_session_from_id(id))
        return existing;
    RSVP_LOG(4, "Creating new session");
    std::unique_ptr<rsvp_session> record = rsvp_db_alloc(received);
    if (!record) {
        if (!received)
            RSVP_LOG(1, "Cannot allocate session");
        return nullptr;
    }
    Stack& s = stack();
    record->id = id;
    record->received_origin = received;
    // Handles start at 1, so none equals RSVP_NO_SESSION if that is 0.
    record->handle = ++s.lastHandle;
    rsvp_session* session = record.get();
    const auto inserted = s.sessions.emplace(id, std::move(record));
    // On a failed insert the record is neither indexed nor counted.
    if (!inserted.second) {
        RSVP_LOG(1, "Cannot insert session into database");
        return nullptr;
    }
    s.byHandle.emplace(session->handle, session);
    (received ? s.receivedCount : s.ownCount) += 1;
    return session;
}

void rsvp_db_delete(rsvp_session* session)
{
    Stack& s = stack();
    const auto found = session ? s.sessions.find(session->id) : s.sessions.end();
    // A null pointer, an unknown id, or a pointer that is not the record stored under its id is
    // only logged.
    if (found == s.sessions.end() || found->second.get() != session) {
        RSVP_LOG(4, "AVL DELETE failed in session database");
        return;
    }
    // The index and count are updated before erase, which destroys the record that session points
    // to.
    s.byHandle.erase(session->handle);
    (session->received_origin ? s.receivedCount : s.ownCount) -= 1;
    s.sessions.erase(found);
}

std::string rsvp_session_text(const rsvp_session_id& id)
{
    // Only the four C-types this stack builds are printed.
    switch (id.sid_ctype) {
    case 1:
    case 2:
    case 19:
    case 25:
        return '(' + rsvp_address_text(id.sid_dest_addr) + '/' + std::to_string(portOf(id.sid_dest_addr)) + ") <-- ("
               + rsvp_address_text(id.sid_src_addr) + '/' + std::to_string(portOf(id.sid_src_addr)) + ')';
    default:
        return "Invalid session type";
    }
}

// --- Lifecycle and configuration -----------------------------------------------------------

bool rsvp_ep_api_start_on(RsvpSenderReceiver& layer)
{
    Stack& s = stack();
    // A layer that fails init leaves the stack without a layer and with an empty database.
    if (!layer.init()) {
        clearDatabase();
        return false;
    }
    s.layer = &layer;
    rsvp_set_sender_receiver(&layer);
    installHandlers(true);
    return true;
}

void rsvp_ep_api_use_layer(RsvpSenderReceiver* layer) { stack().testLayer = layer; }

bool rsvp_ep_api_start(bool udpTesting)
{
    Stack& s = stack();
    if (s.testLayer)
        return rsvp_ep_api_start_on(*s.testLayer);
    // Built once and kept across stop and start, so udpTesting of later starts has no effect.
    if (!s.ownLayer)
        s.ownLayer = rsvp_ip_sender_receiver_new(udpTesting);
    return rsvp_ep_api_start_on(*s.ownLayer);
}

void rsvp_ep_api_stop()
{
    Stack& s = stack();
    // Sessions are dropped without PathTears or client notices.
    clearDatabase();
    s.tpClients.clear();
    s.fmdClient.reset();
    installHandlers(false);
    rsvp_set_sender_receiver(nullptr);
    if (s.layer)
        s.layer->cleanup();
    s.layer = nullptr;
}

int rsvp_ep_api_get_socket(int addressFamily)
{
    const Stack& s = stack();
    if (!s.layer)
        return -1;
    // 2 selects AF_INET and 23 AF_INET6. Any other value matches no socket and gives -1.
    const int family = addressFamily == 23 ? AF_INET6 : addressFamily == 2 ? AF_INET : -1;
    for (const auto& socket : s.layer->sockets())
        if (socket.second == family)
            return socket.first;
    return -1;
}

void rsvp_ep_api_set_max_sessions(uint32_t limit) { stack().maxSessions = limit; }

void rsvp_ep_api_set_max_path_lifetime(uint32_t seconds) { stack().maxPathLifetime = seconds; }

int64_t rsvp_received_path_lifetime(uint32_t refreshMs)
{
    // A 30000 ms period gives 150 s. A period of 4000000000 ms is first cut to 720000 and gives
    // 3600 s, which the default bound of 3600 leaves as it is.
    const int64_t lifetime = int64_t(std::min(refreshMs, maxReceivedRefreshMs)) * 5 / 1000;
    const uint32_t bound = stack().maxPathLifetime;
    return bound != 0 ? std::min<int64_t>(lifetime, bound) : lifetime;
}

bool rsvp_first_time_for_sender(int kind, const sockaddr_storage& sender)
{
    static const char* const kinds[RSVP_ONCE_KINDS] = {"refused Path", "Path with a non-unicast hop"};
    auto& logged = stack().logged;
    // A kind outside the array gives false, so nothing is logged for it.
    return kind >= 0 && kind < int(logged.size()) && logged[size_t(kind)].firstTime(sender, kinds[kind]);
}

void rsvp_set_refresh_time(uint32_t seconds)
{
    // Values outside 1 to 30 leave the current period unchanged.
    if (seconds >= 1 && seconds <= 30) {
        rsvp_refresh_period_seconds = seconds;
        return;
    }
    RSVP_LOG(4, "Invalid refresh timeout: reverting to default timeout (30 sec)");
}

void rsvp_ep_api_get_refresh_interval(timeval* out)
{
    if (!out)
        return;
    out->tv_sec = time_t(rsvp_refresh_period_seconds);
    out->tv_usec = 0;
}

// Null restores the system clock.
void rsvp_ep_set_clock(int64_t (*now)()) { stack().clock = now ? now : systemClock; }
int64_t rsvp_stack_now() { return stack().clock(); }

bool rsvp_ep_api_process_event(int event, int socket)
{
    Stack& s = stack();
    if (event == RSVP_EVENT_SOCKET)
        return s.layer && s.layer->receive(socket);
    if (event != RSVP_EVENT_TIMER)
        return false;
    // By handle: a tick may remove sessions, its own and (through the clients) others.
    const int64_t now = s.clock();
    std::vector<rsvp_session_handle> handles;
    handles.reserve(s.sessions.size());
    for (const auto& entry : s.sessions)
        handles.push_back(entry.second->handle);
    // A session deleted during an earlier session's refresh is skipped, because its handle no
    // longer resolves.
    for (const rsvp_session_handle h : handles)
        if (rsvp_session* session = rsvp_session_from_handle(h))
            rsvp_sig_refresh_one_session(session, now);
    return true;
}

// --- Clients --------------------------------------------------------------------------------

int rsvp_ep_api_tp_init(uint16_t clientId, rsvp_tp_callback callback)
{
    if (!validClientId(clientId))
        return RSVP_EP_ERR_NOT_ENABLED;
    if (!callback)
        return RSVP_EP_ERR_BAD_PARAM;
    auto& clients = stack().tpClients;
    // Each client id can be registered once; a second init with the same id is refused until
    // tp_end removes it.
    if (!clients.emplace(clientId, TpClient{RSVP_CLIENT_TP, clientId, callback}).second)
        return RSVP_EP_ERR_EXISTS;
    RSVP_LOG(4, "CLI: Client-ID: " << clientId << " inserted into db");
    return RSVP_EP_OK;
}

int rsvp_ep_api_tp_end(uint16_t clientId)
{
    auto& clients = stack().tpClients;
    if (!validClientId(clientId) || clients.erase(clientId) == 0) {
        RSVP_LOG(1, "CLI: Client-ID: " << clientId << "Couldn't be disabled");
        return RSVP_EP_ERR_NOT_ENABLED;
    }
    RSVP_LOG(4, "CLI: Client-ID: " << clientId << " Disabled");
    return RSVP_EP_OK;
}

int rsvp_ep_api_fmd_init(rsvp_fmd_callback callback)
{
    if (!callback) {
        RSVP_LOG(1, "RSVP-MD: FMD Notify Function is NULL");
        return RSVP_EP_ERR_BAD_PARAM;
    }
    auto& client = stack().fmdClient;
    // Only one metadata client can be registered at a time.
    if (client) {
        RSVP_LOG(1, "RSVP-MD: RSVP-MD already Enabled");
        return RSVP_EP_ERR_ALREADY_ENABLED;
    }
    client = FmdClient{RSVP_CLIENT_FMD, callback};
    return RSVP_EP_OK;
}

int rsvp_ep_api_fmd_end()
{
    auto& client = stack().fmdClient;
    if (!client) {
        RSVP_LOG(1, "CLI: RSVP-MD not Enabled");
        return RSVP_EP_ERR_NOT_ENABLED;
    }
    if (client->type != RSVP_CLIENT_FMD) {
        RSVP_LOG(1, "RSVP Metadata enabled but Client-Type doesn't match");
        return RSVP_EP_ERR_CLIENT_TYPE;
    }
    client.reset();
    return RSVP_EP_OK;
}

bool rsvp_tp_client_enabled(uint16_t clientId)
{
    const auto& clients = stack().tpClients;
    const auto found = clients.find(clientId);
    return found != clients.end() && found->second.callback;
}

bool rsvp_fmd_client_enabled() { return stack().fmdClient && stack().fmdClient->callback; }

// --- Notifications --------------------------------------------------------------------------

bool rsvp_tp_process_event_base(int event, uint8_t rxMsg, rsvp_session* session, rsvp_session_handle handle)
{
    const auto& clients = stack().tpClients;
    // The client notified is the one registered under the session's client id.
    const auto client = clients.find(session->id.sid_client_id);
    if (client == clients.end()) {
        RSVP_LOG(4, "Client is not enabled");
        return false;
    }
    const rsvp_data_view payload = payloadOf(session->transport_data);
    // A Path message is reported only when it carries a payload.
    if (event == RSVP_EVT_MSG && rxMsg == RSVP_MSG_PATH && !payload.bytes)
        return false;
    // Zeroed, filled from the session and freed right after the callback, so the client may use
    // the block and its data pointer only during the call.
    auto* info = static_cast<rsvp_tp_info*>(std::calloc(1, sizeof(rsvp_tp_info)));
    if (!info) {
        RSVP_LOG(4, "Failed to populate tp_info from session");
        return false;
    }
    info->event = event;
    info->rx_msg = rxMsg;
    tpInfoFromSession(*info, *session);
    info->data_len = info->data_len2 = payload.length;
    info->data = const_cast<uint8_t*>(payload.bytes);
    info->ip_ttl = session->ttl;
    bool delivered = false;
    if (!client->second.callback) {
        RSVP_LOG(4, "rsvp_tp_client_notify: Notification to Client-ID:" << client->first
                                                                         << " Failed. Client Callback Function is NULL.");
    } else if ((event == RSVP_EVT_MSG && rxMsg == RSVP_MSG_TRANSPORT_NOTIFY) || find_session_from_id(session->id)) {
        logTpInfo(info);
        // A callback result of 0 counts as delivered.
        delivered = client->second.callback(info, handle) == 0;
    }
    if (!delivered)
        RSVP_LOG(4, "Failed to notify TP Client");
    std::free(info);
    if (delivered && event == RSVP_EVT_SESSION_DOWN)
        RSVP_LOG(4, "Freed tp_info after notifying client");
    return delivered;
}

bool rsvp_fmd_process_event_base(int event, uint8_t rxMsg, rsvp_session* session)
{
    const auto& client = stack().fmdClient;
    if (!client) {
        RSVP_LOG(4, "MD Client is not enabled.");
        return false;
    }
    const rsvp_data_view payload = payloadOf(session->metadata);
    // Message and route-change events need a metadata payload; others, such as session down, are
    // sent without one.
    if ((event == RSVP_EVT_MSG || event == RSVP_EVT_ROUTE_CHANGED) && !payload.bytes)
        return false;
    auto* info = static_cast<rsvp_fmd_info*>(std::calloc(1, sizeof(rsvp_fmd_info)));
    if (!info) {
        RSVP_LOG(4, "Failed to populate rsvp_fmd_info from session");
        return false;
    }
    RSVP_LOG(4, "session->id.sid_dest_addr: " << rsvp_address_text(session->id.sid_dest_addr));
    info->event = event;
    info->rx_msg = rxMsg;
    info->dest_addr = session->id.sid_dest_addr;
    info->src_addr = session->id.sid_src_addr;
    info->protocol = session->id.sid_protocol;
    info->data_len = info->data_len2 = payload.length;
    info->data = const_cast<uint8_t*>(payload.bytes);
    info->ip_ttl = session->ttl;
    bool delivered = false;
    if (!client->callback)
        RSVP_LOG(4, "rsvp_fmd_client_notify: Notification to MD Client Failed. Client Callback Function is NULL.");
    else
        delivered = client->callback(info, session->handle) == 0;
    std::free(info);
    if (delivered)
        RSVP_LOG(4, "Freed rsvp_fmd_info after notifying client");
    else
        RSVP_LOG(4, "Failed to notify MD Client");
    return delivered;
}

// --- Requests -------------------------------------------------------------------------------

int rsvp_ep_api_tp_info_alloc(rsvp_tp_info** out)
{
    // The blocks come zeroed, and the caller owns and frees them.
    if (!out)
        return RSVP_EP_ERR_BAD_PARAM;
    *out = static_cast<rsvp_tp_info*>(std::calloc(1, sizeof(rsvp_tp_info)));
    return *out ? RSVP_EP_OK : RSVP_EP_ERR_NO_MEMORY;
}

int rsvp_ep_api_fmd_info_alloc(rsvp_fmd_info** out)
{
    if (!out)
        return RSVP_EP_ERR_BAD_PARAM;
    *out = static_cast<rsvp_fmd_info*>(std::calloc(1, sizeof(rsvp_fmd_info)));
    return *out ? RSVP_EP_OK : RSVP_EP_ERR_NO_MEMORY;
}

int rsvp_ep_api_tp_initiate_session(rsvp_tp_info* info, rsvp_session_handle* handle)
{
    if (!info)
        return RSVP_EP_ERR_BAD_PARAM;
    if (const int r = checkTpInfo(*info))
        return r;
    logTpInfo(info);
    // Reuses an existing session with the same id. With null data no TRANSPORT_DATA object is
    // built.
    rsvp_session* session = rsvp_api_sender(tpId(*info), 0, 0, 0, info->data, info->data ? info->data_len : 0);
    if (!session)
        return RSVP_EP_ERR_SEND;
    if (handle)
        *handle = session->handle;
    return RSVP_EP_OK;
}

int rsvp_ep_api_tp_send_msg(rsvp_tp_info* info, rsvp_session_handle handle)
{
    // A tx_type of 4 or above is refused before anything else.
    if (!info || !info->data || info->tx_type >= 4)
        return RSVP_EP_ERR_BAD_PARAM;
    rsvp_session* session = nullptr;
    // For these two types the session's id fields overwrite those in info, so the checks below see
    // the session's values.
    if (info->tx_type == RSVP_TP_TX_PATH || info->tx_type == RSVP_TP_TX_NOTIFY_HOP) {
        if (handle == RSVP_NO_SESSION)
            return RSVP_EP_ERR_BAD_PARAM;
        session = rsvp_session_from_handle(handle);
        if (!session)
            return RSVP_EP_ERR_NO_SESSION;
        tpInfoFromSession(*info, *session);
    }
    if (const int r = checkTpInfo(*info))
        return r;
    if (stack().tpClients.count(info->client_id) == 0)
        return RSVP_EP_ERR_UNKNOWN_CLIENT;
    logTpInfo(info);
    switch (info->tx_type) {
    case RSVP_TP_TX_PATH:
        // The payload travels in the next Path only, because rsvp_sig_path_send clears it once the
        // Path is sent.
        if (!setObject(RSVP_TRANSPORT_DATA, info->data, info->data_len, session->transport_data))
            return RSVP_EP_ERR_SEND;
        return rsvp_sig_path_send(session) ? RSVP_EP_OK : RSVP_EP_ERR_SEND;
    case RSVP_TP_TX_NOTIFY_DIRECT: {
        RSVP_LOG(4, "Calling rsvp_send_transport_notify_msg_direct");
        if (!rsvp_usable_address(info->target)) {
            RSVP_LOG(4, "Target IP is invalid in case of directed Notify message");
            return RSVP_EP_ERR_BAD_PARAM;
        }
        // A directed Notify makes no database state; a stack-local session carries the id and
        // payload to the target.
        rsvp_session transient{};
        transient.id = tpId(*info);
        if (!setObject(RSVP_TRANSPORT_DATA, info->data, info->data_len, transient.transport_data))
            return RSVP_EP_ERR_SEND;
        return create_send_free_rsvp(transient, info->dest_addr, info->target, RSVP_MSG_TRANSPORT_NOTIFY, false)
                   ? RSVP_EP_OK
                   : RSVP_EP_ERR_SEND;
    }
    case RSVP_TP_TX_NOTIFY_HOP:
        // The Notify goes to the hop recorded from the last received Path. A hop that is not one
        // host is refused and logged once per source.
        if (!rsvp_unicast_address(session->prev_hop)) {
            if (rsvp_first_time_for_sender(RSVP_ONCE_NON_UNICAST_HOP, session->id.sid_src_addr))
                RSVP_LOG(3, "Path from " << rsvp_address_text(session->id.sid_src_addr) << " with RSVP_HOP "
                                         << rsvp_address_text(session->prev_hop)
                                         << ": no Transport Notify to a hop that is not one host");
            return RSVP_EP_ERR_BAD_PREV_HOP;
        }
        if (!setObject(RSVP_TRANSPORT_DATA, info->data, info->data_len, session->transport_data))
            return RSVP_EP_ERR_SEND;
        return create_send_free_rsvp(*session, info->dest_addr, session->prev_hop, RSVP_MSG_TRANSPORT_NOTIFY, false)
                   ? RSVP_EP_OK
                   : RSVP_EP_ERR_SEND;
    default:
        return RSVP_EP_ERR_SEND;
    }
}

int rsvp_ep_api_tp_terminate_session(rsvp_session_handle handle)
{
    if (handle == RSVP_NO_SESSION)
        return RSVP_EP_ERR_BAD_PARAM;
    rsvp_session* session = rsvp_session_from_handle(handle);
    if (!session)
        return RSVP_EP_ERR_NO_SESSION;
    return rsvp_api_remove_sender(session->id) ? RSVP_EP_OK : RSVP_EP_ERR_NO_SESSION;
}

int rsvp_ep_api_fmd_initiate_session(rsvp_fmd_info* info, rsvp_session_handle* handle)
{
    if (!info || !info->data || info->data_len == 0)
        return RSVP_EP_ERR_BAD_PARAM;
    if (!rsvp_usable_address(info->dest_addr))
        return RSVP_EP_ERR_BAD_DST_ADDR;
    if (info->src_addr.ss_family != info->dest_addr.ss_family)
        return RSVP_EP_ERR_BAD_PARAM;
    const uint16_t sourcePort = portOf(info->src_addr), destinationPort = portOf(info->dest_addr);
    // Protocol 0 needs both ports to be 0. With a protocol, a source port also needs a destination
    // port; e.g. protocol 17, source port 5000 and destination port 0 give BAD_SRC_PORT.
    if (!rsvp_usable_address(info->src_addr) && sourcePort != 0)
        return RSVP_EP_ERR_BAD_SRC_ADDR;
    if (info->protocol != 0 && sourcePort != 0 && destinationPort == 0)
        return RSVP_EP_ERR_BAD_SRC_PORT;
    if (info->protocol == 0 && destinationPort != 0)
        return RSVP_EP_ERR_BAD_DST_PORT;
    if (info->protocol == 0 && sourcePort != 0)
        return RSVP_EP_ERR_BAD_SRC_PORT;
    rsvp_session_id id{};
    id.sid_ctype = info->src_addr.ss_family == AF_INET6 ? 2 : 1;
    id.sid_src_addr = info->src_addr;
    id.sid_dest_addr = info->dest_addr;
    id.sid_protocol = info->protocol;
    // Unlike the transport initiate, an existing id is refused rather than reused.
    if (find_session_from_id(id)) {
        RSVP_LOG(1, "Session Already exist.");
        return RSVP_EP_ERR_EXISTS;
    }
    logFmdInfo(info);
    RSVP_LOG(4, "RSVP-MD adding/modifying sender for " << rsvp_session_text(id));
    rsvp_session* session = rsvp_api_sender(id, 0, 0, 0, info->data, info->data_len);
    if (!session)
        return RSVP_EP_ERR_SEND;
    if (handle)
        *handle = session->handle;
    return RSVP_EP_OK;
}

int rsvp_ep_api_fmd_send_msg(rsvp_fmd_info* info, rsvp_session_handle handle)
{
    // Only action type 0 is accepted.
    if (!info || !info->data || info->data_len == 0 || handle == RSVP_NO_SESSION || info->action_type != 0)
        return RSVP_EP_ERR_BAD_PARAM;
    if (!stack().fmdClient)
        return RSVP_EP_ERR_NOT_ENABLED;
    rsvp_session* session = rsvp_session_from_handle(handle);
    if (!session)
        return RSVP_EP_ERR_NO_SESSION;
    logFmdInfo(info);
    // Metadata is kept on the session and repeated in every refresh Path after this one.
    if (!setObject(RSVP_METADATA, info->data, info->data_len, session->metadata))
        return RSVP_EP_ERR_SEND;
    return rsvp_sig_path_send(session) ? RSVP_EP_OK : RSVP_EP_ERR_SEND;
}

int rsvp_ep_api_fmd_terminate_session(rsvp_session_handle handle)
{
    if (handle == RSVP_NO_SESSION)
        return RSVP_EP_ERR_BAD_PARAM;
    rsvp_session* session = rsvp_session_from_handle(handle);
    if (!session)
        return RSVP_EP_ERR_NO_SESSION;
    RSVP_LOG(4, "CLI removing sender for " << rsvp_session_text(session->id));
    // The result is ignored, so OK is returned even for a session with no own sender, where
    // nothing is removed.
    rsvp_api_remove_sender(session->id);
    return RSVP_EP_OK;
}

} // namespace kiv
