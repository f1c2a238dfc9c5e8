// RSVP datagrams from anyone on the path: the raw IPv4 datagram check, the header check and the
// object walk with every message's table. Kept objects lie inside the message, and a Path that
// parses cleanly, built again from what was read, parses to the same session.
#include "RsvpTestSupport.h"
#include "rsvp/RsvpLog.h"
#include "rsvp/RsvpMessage.h"
#include "rsvp/RsvpSenderReceiver.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace kiv;

namespace {

// Both are set by parseWithEveryTable before any table is tried, so mustBeInside always measures
// against the message currently being handled; the end comes from the message's own length field,
// not from the received size.
const uint8_t* messageBegin = nullptr;
const uint8_t* messageEnd = nullptr;

// A null pointer means the table kept no such object and is skipped. Otherwise the object must
// start inside the message, its 4-byte header must fit, and the big-endian length in its first two
// bytes must not reach past the end. For example, an object 8 bytes before the end that declares
// length 12 aborts.
void mustBeInside(const uint8_t* object)
{
    if (!object)
        return;
    if (object < messageBegin || object + 4 > messageEnd || object + (object[0] << 8 | object[1]) > messageEnd)
        std::abort();
}

// The function-local static builds the recording layer once, on first call, so every parse and
// rebuild in the process shares it.
rsvptest::RecordingSenderReceiver& sink()
{
    static rsvptest::RecordingSenderReceiver layer;
    return layer;
}

// Addresses are compared by family and by the first sizeof(sockaddr_in6) bytes, which cover IPv4
// and IPv6 forms alike; the rest of the storage is ignored.
bool sameId(const rsvp_session_id& a, const rsvp_session_id& b)
{
    auto same = [](const sockaddr_storage& x, const sockaddr_storage& y) {
        return x.ss_family == y.ss_family && std::memcmp(&x, &y, sizeof(sockaddr_in6)) == 0;
    };
    return same(a.sid_src_addr, b.sid_src_addr) && same(a.sid_dest_addr, b.sid_dest_addr)
           && same(a.sid_initiator, b.sid_initiator) && a.sid_protocol == b.sid_protocol
           && a.sid_ctype == b.sid_ctype && a.sid_client_id == b.sid_client_id && a.sid_instance_id == b.sid_instance_id;
}

void rebuildPath(const rsvp_path_objects& o)
{
    rsvp_session s{};
    if (!rsvp_session_id_from_obj(o.session, o.sender_template, s.id))
        return;
    rsvp_hop hop;
    rsvp_hop_from_obj(o.hop, hop);
    // The record is cleared just before the send so that entry 0 is the Path built here.
    sink().sent.clear();
    // If the stack refuses to build the message, there is nothing to compare.
    if (!create_send_free_rsvp(s, hop.address, hop.address, RSVP_MSG_PATH, true))
        return;
    rsvp_path_objects again;
    rsvp_obj_expect table[9];
    rsvp_path_table(again, table);
    uint16_t code = 0;
    const rsvptest::Bytes& built = sink().sent.at(0).bytes;
    // The built message must give a zero checksum over its full length and parse cleanly with a
    // fresh Path table.
    if (rsvp_checksum(built.data(), built.size()) != 0 || rsvp_sig_obj_parse("Path", table, built.data(), &code) != RSVP_PARSE_OK)
        std::abort();
    rsvp_session_id id;
    // The session id read back from the rebuilt objects must match the one the rebuild started
    // from.
    if (!rsvp_session_id_from_obj(again.session, again.sender_template, id) || !sameId(id, s.id))
        std::abort();
}

// Every table on every handled message, whatever its type.
void parseWithEveryTable(const uint8_t* message, const sockaddr_storage&, uint8_t)
{
    messageBegin = message;
    // Bytes 6 and 7 hold the length big-endian; 0x00 0x30 puts the end 48 bytes in.
    messageEnd = message + (message[6] << 8 | message[7]);
    uint16_t code = 0;

    rsvp_path_objects path;
    rsvp_obj_expect pathTable[9];
    rsvp_path_table(path, pathTable);
    // The table written by rsvp_path_table points into path's fields, so the parse fills them in
    // place.
    const int result = rsvp_sig_obj_parse("Path", pathTable, message, &code);
    // The kept pointers are checked whatever the result, since a failed parse may already have
    // stored some of them.
    for (const uint8_t* o : {path.session, path.hop, path.sender_template, path.tspec, path.time_values,
                             path.transport_data, path.metadata})
        mustBeInside(o);
    // Unknown or invalid objects still leave usable ones, so the converters run on those results
    // too.
    if (result == RSVP_PARSE_OK || result == RSVP_PARSE_UNKNOWN_OBJECT || result == RSVP_PARSE_INVALID_OBJECT) {
        rsvp_tspec_bits tspec;
        if (path.tspec)
            rsvp_tspec_from_obj(path.tspec, tspec);
        rsvp_time_values_from_obj(path.time_values);
        for (const uint8_t* data : {path.transport_data, path.metadata})
            if (data) {
                const rsvp_data_view view = rsvp_data_from_obj(data);
                // The data a view describes must also end within the message.
                if (view.bytes + view.length > messageEnd)
                    std::abort();
            }
        // Only a fully clean parse is rebuilt.
        if (result == RSVP_PARSE_OK)
            rebuildPath(path);
        // A PathErr answering it is built from the same objects.
        rsvp_hop hop;
        rsvp_hop_from_obj(path.hop, hop);
        // The parse code from the Path attempt is passed into the PathErr.
        rsvp_sig_path_err_send(path.session, hop.address, hop.address, path.sender_template, path.tspec, 13, code);
    }

    rsvp_path_err_objects err;
    rsvp_obj_expect errTable[5];
    rsvp_path_err_table(err, errTable);
    // Any result other than a missing object may have kept pointers, so they are checked.
    if (rsvp_sig_obj_parse("Path error", errTable, message, &code) != RSVP_PARSE_MISSING_OBJECT) {
        for (const uint8_t* o : {err.session, err.error_spec, err.sender_template, err.tspec})
            mustBeInside(o);
        rsvp_error error;
        if (err.error_spec)
            rsvp_error_from_obj(err.error_spec, error);
    }

    rsvp_path_tear_objects tear;
    rsvp_obj_expect tearTable[4];
    rsvp_path_tear_table(tear, tearTable);
    // The session id is only derived from a tear that parsed cleanly.
    if (rsvp_sig_obj_parse("Path tear", tearTable, message, &code) == RSVP_PARSE_OK) {
        rsvp_session_id id;
        rsvp_session_id_from_obj(tear.session, tear.sender_template, id);
    }

    rsvp_transport_notify_objects notify;
    rsvp_obj_expect notifyTable[4];
    rsvp_transport_notify_table(notify, notifyTable);
    if (rsvp_sig_obj_parse("Transport Notify", notifyTable, message, &code) == RSVP_PARSE_OK) {
        // The notify data object is bounds-checked before its view is taken.
        mustBeInside(notify.transport_data);
        const rsvp_data_view view = rsvp_data_from_obj(notify.transport_data);
        if (view.bytes + view.length > messageEnd)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One-time setup: logging is silenced, the sink is built, and parseWithEveryTable is
    // registered for the four listed message types, so each of them runs every table.
    static const bool ready = [] {
        rsvp_ep_api_set_log_level(0);
        sink();
        for (uint8_t type : {1, 3, 5, 22})
            rsvp_set_receive_handler(type, parseWithEveryTable);
        return true;
    }();
    (void)ready;
    sink().sent.clear();
    // Larger inputs are dropped.
    if (size > 65535 + 60)
        return 0;
    // An allocation of exactly the input, so that any read past it is seen.
    const std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(bytes.get(), data, size);
    const int received = int(size);

    const uint8_t* message = nullptr;
    int length = 0;
    sockaddr_storage sender{};
    uint8_t ttl = 0;
    // The bytes are first treated as a raw IPv4 datagram. If it is accepted, the message found
    // inside is handled with the sender and TTL it reported.
    if (rsvp_handle_incoming_ipv4_packet(bytes.get(), received, &message, &length, &sender, &ttl))
        handle_rsvp_packet(message, length, sender, ttl);
    // The same bytes are then handled again as a bare RSVP message with TTL 255. The sender is
    // whatever the datagram check left there, or zeros.
    handle_rsvp_packet(bytes.get(), received, sender, 255);
    return 0;
}
