/*
 * Builds test inputs and captures outputs for tests of the RSVP stack. The byte helpers turn hex
 * text, addresses and object lists into RSVP messages. Those messages get their header length and
 * a checksum from a separate plain sum. The golden namespace builds Path messages from
 * hand-written objects and gives the session structures that match them. LogCapture,
 * RecordingSenderReceiver and ReceiveRecorder each hook a global of the stack in their constructor
 * and unhook it in their destructor, so each must outlive the code it observes. The log lines and
 * received messages go to static vectors, which each new LogCapture or ReceiveRecorder clears.
 */
#pragma once

#include "rsvp/RsvpLog.h"
#include "rsvp/RsvpMessage.h"
#include "rsvp/RsvpSenderReceiver.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace rsvptest {

using Bytes = std::vector<uint8_t>;

// Bytes from hexadecimal pieces; blanks are ignored.
inline Bytes hex(std::initializer_list<const char*> parts)
{
    Bytes out;
    // Each piece is paired on its own, so an odd last digit of a piece is dropped rather than
    // joined with the next piece: {"0b0", "1"} gives only 0x0b.
    for (const char* p : parts) {
        std::string digits;
        for (const char* c = p; *c; ++c)
            if (*c != ' ')
                digits += *c;
        // Two digits make one byte; {"0b 01"} gives 0x0b, 0x01.
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline sockaddr_storage addr(const char* text, uint16_t port = 0)
{
    sockaddr_storage a{};
    if (std::strchr(text, ':')) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &in6.sin6_addr);
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, text, &in.sin_addr);
    }
    return a;
}

