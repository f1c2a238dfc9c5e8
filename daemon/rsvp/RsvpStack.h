#pragma once
// The endpoint RSVP stack: plain functions over process-wide state, driven from the event loop
// by its one owner (the RSVP protocol instance). It originates Path state for its own senders,
// keeps Path state that reaches it, and serves an on-flow transport client and an on-flow
// metadata client.

#include "rsvp/RsvpLog.h"
#include "rsvp/RsvpObjects.h"

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

class RsvpSenderReceiver;

// Result codes of the interface.
enum : int {
    RSVP_EP_OK = 0,
    RSVP_EP_ERR_BAD_PARAM = 1,
    RSVP_EP_ERR_BAD_SRC_ADDR = 2,
    RSVP_EP_ERR_BAD_DST_ADDR = 3,
    RSVP_EP_ERR_BAD_SRC_PORT = 4,
    RSVP_EP_ERR_BAD_DST_PORT = 5,
    RSVP_EP_ERR_NO_MEMORY = 6,
    RSVP_EP_ERR_SEND = 7,
    RSVP_EP_ERR_NO_SESSION = 8,
    RSVP_EP_ERR_ALREADY_ENABLED = 10,
    RSVP_EP_ERR_CLIENT_TYPE = 11,
    RSVP_EP_ERR_EXISTS = 12,
    RSVP_EP_ERR_NOT_ENABLED = 14,
    RSVP_EP_ERR_UNKNOWN_CLIENT = 15,
    RSVP_EP_ERR_BAD_INSTANCE = 16,
    RSVP_EP_ERR_BAD_INITIATOR = 17,
    RSVP_EP_ERR_BAD_PREV_HOP = 21,
};

// Events given to the client callbacks.
enum : int {
    RSVP_EVT_MSG = 1,
    RSVP_EVT_ROUTE_CHANGED = 2,
    RSVP_EVT_SESSION_DOWN = 3,
    RSVP_EVT_SEND_FAILED = 4,
};

enum : uint8_t { RSVP_CLIENT_TP = 1, RSVP_CLIENT_FMD = 2 };

// Transport request kinds.
enum : int { RSVP_TP_TX_PATH = 1, RSVP_TP_TX_NOTIFY_DIRECT = 2, RSVP_TP_TX_NOTIFY_HOP = 3 };

// Events of rsvp_ep_api_process_event.
enum : int { RSVP_EVENT_SOCKET = 1, RSVP_EVENT_TIMER = 2 };

// Session flags.
enum : uint32_t { RSVP_SESSION_OWN_SENDER = 0x1, RSVP_SESSION_RECEIVED_PATH = 0x4, RSVP_SESSION_PATH_SENT = 0x400 };

// What a client holds of a session: an id looked up on every use. Ids are never reused, so one
// whose session was torn down (by a received PathTear, a time-out or a stop) finds nothing.
using rsvp_session_handle = uint64_t;
constexpr rsvp_session_handle RSVP_NO_SESSION = 0;

struct rsvp_tp_info {
    int event;
    uint8_t rx_msg;
    int tx_type;
    sockaddr_storage dest_addr;
    sockaddr_storage src_addr;
    sockaddr_storage initiator;
    uint8_t protocol;
    uint16_t client_id;
    uint16_t instance_id;
    uint16_t data_len;
    uint16_t data_len2;
    uint8_t* data;
    sockaddr_storage target;
    uint8_t ip_ttl;
};

struct rsvp_fmd_info {
    int event;
    uint8_t rx_msg;
    int action_type;
    sockaddr_storage dest_addr;
    sockaddr_storage src_addr;
    uint8_t protocol;
    uint16_t data_len;
    uint16_t data_len2;
    uint8_t* data;
    int ip_ttl;
};

// Client callbacks: 0 when the notification was taken.
using rsvp_tp_callback = int (*)(rsvp_tp_info* info, rsvp_session_handle session);
using rsvp_fmd_callback = int (*)(rsvp_fmd_info* info, rsvp_session_handle session);

