/*
 * Checks, parses and builds RSVP messages. A received packet passes the version, length and
 * checksum checks in handle_rsvp_packet and then goes to one of four handler slots chosen by
 * message type; handlers fill a per-message expectation table and pass it to rsvp_sig_obj_parse to
 * get pointers to the objects. Outgoing messages are sized with the same body writers that later
 * fill them, allocated uninitialized, written with a zero checksum, checked to have filled exactly
 * their length, checksummed, handed to the installed sender-receiver and freed. The handlers and
 * the sender-receiver are file-wide state, so no send can succeed until rsvp_set_sender_receiver
 * has run.
 */
#include "rsvp/RsvpMessage.h"

#include "rsvp/RsvpLog.h"
#include "rsvp/RsvpSenderReceiver.h"
#include "rsvp/RsvpWire.h"

#include <cstdlib>

namespace kiv {

using namespace rsvpwire;

// Seconds; create_send_free_rsvp multiplies it by 1000 for the TIME_VALUES body, so 30 is sent as
// 30000.
uint32_t rsvp_refresh_period_seconds = 30;

namespace {

RsvpSenderReceiver* senderReceiverInUse = nullptr;
// One slot per handled type, indexed through handlerSlot; zero-initialized, so a type with no
// installed handler dispatches nowhere.
rsvp_receive_handler handlers[4] = {};

// Maps the four handled types to slots 0 to 3; -1 makes the installer ignore the type and the
// receive check reject it.
int handlerSlot(uint8_t type)
{
    switch (type) {
    case RSVP_MSG_PATH:
        return 0;
    case RSVP_MSG_PATH_ERR:
        return 1;
    case RSVP_MSG_PATH_TEAR:
        return 2;
    case RSVP_MSG_TRANSPORT_NOTIFY:
        return 3;
    default:
        return -1;
    }
}

// Largest value the 16-bit length field can hold.
constexpr int maxMessage = 0xFFFF;

void writeHeader(Writer& w, uint8_t type, int length)
{
    // 0x10 puts version 1 in the high nibble, the value handle_rsvp_packet requires on receipt.
    w.u8(0x10);
    w.u8(type);
    w.u16(0); // checksum, filled in last
    w.u8(255);
    w.u8(0);
    w.u16(uint16_t(length));
}

// Not cleared first: the walks write every byte, and the builders check that they reached the
// end. (A cleared buffer costs a calloc, which bypasses the C library's per-thread cache and
// alone costs more than the build of a Path.)
uint8_t* messageBuffer(size_t length) { return static_cast<uint8_t*>(std::malloc(length)); }

// A build that did not write exactly `length` bytes would send stale heap bytes.
bool filled(uint8_t* message, const uint8_t* end, size_t length)
{
    if (end == message + length)
        return true;
    RSVP_LOG(1, "RSVP message built with " << (end - message) << " of " << length << " bytes");
    // Frees on a mismatch, so the builder only has to return false.
    std::free(message);
    return false;
}

// Computed over the whole message while bytes 2-3 still hold the zero from writeHeader; the
// receive check recomputes over the message, stored checksum included, and accepts only 0.
void putChecksum(uint8_t* message, int length) { put16(message + 2, rsvp_checksum(message, size_t(length))); }

bool sendAndFree(uint8_t* message, int length, bool routerAlert, const sockaddr_storage& source,
                 const sockaddr_storage& destination)
{
    putChecksum(message, length);
    // With no sender-receiver installed the send counts as failed, but the buffer is still freed:
    // this function always takes ownership of the message.
    const bool sent = senderReceiverInUse && senderReceiverInUse->send(message, length, routerAlert, source, destination);
    std::free(message);
    return sent;
}

// Holds a reference, so it must not outlive the address it was built from.
struct HopRef {
    const sockaddr_storage& address;
    uint32_t handle;
};

struct ErrorRef {
    const sockaddr_storage& node;
    uint8_t flags;
    uint8_t code;
    uint16_t value;
};

} // namespace

void rsvp_path_table(rsvp_path_objects& o, rsvp_obj_expect (&t)[9])
{
    // Pointers are cleared first, so optional objects that do not arrive read as null after the
    // parse.
    o.session = o.hop = o.sender_template = o.tspec = o.time_values = o.transport_data = o.metadata = nullptr;
    // ADSPEC is accepted and checked, but nothing reads it.
    t[0] = {RSVP_CLASS_SESSION, true, &o.session};
    t[1] = {RSVP_CLASS_RSVP_HOP, true, &o.hop};
    t[2] = {RSVP_CLASS_SENDER_TEMPLATE, true, &o.sender_template};
    t[3] = {RSVP_CLASS_SENDER_TSPEC, false, &o.tspec};
    // A null place means a valid ADSPEC only sets its found bit.
    t[4] = {RSVP_CLASS_ADSPEC, false, nullptr};
    t[5] = {RSVP_CLASS_TIME_VALUES, true, &o.time_values};
    t[6] = {RSVP_TRANSPORT_DATA, false, &o.transport_data};
    t[7] = {RSVP_METADATA, false, &o.metadata};
    t[8] = {RSVP_TABLE_END, false, nullptr};
}

void rsvp_path_err_table(rsvp_path_err_objects& o, rsvp_obj_expect (&t)[5])
{
    o.session = o.error_spec = o.sender_template = o.tspec = nullptr;
    t[0] = {RSVP_CLASS_SESSION, true, &o.session};
    t[1] = {RSVP_CLASS_ERROR_SPEC, true, &o.error_spec};
    t[2] = {RSVP_CLASS_SENDER_TEMPLATE, true, &o.sender_template};
    t[3] = {RSVP_CLASS_SENDER_TSPEC, false, &o.tspec};
    t[4] = {RSVP_TABLE_END, false, nullptr};
}

void rsvp_path_tear_table(rsvp_path_tear_objects& o, rsvp_obj_expect (&t)[4])
{
    o.session = o.hop = o.sender_template = nullptr;
    t[0] = {RSVP_CLASS_SESSION, true, &o.session};
    t[1] = {RSVP_CLASS_RSVP_HOP, true, &o.hop};
    t[2] = {RSVP_CLASS_SENDER_TEMPLATE, true, &o.sender_template};
    t[3] = {RSVP_TABLE_END, false, nullptr};
}

void rsvp_transport_notify_table(rsvp_transport_notify_objects& o, rsvp_obj_expect (&t)[4])
{
    o.session = o.sender_template = o.transport_data = nullptr;
    t[0] = {RSVP_CLASS_SESSION, true, &o.session};
    t[1] = {RSVP_CLASS_SENDER_TEMPLATE, true, &o.sender_template};
    t[2] = {RSVP_TRANSPORT_DATA, true, &o.transport_data};
    t[3] = {RSVP_TABLE_END, false, nullptr};
}

int rsvp_sig_obj_parse(const char* name, rsvp_obj_expect* table, const uint8_t* message, uint16_t* code)
{
    // Entry of each class-num (the first entry that names it), so that each object finds its
    // place at once; classes that no entry names map to none.
    constexpr uint8_t none = 0xff;
    // 256 entries cover every one-byte class-num; 0xff marks a class that no entry names.
    uint8_t entryOf[256];
    std::memset(entryOf, none, sizeof entryOf);
    uint64_t required = 0;
    // At most 64 entries, because the required and found masks are 64-bit; for a class named
    // twice, the first entry wins.
    for (int i = 0; i < 64 && table[i].class_num != RSVP_TABLE_END; ++i) {
        if (table[i].class_num < 256 && entryOf[table[i].class_num] == none)
            entryOf[table[i].class_num] = uint8_t(i);
        if (table[i].required)
            required |= uint64_t(1) << i;
    }

    // Which entries got a valid object; also counts entries that have no place.
    uint64_t found = 0;
    int result = RSVP_PARSE_OK;
    uint16_t offending = 0;
    // Counts the bytes after the 8-byte header, taken from the message's own length field, which
    // handle_rsvp_packet has already checked against the bytes received.
    int remaining = int(get16(message + 6)) - 8;
    const uint8_t* object = message + 8;
    // A trailing 1 to 3 bytes, too short for an object header, is skipped without complaint.
    while (remaining >= 4) {
        const int length = get16(object);
        // A length below 4 could not step past the object header, and one above remaining would
        // run past the message; this return leaves *code untouched.
        if (length < 4 || length > remaining) {
            RSVP_LOG(3, name << " message has bad RSVP object length " << length);
            return RSVP_PARSE_BAD_LENGTH;
        }
        const uint8_t classNum = object[2];
        const uint8_t ctype = object[3];
        switch (rsvp_valid_object(object)) {
        case RSVP_OBJECT_VALID:
            // A second valid object of the same class overwrites the pointer, so the last one
            // wins.
            if (const uint8_t i = entryOf[classNum]; i != none) {
                if (table[i].object)
                    *table[i].object = object;
                found |= uint64_t(1) << i;
            }
            break;
        case RSVP_OBJECT_INVALID:
            // An invalid object replaces an earlier unknown one, but not an earlier invalid one:
            // after unknown 200/1 and then invalid 3/1, the result is INVALID and the code is 3 x
            // 256 + 1 = 0x0301.
            if (result == RSVP_PARSE_OK || result == RSVP_PARSE_UNKNOWN_OBJECT) {
                RSVP_LOG(3, name << " message has invalid object of class_t (" << int(classNum) << '/' << int(ctype) << ')');
                result = RSVP_PARSE_INVALID_OBJECT;
                offending = uint16_t(classNum << 8 | ctype);
            }
            break;
        default:
            if (result == RSVP_PARSE_OK) {
                RSVP_LOG(3, name << " message has unknown object of class_t (" << int(classNum) << '/' << int(ctype) << ')');
                result = RSVP_PARSE_UNKNOWN_OBJECT;
                offending = uint16_t(classNum << 8 | ctype);
            }
            break;
        }
        object += length;
        remaining -= length;
    }
    if (code)
        *code = offending;
    // A missing required object overrides the invalid or unknown result, although *code has
    // already been set; ctz picks the lowest missing entry, for example entry 1 (RSVP_HOP) in a
    // Path without a hop.
    if (const uint64_t missing = required & ~found) {
        const int i = __builtin_ctzll(missing);
        RSVP_LOG(3, "Required object " << table[i].class_num << " missing in " << name << " message.");
        return RSVP_PARSE_MISSING_OBJECT;
    }
    return result;
}

void rsvp_set_receive_handler(uint8_t type, rsvp_receive_handler handler)
{
    const int slot = handlerSlot(type);
    if (slot >= 0)
        handlers[slot] = handler;
}

bool handle_rsvp_packet(const uint8_t* message, int received, const sockaddr_storage& sender, uint8_t ttl)
{
    if (!message || received < 1) {
        RSVP_LOG(3, "RSVP Message: bad RSVP length " << 0);
        return false;
    }
    if (message[0] >> 4 != 1) {
        RSVP_LOG(3, "RSVP Message: bad version " << (message[0] >> 4));
        return false;
    }
    // Too short to hold the length field: what arrived is reported as the length.
    const int length = received >= 8 ? get16(message + 6) : received;
    if (length < 8 || length > received) {
        RSVP_LOG(3, "RSVP Message: bad RSVP length " << length);
        return false;
    }
    // Only `length` bytes are summed, so bytes received past the length field's value are ignored.
    if (const uint16_t sum = rsvp_checksum(message, size_t(length))) {
        RSVP_LOG(3, "RSVP Message: bad checksum " << sum);
        return false;
    }
    const int slot = handlerSlot(message[1]);
    if (slot < 0) {
        RSVP_LOG(3, "Received UNKNOWN RSVP message " << int(message[1]) << " from " << rsvp_address_text(sender)
                                                        << " length: " << length);
        return false;
    }
    if (handlers[slot])
        handlers[slot](message, sender, ttl);
    // Returns true for any handled type, even when no handler is installed for it.
    return true;
}

void rsvp_set_sender_receiver(RsvpSenderReceiver* senderReceiver) { senderReceiverInUse = senderReceiver; }

bool create_send_free_rsvp(const rsvp_session& session, const sockaddr_storage& source,
                           const sockaddr_storage& destination, uint8_t type, bool routerAlert)
{
    const rsvp_session_id& id = session.id;
    const uint8_t c = id.sid_ctype;
    const int sessionLength = rsvp_session_object_length(c);
    // An unknown session C-type has object length 0; only Path, PathTear and TransportNotify can
    // be built.
    if (sessionLength == 0 || (type != RSVP_MSG_PATH && type != RSVP_MSG_PATH_TEAR && type != RSVP_MSG_TRANSPORT_NOTIFY))
        return false;
    const int family = familyOfSession(c);
    const bool path = type == RSVP_MSG_PATH;
    const bool withHop = path || type == RSVP_MSG_PATH_TEAR;
    const bool withTransport = path || type == RSVP_MSG_TRANSPORT_NOTIFY;

    // The hop object carries the source address and handle 0.
    const HopRef hop{source, 0};
    const uint32_t period = rsvp_refresh_period_seconds * 1000;
    const rsvp_tspec_bits tspec{rsvp_float_bits(session.sender_rate), rsvp_float_bits(session.sender_bucket),
                                rsvp_float_bits(session.sender_peak)};
    // The same lambdas drive the sizing through objectLength and the writing through writeObject,
    // so the size and the bytes written agree; filled() catches any divergence.
    const auto sessionBodyOf = [&](auto& io) { sessionBody(io, id, c); };
    const auto hopBodyOf = [&](auto& io) { hopBody(io, hop, family); };
    const auto timeBodyOf = [&](auto& io) { timeValuesBody(io, period); };
    const auto templateBodyOf = [&](auto& io) { senderTemplateBody(io, id, c); };
    const auto tspecBodyOf = [&](auto& io) { senderTspecBody(io, tspec); };
    const auto adspecBodyOf = [](auto& io) { adspecBody(io); };

    // PathTear is header, session, template and hop; TransportNotify is header, session, template
    // and the transport bytes; Path has all of these plus time values, tspec, adspec and the
    // metadata bytes.
    size_t length = 8 + size_t(sessionLength) + size_t(objectLength(templateBodyOf));
    if (withHop)
        length += size_t(objectLength(hopBodyOf));
    if (path)
        length += size_t(objectLength(timeBodyOf) + objectLength(tspecBodyOf) + objectLength(adspecBodyOf))
                  + session.metadata.size();
    if (withTransport)
        length += session.transport_data.size();
    // Checked in size_t before the casts to int and uint16_t, so the length field cannot be
    // truncated.
    if (length > maxMessage) {
        RSVP_LOG(1, "RSVP message of " << length << " bytes exceeds the 16-bit length");
        return false;
    }
    auto* message = messageBuffer(length);
    if (!message) {
        RSVP_LOG(1, "Cannot allocate bytes to send Path message");
        return false;
    }
    Writer w(message);
    writeHeader(w, type, int(length));
    writeObject(w, RSVP_CLASS_SESSION, c, sessionBodyOf);
    if (withHop)
        writeObject(w, RSVP_CLASS_RSVP_HOP, family == AF_INET ? 1 : 2, hopBodyOf);
    if (path)
        writeObject(w, RSVP_CLASS_TIME_VALUES, 1, timeBodyOf);
    writeObject(w, RSVP_CLASS_SENDER_TEMPLATE, rsvp_sender_template_ctype(c), templateBodyOf);
    if (path) {
        writeObject(w, RSVP_CLASS_SENDER_TSPEC, 2, tspecBodyOf);
        writeObject(w, RSVP_CLASS_ADSPEC, 2, adspecBodyOf);
    }
    // Wire order: session, hop, time values, template, tspec, adspec, transport data, then
    // metadata; the sizing sum above does not depend on this order.
    uint8_t* tail = w.position();
    if (withTransport && !session.transport_data.empty()) {
        std::memcpy(tail, session.transport_data.data(), session.transport_data.size());
        tail += session.transport_data.size();
    }
    if (path && !session.metadata.empty()) {
        std::memcpy(tail, session.metadata.data(), session.metadata.size());
        tail += session.metadata.size();
    }
    if (!filled(message, tail, length))
        return false;
    return sendAndFree(message, int(length), routerAlert, source, destination);
}

bool rsvp_sig_path_err_send(const uint8_t* session, const sockaddr_storage& errorNode,
                            const sockaddr_storage& destination, const uint8_t* senderTemplate,
                            const uint8_t* tspec, uint8_t errorCode, uint16_t errorValue)
{
    RSVP_LOG(4, "Sending PathError for error code: " << int(errorCode) << " error value: " << errorValue);
    if (!session || !senderTemplate || !rsvp_unicast_address(destination)) {
        RSVP_LOG(1, "Cannot send PathError: Required parameter missing");
        return false;
    }
    // Byte 3 of an object is its C-type, the same position the parser reads.
    const int family = familyOfSession(session[3]);
    const ErrorRef error{errorNode, 0, errorCode, errorValue};
    const auto errorBodyOf = [&](auto& io) { errorSpecBody(io, error, family); };
    // Both objects come from the received message and are copied verbatim, so their own length
    // fields give their sizes.
    const size_t sessionLength = get16(session);
    const size_t templateLength = get16(senderTemplate);
    const size_t tspecLength = tspec ? get16(tspec) : 0;
    const size_t length = 8 + sessionLength + size_t(objectLength(errorBodyOf)) + templateLength + tspecLength;
    if (length > maxMessage) {
        RSVP_LOG(1, "RSVP message of " << length << " bytes exceeds the 16-bit length");
        return false;
    }
    auto* message = messageBuffer(length);
    if (!message) {
        RSVP_LOG(1, "Cannot allocate bytes to send PathError message");
        return false;
    }
    Writer w(message);
    writeHeader(w, RSVP_MSG_PATH_ERR, int(length));
    uint8_t* p = w.position();
    std::memcpy(p, session, sessionLength);
    // A new Writer starts after the copied session, because memcpy does not advance w.
    Writer e(p + sessionLength);
    writeObject(e, RSVP_CLASS_ERROR_SPEC, family == AF_INET ? 1 : 2, errorBodyOf);
    p = e.position();
    std::memcpy(p, senderTemplate, templateLength);
    if (tspec)
        std::memcpy(p + templateLength, tspec, tspecLength);
    if (!filled(message, p + templateLength + tspecLength, length))
        return false;
    // Sent without router alert, with the error node as the source address.
    return sendAndFree(message, int(length), false, errorNode, destination);
}

} // namespace kiv
