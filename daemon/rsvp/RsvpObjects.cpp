/*
 * Validates received RSVP objects class by class, reads accepted ones into the records of the
 * header, and builds the variable-length data objects. Fixed object lengths are not kept in a
 * table. They are measured by running the same body walks the wire helpers use for reading and
 * writing, fed with zeroed records, so a length follows any change to a walk. rsvp_valid_object
 * dispatches on the class byte to a per-class check. The *_from_obj readers are meant for objects
 * it accepted, and they re-check the form they rely on. The file also holds the one's-complement
 * checksum and address tests on sockaddr_storage.
 */
#include "rsvp/RsvpObjects.h"

#include "rsvp/RsvpLog.h"
#include "rsvp/RsvpWire.h"

#include <arpa/inet.h>

#include <cstring>

namespace kiv {

using namespace rsvpwire;

namespace {

// Measures a SESSION object of the given C-type by running its body walk over a zeroed id. Only
// the shape the walk takes for ctype matters, not the id's contents.
int sessionLength(uint8_t ctype)
{
    const rsvp_session_id id{};
    return objectLength([&](auto& io) { sessionBody(io, id, ctype); });
}

// Zero rate, bucket and peak under the field names senderTspecBody reads, used only to measure the
// SENDER_TSPEC length.
struct NoTspec {
    uint32_t rate = 0, bucket = 0, peak = 0;
};

// What the SESSION check reads of the object: protocol and destination port.
struct SessionProbe {
    PortOnly sid_dest_addr;
    uint8_t sid_protocol = 0;
    uint16_t sid_client_id = 0;
    PortOnly sid_initiator;
};

// The address check on the raw bytes of an object.
bool usableBytes(const uint8_t* address, int family)
{
    if (family == AF_INET) {
        const uint32_t a = get32(address);
        return a != 0 && a != 0xFFFFFFFFu;
    }
    for (int i = 0; i < 16; ++i)
        if (address[i])
            return true;
    return false;
}

bool validSession(const uint8_t* o, uint16_t length, uint8_t ctype)
{
    // A C-type with no measured length (anything but 1, 2, 19 or 25) is rejected before the length
    // compare, which could otherwise match an object whose length field is 0.
    const int expected = rsvp_session_object_length(ctype);
    if (expected == 0) {
        RSVP_LOG(1, "Unknown object C type " << int(ctype));
        return false;
    }
    if (length != expected) {
        RSVP_LOG(1, "rsvp_valid_session: object-len: " << length);
        RSVP_LOG(1, "exp-size: " << expected);
        return false;
    }
    // The object has exactly the measured length here, so reading it through the walk stays inside
    // its bytes.
    SessionProbe id;
    readObject(o, [&](auto& io) { sessionBody(io, id, ctype); });
    const uint16_t port = id.sid_dest_addr.port;
    // Protocol 0 demands port 0, TCP and UDP accept any port, and any other protocol demands a
    // non-zero port. For example, protocol 17 with port 0 passes, while protocol 47 with port 0
    // fails.
    const bool portOk = id.sid_protocol == 0 ? port == 0
                        : (id.sid_protocol == IPPROTO_TCP || id.sid_protocol == IPPROTO_UDP) ? true
                                                                                             : port != 0;
    if (!portOk) {
        RSVP_LOG(1, "Bad session object port");
        return false;
    }
    return true;
}

bool validHop(const uint8_t* o, uint16_t length, uint8_t ctype)
{
    if (ctype != 1 && ctype != 2) {
        RSVP_LOG(1, "Unknown object C type " << int(ctype));
        return false;
    }
    // C-type 1 is read as an IPv4 hop, 2 as IPv6.
    const int family = ctype == 1 ? AF_INET : AF_INET6;
    // A wrong length and an unusable address share one log line. The address is read only once the
    // length matches, so the read cannot run past the object.
    if (length == rsvp_hop_object_length(family)) {
        struct {
            AddressOnly address;
            uint32_t handle;
        } hop;
        readObject(o, [&](auto& io) { hopBody(io, hop, family); });
        if (usableBytes(hop.address.bytes, family))
            return true;
    }
    RSVP_LOG(1, "Bad IP hop object");
    return false;
}

bool validError(uint16_t length, uint8_t ctype)
{
    if (ctype != 1 && ctype != 2) {
        RSVP_LOG(1, "Unknown object C type " << int(ctype));
        return false;
    }
    // Only the length is checked; the node address and codes inside are not.
    return length == rsvp_error_spec_length(ctype == 1 ? AF_INET : AF_INET6);
}

bool validSenderTemplate(uint16_t length, uint8_t ctype)
{
    // Each pair is a SENDER_TEMPLATE C-type and the SESSION C-type whose template length it must
    // have, matching rsvp_sender_template_ctype. For example, C-type 14 must have the length
    // measured for session C-type 19. Any other C-type is rejected without a log line.
    static const uint8_t sessionForm[][2] = {{1, 1}, {2, 2}, {14, 19}, {18, 25}};
    for (const auto& f : sessionForm)
        if (f[0] == ctype)
            return length == rsvp_sender_template_length(f[1]);
    return false;
}

// Tests on IEEE single bits: a set sign bit counts as negative, including -0, and only the exact
// positive-infinity pattern counts as plus infinity.
bool negative(uint32_t bits) { return bits & 0x80000000u; }
bool plusInfinity(uint32_t bits) { return bits == 0x7F800000u; }

// The service fragments must lie inside the overall length, which must lie inside the object.
bool validTspec(const uint8_t* o, uint16_t length, uint8_t ctype)
{
    if (ctype != 2) {
        RSVP_LOG(1, "Bad tspec type " << int(ctype));
        return false;
    }
    if (length < 8) {
        RSVP_LOG(1, "TSpec too small");
        return false;
    }
    // The overall length field at bytes 6-7 counts 32-bit words. For example, a 36-byte object
    // with 7 there gives 28 bytes, and 8 + 28 fits exactly.
    const int overall = 4 * get16(o + 6);
    if (8 + overall > length)
        return false;
    const uint8_t* p = o + 8;
    int left = overall;
    // Each fragment has a 4-byte header whose bytes 2-3 count its data words. A fragment reaching
    // past the overall length fails, so the walk never leaves the object.
    while (left > 0) {
        if (left < 4)
            return false;
        const uint8_t service = p[0];
        const int data = 4 * get16(p + 2);
        if (4 + data > left)
            return false;
        const uint8_t* param = p + 4;
        if (service == 1) {
            // A service-1 fragment needs at least 24 data bytes and the fixed parameter header
            // before the three 32-bit values at param+4, +8 and +12 are read.
            if (data < 24 || param[0] != 127 || param[1] != 0 || get16(param + 2) != 5) {
                RSVP_LOG(1, "Bad Intserv TSpec param header");
                return false;
            }
            const uint32_t rate = get32(param + 4), depth = get32(param + 8), peak = get32(param + 12);
            // Rate and depth must be finite and non-negative; peak may be plus infinity but not
            // negative.
            if (plusInfinity(rate) || negative(rate)) {
                RSVP_LOG(1, "Bad Intserv TSpec rate");
                return false;
            }
            if (plusInfinity(depth) || negative(depth)) {
                RSVP_LOG(1, "Bad Intserv TSpec depth");
                return false;
            }
            if (negative(peak)) {
                RSVP_LOG(1, "Bad Intserv TSpec peak");
                return false;
            }
        } else if (service == 6) {
            if (data < 8 || param[0] != 128 || param[1] != 0 || get16(param + 2) != 1) {
                RSVP_LOG(1, "Bad Qualitative TSpec param header");
                return false;
            }
        } else {
            RSVP_LOG(1, "Bad TSpec type");
        }
        p += 4 + data;
        left -= 4 + data;
    }
    return true;
}

// Version, overall length and the first fragment header are read only when the object holds
// them, and the overall length may not reach past the object.
bool validAdspec(const uint8_t* o, uint16_t length, uint8_t ctype)
{
    // Short-circuit order keeps every read inside the object. For example, a 12-byte object with 1
    // in bytes 6-7 passes, since 8 + 4 fits.
    if (ctype != 2 || length < 12 || 8 + 4 * get16(o + 6) > length) {
        RSVP_LOG(1, "Bad adspec object");
        return false;
    }
    if (get16(o + 4) != 0) {
        RSVP_LOG(1, "Invalid adsepc version " << get16(o + 4));
        return false;
    }
    if (o[8] != 1) {
        RSVP_LOG(1, "ADSPEC General Params: Invalid service ID " << int(o[8]));
        return false;
    }
    if (get16(o + 10) != 8) {
        RSVP_LOG(1, "ADSPEC General Params: Invalid length " << get16(o + 10));
        return false;
    }
    return true;
}

bool validData(const uint8_t* o, uint16_t length, uint8_t ctype)
{
    // Data objects need C-type 1, a multiple of 4 bytes, at least the 8-byte header, and a payload
    // length at bytes 4-5 that fits after it. For example, a 12-byte object may declare 0 to 4
    // payload bytes.
    return ctype == 1 && length % 4 == 0 && length >= 8 && get16(o + 4) <= length - 8;
}

} // namespace

int rsvp_session_object_length(uint8_t ctype)
{
    // Taken from the walk once; the check of every received SESSION asks.
    static const int lengths[4] = {sessionLength(1), sessionLength(2), sessionLength(19), sessionLength(25)};
    switch (ctype) {
    case 1:
        return lengths[0];
    case 2:
        return lengths[1];
    case 19:
        return lengths[2];
    case 25:
        return lengths[3];
    default:
        // Unknown C-types give 0, which both callers in this file treat as a rejection.
        return 0;
    }
}

int rsvp_sender_template_length(uint8_t sessionCtype)
{
    // Measured on every call, unlike the session lengths. The zeroed record only gives the walk
    // something to read.
    [[maybe_unused]] static const rsvp_session_id id{};
    return objectLength([&](auto& io) { senderTemplateBody(io, id, sessionCtype); });
}

int rsvp_hop_object_length(int family)
{
    [[maybe_unused]] static const rsvp_hop hop{};
    return objectLength([&](auto& io) { hopBody(io, hop, family); });
}

int rsvp_error_spec_length(int family)
{
    [[maybe_unused]] static const rsvp_error error{};
    return objectLength([&](auto& io) { errorSpecBody(io, error, family); });
}

// Namespace-scope constants measured during static initialization by the same walks the readers
// and writers run.
const int RSVP_TIME_VALUES_LENGTH = objectLength([](auto& io) {
    const uint32_t period = 0;
    timeValuesBody(io, period);
});
const int RSVP_SENDER_TSPEC_LENGTH = objectLength([](auto& io) {
    const NoTspec t;
    senderTspecBody(io, t);
});
const int RSVP_ADSPEC_LENGTH = objectLength([](auto& io) { adspecBody(io); });

uint8_t rsvp_sender_template_ctype(uint8_t sessionCtype)
{
    switch (sessionCtype) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 19:
        return 14;
    case 25:
        return 18;
    default:
        return 0;
    }
}