// Lifecycle and configuration.
bool rsvp_ep_api_start(bool udpTesting);
// Starts on a socket layer the caller owns (tests, the fuzz target and the bench).
bool rsvp_ep_api_start_on(RsvpSenderReceiver& layer);
// While set, rsvp_ep_api_start uses this layer (not owned) in place of its own: tests of the
// protocol instance.
void rsvp_ep_api_use_layer(RsvpSenderReceiver* layer);
void rsvp_ep_api_stop();
int rsvp_ep_api_get_socket(int addressFamily);
void rsvp_ep_api_set_max_sessions(uint32_t limit);
// Longest life of received Path state in seconds (0: five of the Path's refresh periods alone).
void rsvp_ep_api_set_max_path_lifetime(uint32_t seconds);
// Seconds that received Path state with this TIME_VALUES refresh period (milliseconds) lives.
int64_t rsvp_received_path_lifetime(uint32_t refreshMs);
void rsvp_set_refresh_time(uint32_t seconds);
void rsvp_ep_api_get_refresh_interval(timeval* out);
bool rsvp_ep_api_process_event(int event, int socket);
// Where the stack reads the time (seconds since 1970); tests put a clock of their own.
void rsvp_ep_set_clock(int64_t (*now)());
int64_t rsvp_stack_now();

// Clients.
int rsvp_ep_api_tp_init(uint16_t clientId, rsvp_tp_callback callback);
int rsvp_ep_api_tp_end(uint16_t clientId);
int rsvp_ep_api_fmd_init(rsvp_fmd_callback callback);
int rsvp_ep_api_fmd_end();

// Requests.
int rsvp_ep_api_tp_info_alloc(rsvp_tp_info** out);
int rsvp_ep_api_fmd_info_alloc(rsvp_fmd_info** out);
int rsvp_ep_api_tp_initiate_session(rsvp_tp_info* info, rsvp_session_handle* session);
int rsvp_ep_api_tp_send_msg(rsvp_tp_info* info, rsvp_session_handle session);
int rsvp_ep_api_tp_terminate_session(rsvp_session_handle session);
int rsvp_ep_api_fmd_initiate_session(rsvp_fmd_info* info, rsvp_session_handle* session);
int rsvp_ep_api_fmd_send_msg(rsvp_fmd_info* info, rsvp_session_handle session);
int rsvp_ep_api_fmd_terminate_session(rsvp_session_handle session);

// Lines that a remote sender causes and that are written once per sender while the stack runs.
enum : int { RSVP_ONCE_REFUSED_PATH = 0, RSVP_ONCE_NON_UNICAST_HOP = 1, RSVP_ONCE_KINDS = 2 };
// True the first time the sender is met for that kind of line. The memory is bounded: past its
// bound one line says that further senders go unnamed, and none is named any more.
bool rsvp_first_time_for_sender(int kind, const sockaddr_storage& sender);

// Session database.
size_t rsvp_db_count();
// One text per session held: its identity, whether it is an own sender or received state, and
// for received state the seconds it still has to live.
std::vector<std::string> rsvp_db_describe();
rsvp_session* rsvp_session_from_handle(rsvp_session_handle handle);
rsvp_session* find_session_from_id(const rsvp_session_id& id);
rsvp_session* find_session_from_obj(const uint8_t* session, const uint8_t* senderTemplate);
// Creation by a request (own sender) or by a received Path: each kind has its own limit.
rsvp_session* get_or_create_session_from_id(const rsvp_session_id& id, bool received);
void rsvp_db_delete(rsvp_session* session);
std::string rsvp_session_text(const rsvp_session_id& id);

// Signalling.
rsvp_session* rsvp_api_sender(const rsvp_session_id& id, int32_t rate, int32_t peak, int32_t bucket,
                              const uint8_t* payload, uint16_t length);
bool rsvp_sig_path_send(rsvp_session* session);
bool rsvp_api_remove_sender(const rsvp_session_id& id);
enum : int { RSVP_REMOVE_REQUEST = 0, RSVP_REMOVE_TIMEOUT = 6, RSVP_REMOVE_PATH_TEAR = 7 };
void rsvp_sig_path_destroy(int reason, rsvp_session* session);
void rsvp_sig_path_receive(const uint8_t* message, const sockaddr_storage& sender, uint8_t ttl);
void rsvp_sig_path_err_receive(const uint8_t* message, const sockaddr_storage& sender, uint8_t ttl);
void rsvp_sig_path_tear_receive(const uint8_t* message, const sockaddr_storage& sender, uint8_t ttl);
void rsvp_sig_transport_notify_receive(const uint8_t* message, const sockaddr_storage& sender, uint8_t ttl);
void rsvp_sig_refresh_one_session(rsvp_session* session, int64_t now);

// Client notifications; true when the client took it.
bool rsvp_tp_process_event_base(int event, uint8_t rxMsg, rsvp_session* session, rsvp_session_handle handle);
bool rsvp_fmd_process_event_base(int event, uint8_t rxMsg, rsvp_session* session);
bool rsvp_tp_client_enabled(uint16_t clientId);
bool rsvp_fmd_client_enabled();

} // namespace kiv