// A plain 16-bit RFC 1071 sum, written apart from the one under test.
inline uint16_t naiveChecksum(const Bytes& b)
{
    uint32_t sum = 0;
    // Bytes are read as big-endian 16-bit words, and an odd last byte is padded with a zero low
    // byte.
    for (size_t i = 0; i < b.size(); i += 2)
        sum += uint32_t(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
    // Carries are folded back in: for bytes ff ff 00 01 the sum 0x10000 folds to 0x0001, and the
    // complement is 0xfffe.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// A message from its type and hand-written objects: header with length and checksum.
inline Bytes message(uint8_t type, const std::vector<Bytes>& objects)
{
    // The common header is version and flags 0x10, the type, a zero checksum, send TTL 0xff, a
    // reserved byte and a length; the checksum bytes must be zero while the sum is taken.
    Bytes m{0x10, type, 0, 0, 0xff, 0, 0, 0};
    for (const Bytes& o : objects)
        m.insert(m.end(), o.begin(), o.end());
    // The length counts the 8 header bytes, so a message with no objects has length 8; it is
    // written before the sum so that the checksum covers it.
    m[6] = uint8_t(m.size() >> 8);
    m[7] = uint8_t(m.size());
    const uint16_t sum = naiveChecksum(m);
    m[2] = uint8_t(sum >> 8);
    m[3] = uint8_t(sum);
    return m;
}

// Everything the stack logs while it lives, and its level back to everything afterwards.
class LogCapture {
public:
    LogCapture()
    {
        // lines() is static, so each capture starts empty, and the stack gets the maximum level so
        // that nothing is filtered.
        lines().clear();
        kiv::rsvp_ep_api_set_log_function([](int severity, const char* text) {
            // Each line is stored as the severity, a space and the text, which is the layout has()
            // expects.
            lines().push_back(std::to_string(severity) + ' ' + text);
        });
        kiv::rsvp_ep_api_set_log_level(255);
    }
    ~LogCapture() { kiv::rsvp_ep_api_set_log_function(nullptr); }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> all;
        return all;
    }
    // Whether a line of that severity has the text right behind its "<operation>:<position>:".
    static bool has(int severity, const std::string& text)
    {
        const std::string head = std::to_string(severity) + ' ';
        for (const std::string& l : lines()) {
            if (l.compare(0, head.size(), head) != 0)
                continue;
            // The text is matched right after the second colon; for "3 parse:12:bad length",
            // has(3, "bad length") is true, while a line with fewer than two colons never matches.
            const size_t operation = l.find(':');
            const size_t position = operation == std::string::npos ? operation : l.find(':', operation + 1);
            if (position != std::string::npos && l.compare(position + 1, text.size(), text) == 0)
                return true;
        }
        return false;
    }
    static std::string all()
    {
        std::string out;
        for (const std::string& l : lines())
            out += l + '\n';
        return out;
    }
};

// Keeps what the builders hand to the socket layer.
struct RecordingSenderReceiver : kiv::RsvpSenderReceiver {
    struct Sent {
        Bytes bytes;
        bool routerAlert;
        sockaddr_storage source;
        sockaddr_storage destination;
    };
    std::vector<Sent> sent;
    bool accept = true;
    // Off where the copy would be measured with the build.
    bool record = true;

    // Only one sender can be registered, so the destructor clears it; the stack must not send
    // after this object is gone.
    RecordingSenderReceiver() { kiv::rsvp_set_sender_receiver(this); }
    ~RecordingSenderReceiver() override { kiv::rsvp_set_sender_receiver(nullptr); }
    bool initResult = true;
    bool init() override { return initResult; }
    void cleanup() override {}
    // send reports accept to the stack, so setting accept to false makes every send fail.
    bool send(const uint8_t* m, int length, bool ra, const sockaddr_storage& s, const sockaddr_storage& d) override
    {
        if (record)
            sent.push_back({Bytes(m, m + length), ra, s, d});
        return accept;
    }
    bool receive(int) override { return false; }
    std::vector<std::pair<int, int>> sockets() const override { return {}; }
};

// What the receive handlers were given.
struct Received {
    Bytes bytes;
    sockaddr_storage sender;
    uint8_t ttl;
};

// Shared by every ReceiveRecorder; cleared when one is constructed.
inline std::vector<Received>& received()
{
    static std::vector<Received> all;
    return all;
}

// Every handled type goes to received() while the object lives.
class ReceiveRecorder {
public:
    ReceiveRecorder()
    {
        received().clear();
        for (uint8_t t : {1, 3, 5, 22})
            kiv::rsvp_set_receive_handler(t, [](const uint8_t* m, const sockaddr_storage& s, uint8_t ttl) {
                // The copy length comes from header bytes 6 and 7 of the delivered message,
                // big-endian, so it includes the 8-byte header.
                const int length = m[6] << 8 | m[7];
                received().push_back({Bytes(m, m + length), s, ttl});
            });
    }
    ~ReceiveRecorder()
    {
        // The same four types are unhooked that the constructor hooked.
        for (uint8_t t : {1, 3, 5, 22})
            kiv::rsvp_set_receive_handler(t, nullptr);
    }
};

// The objects of the golden messages, written by hand from the layout tables. Flow sessions:
// 192.0.2.10:5004 <- 192.0.2.1:6000 UDP, [2001:db8::10]:5004 <- [2001:db8::1]:6000; transport
// sessions also client id 7, initiator 192.0.2.99 / 2001:db8::99, instance id 0x0102.
namespace golden {
inline Bytes session1() { return hex({"000c 0101 c000020a 11 00 138c"}); }
inline Bytes session2() { return hex({"0018 0102 20010db8000000000000000000000010 11 00 138c"}); }
inline Bytes session19() { return hex({"0014 0113 c000020a 11 00 138c 0000 0007 c0000263"}); }
inline Bytes session25()
{
    return hex({"002c 0119 20010db8000000000000000000000010 11 00 138c 0000 0007",
                "20010db8000000000000000000000099"});
}
inline Bytes hop4() { return hex({"000c 0301 c0000201 00000000"}); }
inline Bytes hop6() { return hex({"0018 0302 20010db8000000000000000000000001 00000000"}); }
inline Bytes timeValues30000() { return hex({"0008 0501 00007530"}); }
inline Bytes template1() { return hex({"000c 0b01 c0000201 0000 1770"}); }
inline Bytes template2() { return hex({"0018 0b02 20010db8000000000000000000000001 0000 1770"}); }
inline Bytes template14() { return hex({"000c 0b0e c0000201 0102 1770"}); }
inline Bytes template18() { return hex({"0018 0b12 20010db8000000000000000000000001 0102 1770"}); }
inline Bytes tspecZero()
{
    return hex({"0024 0c02 0000 0007 01 00 0006 7f 00 0005 00000000 00000000 00000000 00000014 00000200"});
}
inline Bytes adspec()
{
    return hex({"0054 0d02 0000 0013", "01 00 0008", "04 00 0001 00000000", "06 00 0001 7f800000",
                "08 00 0001 00000000", "0a 00 0001 ffffffff", "02 00 0008", "85 00 0001 00000000",
                "86 00 0001 00000000", "87 00 0001 00000000", "88 00 0001 00000000", "05 00 0000"});
}

// One message form: the session c-type and the session, hop and sender template objects that go
// with it.
struct Form {
    uint8_t ctype;
    Bytes session, hop, senderTemplate;
};
// IPv4 forms (1, 19) pair with the IPv4 hop and template objects, and IPv6 forms (2, 25) pair with
// the IPv6 ones.
inline std::vector<Form> forms()
{
    return {{1, session1(), hop4(), template1()},
            {2, session2(), hop6(), template2()},
            {19, session19(), hop4(), template14()},
            {25, session25(), hop6(), template18()}};
}

inline kiv::rsvp_session session(uint8_t ctype)
{
    // The c-type selects the family and fields: 2 and 25 use the IPv6 addresses, and only 19 and
    // 25 fill client, initiator and instance. This mirrors forms().
    const bool v6 = ctype == 2 || ctype == 25;
    kiv::rsvp_session s{};
    s.id.sid_ctype = ctype;
    s.id.sid_protocol = 17;
    s.id.sid_dest_addr = addr(v6 ? "2001:db8::10" : "192.0.2.10", 5004);
    s.id.sid_src_addr = addr(v6 ? "2001:db8::1" : "192.0.2.1", 6000);
    if (ctype == 19 || ctype == 25) {
        s.id.sid_client_id = 7;
        s.id.sid_initiator = addr(v6 ? "2001:db8::99" : "192.0.2.99");
        s.id.sid_instance_id = 0x0102;
    }
    return s;
}

inline Bytes path(const Form& f, const std::vector<Bytes>& tail = {})
{
    // The fixed objects come first in this order and the extra tail objects follow, all under
    // message type 1.
    std::vector<Bytes> objects{f.session, f.hop, timeValues30000(), f.senderTemplate, tspecZero(), adspec()};
    objects.insert(objects.end(), tail.begin(), tail.end());
    return message(1, objects);
}
} // namespace golden

} // namespace rsvptest