uint16_t rsvp_checksum(const uint8_t* data, size_t n)
{
    // Summed in host order a word at a time: the one's-complement sum does not depend on the
    // byte order, so the result only needs turning to network order at the end (RFC 1071).
    uint64_t sum = 0;
    // A 64-bit total holds the sum of up to 2^32 such 32-bit words without overflow.
    for (; n >= 4; data += 4, n -= 4) {
        uint32_t w;
        std::memcpy(&w, data, 4);
        sum += w;
    }
    // The 0 to 3 leftover bytes are padded with zeros to one more word, which is a zero word when
    // n is a multiple of 4. For example, n = 6 sums one full word, then the last two bytes
    // followed by two zeros.
    uint8_t tail[4] = {0, 0, 0, 0};
    std::memcpy(tail, data, n);
    uint32_t w;
    std::memcpy(&w, tail, 4);
    sum += w;
    // Folding carries back into the low 16 bits, so 0x20003 becomes 0x0005. Summing 32-bit words
    // and folding gives the same 16-bit one's-complement sum as summing 16-bit words.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return ntohs(uint16_t(~sum));
}

bool rsvp_usable_address(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const uint32_t a = reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
        return a != INADDR_ANY && a != INADDR_BROADCAST;
    }
    if (address.ss_family == AF_INET6)
        return !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

