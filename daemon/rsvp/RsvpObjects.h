#pragma once
// RSVP objects: class numbers, the records built from and read into, the per-class checks and
// the Internet checksum.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

enum : uint8_t {
    RSVP_CLASS_SESSION = 1,
    RSVP_CLASS_RSVP_HOP = 3,
    RSVP_CLASS_TIME_VALUES = 5,
    RSVP_CLASS_ERROR_SPEC = 6,
    RSVP_CLASS_SENDER_TEMPLATE = 11,
    RSVP_CLASS_SENDER_TSPEC = 12,
    RSVP_CLASS_ADSPEC = 13,
    RSVP_TRANSPORT_DATA = 233,
    RSVP_METADATA = 234,
};

enum : uint8_t {
    RSVP_MSG_PATH = 1,
    RSVP_MSG_PATH_ERR = 3,
    RSVP_MSG_PATH_TEAR = 5,
    RSVP_MSG_TRANSPORT_NOTIFY = 22,
};

enum { RSVP_OBJECT_INVALID = 0, RSVP_OBJECT_VALID = 1, RSVP_OBJECT_UNKNOWN = 2 };

// The key of a session; the SESSION and SENDER_TEMPLATE objects carry it.
struct rsvp_session_id {
    sockaddr_storage sid_src_addr;
    sockaddr_storage sid_dest_addr;
    uint8_t sid_protocol;
    uint8_t sid_ctype;
    uint16_t sid_client_id;
    sockaddr_storage sid_initiator;
    uint16_t sid_instance_id;
};

// What the builders read of a session.
struct rsvp_session {
    rsvp_session_id id;
    // Sender TSpec as whole numbers; INT32_MAX and INT32_MIN stand for the infinities.
    int32_t sender_rate;
    int32_t sender_peak;
    int32_t sender_bucket;
    // Wire forms of the 233 and 234 objects, empty when there is none.
    std::vector<uint8_t> transport_data;
    std::vector<uint8_t> metadata;

    // The endpoint stack's state of the session; the builders read none of it.
    uint32_t flags = 0;
    // Received SENDER_TSPEC as whole numbers: whether a refreshed Path changed it.
    int32_t received_rate = 0;
    int32_t received_peak = 0;
    int32_t received_bucket = 0;
    sockaddr_storage prev_hop{};
    uint32_t prev_hop_handle = 0;
    // Seconds since 1970 at which received Path state times out.
    int64_t expiry = 0;
    uint8_t ttl = 0;
    // The handle clients hold: never reused, so a stale one finds nothing.
    uint64_t handle = 0;
    // Created by a received Path rather than by a request: counted against the received-state limit.
    bool received_origin = false;
};

struct rsvp_hop {
    sockaddr_storage address;
    uint32_t handle;
};

struct rsvp_error {
    sockaddr_storage node;
    uint8_t flags;
    uint8_t code;
    uint16_t value;
};

// IEEE single-precision bits, as on the wire.
struct rsvp_tspec_bits {
    uint32_t rate;
    uint32_t bucket;
    uint32_t peak;
};

struct rsvp_data_view {
    uint16_t length;
    const uint8_t* bytes;
};

// Lengths of the fixed objects, from their walks.
int rsvp_session_object_length(uint8_t ctype);     // 0 for an unknown C-type
int rsvp_sender_template_length(uint8_t sessionCtype);
int rsvp_hop_object_length(int family);
int rsvp_error_spec_length(int family);
extern const int RSVP_TIME_VALUES_LENGTH;
extern const int RSVP_SENDER_TSPEC_LENGTH;
extern const int RSVP_ADSPEC_LENGTH;
// SENDER_TEMPLATE C-type for a SESSION C-type (1, 2, 14, 18), 0 for an unknown one.
uint8_t rsvp_sender_template_ctype(uint8_t sessionCtype);

// RFC 1071 over n bytes, an odd last byte padded with zero; 0 over a message that verifies.
uint16_t rsvp_checksum(const uint8_t* data, size_t n);

// IPv4 other than 0.0.0.0 and 255.255.255.255, or IPv6 other than all zeros.
bool rsvp_usable_address(const sockaddr_storage& address);
// A usable address that names one host: no multicast group either. Answers to a hop go only to
// such an address, so that a forged RSVP_HOP cannot turn the stack into a group sender.
bool rsvp_unicast_address(const sockaddr_storage& address);
std::string rsvp_address_text(const sockaddr_storage& address);
// Whole numbers of the session record to IEEE single bits, the extreme values as infinities.
uint32_t rsvp_float_bits(int32_t value);

// 0 invalid, 1 valid, 2 unknown class-num. The object's length field was checked against the
// bytes that hold it.
int rsvp_valid_object(const uint8_t* object);

// The wire form of a 233 or 234 object for a payload; empty for an empty payload. False, with
// a log line, when the object would not fit a 16-bit length.
bool rsvp_build_data_object(uint8_t classNum, const uint8_t* payload, size_t length, std::vector<uint8_t>& object);

// Readers of valid received objects. The session id needs a SENDER_TEMPLATE (when one is given)
// of the form that goes with the SESSION's C-type; false otherwise.
bool rsvp_session_id_from_obj(const uint8_t* session, const uint8_t* senderTemplate, rsvp_session_id& id);
void rsvp_hop_from_obj(const uint8_t* hop, rsvp_hop& out);
void rsvp_error_from_obj(const uint8_t* errorSpec, rsvp_error& out);
uint32_t rsvp_time_values_from_obj(const uint8_t* timeValues);
void rsvp_tspec_from_obj(const uint8_t* tspec, rsvp_tspec_bits& out);
rsvp_data_view rsvp_data_from_obj(const uint8_t* object);

} // namespace kiv
