#pragma once
// RSVP messages: the common header check, the object walk with its expectation tables, and the
// builders of Path, PathTear, TransportNotify and PathErr.

#include "rsvp/RsvpObjects.h"

#include <cstdint>

namespace kiv {

class RsvpSenderReceiver;

// Parser results.
enum {
    RSVP_PARSE_OK = 0,
    RSVP_PARSE_UNKNOWN_OBJECT = 1,
    RSVP_PARSE_INVALID_OBJECT = 3,
    RSVP_PARSE_BAD_LENGTH = 4,
    RSVP_PARSE_MISSING_OBJECT = 5,
};

// One expected class; the table ends with class_num RSVP_TABLE_END. The caller clears the
// places; a valid object found becomes a pointer into the message.
struct rsvp_obj_expect {
    uint16_t class_num;
    bool required;
    const uint8_t** object;
};
constexpr uint16_t RSVP_TABLE_END = 256;

// The received objects of each handled message, with the table that fills them.
struct rsvp_path_objects {
    const uint8_t *session, *hop, *sender_template, *tspec, *time_values, *transport_data, *metadata;
};
struct rsvp_path_err_objects {
    const uint8_t *session, *error_spec, *sender_template, *tspec;
};
struct rsvp_path_tear_objects {
    const uint8_t *session, *hop, *sender_template;
};
struct rsvp_transport_notify_objects {
    const uint8_t *session, *sender_template, *transport_data;
};
// Each table has room for its entries and the end mark.
void rsvp_path_table(rsvp_path_objects& objects, rsvp_obj_expect (&table)[9]);
void rsvp_path_err_table(rsvp_path_err_objects& objects, rsvp_obj_expect (&table)[5]);
void rsvp_path_tear_table(rsvp_path_tear_objects& objects, rsvp_obj_expect (&table)[4]);
void rsvp_transport_notify_table(rsvp_transport_notify_objects& objects, rsvp_obj_expect (&table)[4]);

// Walks the objects of a message that passed the header check. `code` receives class-num x
// 256 + C-type of the first invalid object, else of the first unknown one, else 0.
int rsvp_sig_obj_parse(const char* name, rsvp_obj_expect* table, const uint8_t* message, uint16_t* code);

// A handler of one message type, given the checked message, the sender and the IP TTL (IPv6 hop
// limit) of its packet.
using rsvp_receive_handler = void (*)(const uint8_t* message, const sockaddr_storage& sender, uint8_t ttl);
// Installs the handler of type 1, 3, 5 or 22; an uninstalled type is accepted and ignored.
void rsvp_set_receive_handler(uint8_t type, rsvp_receive_handler handler);

// The header check: true when the message is of a handled type, whatever its handler did.
bool handle_rsvp_packet(const uint8_t* message, int received, const sockaddr_storage& sender, uint8_t ttl);

// The socket layer the builders send through; none until the stack starts it.
void rsvp_set_sender_receiver(RsvpSenderReceiver* senderReceiver);
// The refresh period in seconds that Path messages announce.
extern uint32_t rsvp_refresh_period_seconds;

// Builds a Path (1), PathTear (5) or TransportNotify (22) of the session and sends it.
bool create_send_free_rsvp(const rsvp_session& session, const sockaddr_storage& source,
                           const sockaddr_storage& destination, uint8_t type, bool routerAlert);
// Answers a received Path with a PathErr; `tspec` may be absent.
bool rsvp_sig_path_err_send(const uint8_t* session, const sockaddr_storage& errorNode,
                            const sockaddr_storage& destination, const uint8_t* senderTemplate,
                            const uint8_t* tspec, uint8_t errorCode, uint16_t errorValue);

} // namespace kiv