bool rsvp_unicast_address(const sockaddr_storage& address)
{
    if (!rsvp_usable_address(address))
        return false;
    if (address.ss_family == AF_INET)
        return !IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
    return !IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

std::string rsvp_address_text(const sockaddr_storage& address)
{
    // Any family other than IPv4 and IPv6 gives an empty string.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET || address.ss_family == AF_INET6)
        inet_ntop(address.ss_family, addressField(address), text, sizeof text);
    return text;
}

uint32_t rsvp_float_bits(int32_t value)
{
    // The extreme values map to the infinity patterns, as the session record's convention says.
    // Any other value is rounded to the nearest float; for example, 16777217 becomes 16777216.
    if (value == INT32_MAX)
        return 0x7F800000u;
    if (value == INT32_MIN)
        return 0xFF800000u;
    const float f = float(value);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

int rsvp_valid_object(const uint8_t* o)
{
    // Length is at bytes 0-1, class at byte 2 and C-type at byte 3.
    const uint16_t length = get16(o);
    const uint8_t ctype = o[3];
    bool valid;
    switch (o[2]) {
    case RSVP_CLASS_SESSION:
        valid = validSession(o, length, ctype);
        break;
    case RSVP_CLASS_RSVP_HOP:
        valid = validHop(o, length, ctype);
        break;
    case RSVP_CLASS_TIME_VALUES:
        valid = ctype == 1 && length == RSVP_TIME_VALUES_LENGTH;
        break;
    case RSVP_CLASS_ERROR_SPEC:
        valid = validError(length, ctype);
        break;
    case RSVP_CLASS_SENDER_TEMPLATE:
        valid = validSenderTemplate(length, ctype);
        break;
    case RSVP_CLASS_SENDER_TSPEC:
        valid = validTspec(o, length, ctype);
        break;
    case RSVP_CLASS_ADSPEC:
        valid = validAdspec(o, length, ctype);
        break;
    case RSVP_TRANSPORT_DATA:
    case RSVP_METADATA:
        valid = validData(o, length, ctype);
        break;
    default:
        // An unknown class runs no check and gets its own result, separate from invalid.
        return RSVP_OBJECT_UNKNOWN;
    }
    return valid ? RSVP_OBJECT_VALID : RSVP_OBJECT_INVALID;
}

bool rsvp_build_data_object(uint8_t classNum, const uint8_t* payload, size_t length, std::vector<uint8_t>& object)
{
    object.clear();
    if (!payload || length == 0)
        return true;
    // The limit keeps the payload plus 11 bytes within 0xFFFF: 65524 bytes are accepted and 65525
    // rejected.
    if (length > 0xFFFF - 8 - 3) {
        RSVP_LOG(1, "Payload of " << length << " bytes does not fit an RSVP object");
        return false;
    }
    const rsvp_data_view data{uint16_t(length), payload};
    const auto body = [&](auto& io) { dataBody(io, data); };
    // The buffer is sized by measuring the same body the writer then runs.
    object.assign(size_t(objectLength(body)), 0);
    Writer w(object.data());
    writeObject(w, classNum, 1, body);
    return true;
}

bool rsvp_session_id_from_obj(const uint8_t* session, const uint8_t* senderTemplate, rsvp_session_id& id)
{
    // The id is reset first. A false return after the template check still leaves the SESSION part
    // filled.
    id = rsvp_session_id{};
    const uint8_t ctype = session[3];
    const int sessionLength = rsvp_session_object_length(ctype);
    // The length is checked here rather than trusted, since the read walks the bytes in the
    // C-type's form.
    if (sessionLength == 0 || get16(session) != sessionLength)
        return false;
    id.sid_ctype = ctype;
    readObject(session, [&](auto& io) { sessionBody(io, id, ctype); });
    if (!senderTemplate)
        return true;
    // Each object is valid on its own; a template of the other family or kind would be read
    // past its end in the SESSION's form.
    if (senderTemplate[3] != rsvp_sender_template_ctype(ctype) || get16(senderTemplate) != rsvp_sender_template_length(ctype))
        return false;
    readObject(senderTemplate, [&](auto& io) { senderTemplateBody(io, id, ctype); });
    return true;
}

void rsvp_hop_from_obj(const uint8_t* hop, rsvp_hop& out)
{
    out = rsvp_hop{};
    // Any C-type other than 2 is read as IPv4. The object is expected to have passed validHop.
    readObject(hop, [&](auto& io) { hopBody(io, out, hop[3] == 2 ? AF_INET6 : AF_INET); });
}

void rsvp_error_from_obj(const uint8_t* errorSpec, rsvp_error& out)
{
    out = rsvp_error{};
    // As with hops, any C-type other than 2 is read as IPv4.
    readObject(errorSpec, [&](auto& io) { errorSpecBody(io, out, errorSpec[3] == 2 ? AF_INET6 : AF_INET); });
}

uint32_t rsvp_time_values_from_obj(const uint8_t* timeValues)
{
    uint32_t period = 0;
    readObject(timeValues, [&](auto& io) { timeValuesBody(io, period); });
    return period;
}

void rsvp_tspec_from_obj(const uint8_t* tspec, rsvp_tspec_bits& out)
{
    // The reader runs only for C-type 2, the exact measured length and service 1 in the first
    // fragment; otherwise out stays all zero.
    out = rsvp_tspec_bits{};
    // Other valid forms (a qualitative fragment, fragments in another order) carry no token
    // bucket in this place.
    if (tspec[3] == 2 && get16(tspec) == RSVP_SENDER_TSPEC_LENGTH && tspec[8] == 1)
        readObject(tspec, [&](auto& io) { senderTspecBody(io, out); });
}

rsvp_data_view rsvp_data_from_obj(const uint8_t* object)
{
    // The view points into the object's own bytes without copying, so it holds only while that
    // buffer lives. The length comes from bytes 4-5 and the payload starts at byte 8.
    return rsvp_data_view{get16(object + 4), object + 8};
}

} // namespace kiv
