#pragma once
// Every RSVP object layout, written once as a field walk: the same walk builds an object
// (Writer), reads a received one (Reader) and gives its size (Sizer). Walks are templates, so a
// build is plain stores into the message buffer.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace kiv {
namespace rsvpwire {

inline int familyOfSession(uint8_t sessionCtype) { return sessionCtype == 2 || sessionCtype == 25 ? AF_INET6 : AF_INET; }
inline bool isTransportSession(uint8_t sessionCtype) { return sessionCtype == 19 || sessionCtype == 25; }
inline int addressBytes(int family) { return family == AF_INET6 ? 16 : 4; }

inline uint8_t* addressField(sockaddr_storage& a)
{
    return a.ss_family == AF_INET6 ? reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in6&>(a).sin6_addr)
                                   : reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in&>(a).sin_addr);
}
inline const uint8_t* addressField(const sockaddr_storage& a) { return addressField(const_cast<sockaddr_storage&>(a)); }
// sin_port and sin6_port sit at the same place and are kept in network order.
inline uint8_t* portField(sockaddr_storage& a) { return reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in&>(a).sin_port); }
inline const uint8_t* portField(const sockaddr_storage& a) { return portField(const_cast<sockaddr_storage&>(a)); }

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// Stores every byte of what it walks, zeros included, into a buffer the caller sized with Sizer.
class Writer {
public:
    explicit Writer(uint8_t* p) : _p(p) {}
    uint8_t* position() const { return _p; }
    void u8(uint8_t v) { *_p++ = v; }
    void u16(uint16_t v) { put16(_p, v), _p += 2; }
    void u32(uint32_t v) { put32(_p, v), _p += 4; }
    void constant8(uint8_t v) { u8(v); }
    void constant16(uint16_t v) { u16(v); }
    void constant32(uint32_t v) { u32(v); }
    // An address of another family than the object's goes out as zeros.
    void address(const sockaddr_storage& a, int family)
    {
        if (a.ss_family == family)
            std::memcpy(_p, addressField(a), size_t(addressBytes(family)));
        else
            std::memset(_p, 0, size_t(addressBytes(family)));
        _p += addressBytes(family);
    }
    void port(const sockaddr_storage& a) { std::memcpy(_p, portField(a), 2), _p += 2; }
    // The payload, then zeros up to the next word.
    void payload(const uint8_t* data, uint16_t length)
    {
        if (length)
            std::memcpy(_p, data, length);
        const unsigned padded = (length + 3u) & ~3u;
        std::memset(_p + length, 0, padded - length);
        _p += padded;
    }

private:
    uint8_t* _p;
};

// Stand-ins for a socket address when a check needs only part of it: the port, or the raw
// address bytes.
struct PortOnly {
    uint16_t port = 0;
};
struct AddressOnly {
    const uint8_t* bytes = nullptr;
};

// Reads from an object whose length the caller checked against the walk's size.
class Reader {
public:
    explicit Reader(const uint8_t* p) : _p(p) {}
    void u8(uint8_t& v) { v = *_p++; }
    void u16(uint16_t& v) { v = get16(_p), _p += 2; }
    void u32(uint32_t& v) { v = get32(_p), _p += 4; }
    void constant8(uint8_t) { _p += 1; }
    void constant16(uint16_t) { _p += 2; }
    void constant32(uint32_t) { _p += 4; }
    void address(sockaddr_storage& a, int family)
    {
        a.ss_family = sa_family_t(family);
        std::memcpy(addressField(a), _p, size_t(addressBytes(family)));
        _p += addressBytes(family);
    }
    void port(sockaddr_storage& a) { std::memcpy(portField(a), _p, 2), _p += 2; }
    void address(PortOnly&, int family) { _p += addressBytes(family); }
    void port(PortOnly& a) { a.port = get16(_p), _p += 2; }
    void address(AddressOnly& a, int family) { a.bytes = _p, _p += addressBytes(family); }
    void port(AddressOnly&) { _p += 2; }
    // The payload is left where it is: the caller takes it from the object.
    void payload(const uint8_t*&, uint16_t length) { _p += (length + 3u) & ~3u; }

private:
    const uint8_t* _p;
};

class Sizer {
public:
    int size = 0;
    template <class T> void u8(const T&) { size += 1; }
    template <class T> void u16(const T&) { size += 2; }
    template <class T> void u32(const T&) { size += 4; }
    void constant8(uint8_t) { size += 1; }
    void constant16(uint16_t) { size += 2; }
    void constant32(uint32_t) { size += 4; }
    template <class A> void address(const A&, int family) { size += addressBytes(family); }
    template <class A> void port(const A&) { size += 2; }
    template <class P> void payload(const P&, uint16_t length) { size += int((length + 3u) & ~3u); }
};

// --- The object bodies, behind the 4-byte object header ------------------------------------

// SESSION, C-types 1, 2, 19, 25: straight from and into the session id.
template <class Io, class Id>
void sessionBody(Io& io, Id& id, uint8_t ctype)
{
    const int family = familyOfSession(ctype);
    io.address(id.sid_dest_addr, family);
    io.u8(id.sid_protocol);
    io.constant8(0); // flags
    io.port(id.sid_dest_addr);
    if (isTransportSession(ctype)) {
        io.constant16(0);
        io.u16(id.sid_client_id);
        io.address(id.sid_initiator, family);
    }
}

// SENDER_TEMPLATE in the form that goes with the SESSION C-type.
template <class Io, class Id>
void senderTemplateBody(Io& io, Id& id, uint8_t sessionCtype)
{
    io.address(id.sid_src_addr, familyOfSession(sessionCtype));
    if (isTransportSession(sessionCtype))
        io.u16(id.sid_instance_id);
    else
        io.constant16(0);
    io.port(id.sid_src_addr);
}

template <class Io, class Hop>
void hopBody(Io& io, Hop& hop, int family)
{
    io.address(hop.address, family);
    io.u32(hop.handle);
}

template <class Io, class Period>
void timeValuesBody(Io& io, Period& milliseconds)
{
    io.u32(milliseconds);
}

template <class Io, class Error>
void errorSpecBody(Io& io, Error& error, int family)
{
    io.address(error.node, family);
    io.u8(error.flags);
    io.u8(error.code);
    io.u16(error.value);
}

// IntServ token-bucket TSpec (C-type 2); rate, bucket and peak as IEEE single bits.
template <class Io, class Tspec>
void senderTspecBody(Io& io, Tspec& t)
{
    io.constant16(0); // version
    io.constant16(7); // overall length, words
    io.constant8(1);  // service
    io.constant8(0);
    io.constant16(6); // service data, words
    io.constant8(127); // token bucket parameter
    io.constant8(0);
    io.constant16(5);
    io.u32(t.rate);
    io.u32(t.bucket);
    io.u32(t.peak);
    io.constant32(20);  // minimum policed unit
    io.constant32(512); // maximum packet size
}

// The one ADSPEC this stack sends (C-type 2): general parameters, guaranteed and
// controlled-load fragments.
template <class Io>
void adspecBody(Io& io)
{
    io.constant16(0);
    io.constant16(19);
    io.constant8(1), io.constant8(0), io.constant16(8);
    const uint32_t general[4][2] = {{4, 0}, {6, 0x7F800000u}, {8, 0}, {10, 0xFFFFFFFFu}};
    for (const auto& p : general) {
        io.constant8(uint8_t(p[0])), io.constant8(0), io.constant16(1);
        io.constant32(p[1]);
    }
    io.constant8(2), io.constant8(0), io.constant16(8);
    for (uint8_t id = 133; id <= 136; ++id) {
        io.constant8(id), io.constant8(0), io.constant16(1);
        io.constant32(0);
    }
    io.constant8(5), io.constant8(0), io.constant16(0);
}

// Transport-data (233) and metadata (234) objects.
template <class Io, class Data>
void dataBody(Io& io, Data& d)
{
    io.u16(d.length);
    io.constant16(0);
    io.payload(d.bytes, d.length);
}

// Object header + body; the length comes from the same walk.
template <class Body>
int objectLength(const Body& body)
{
    Sizer s;
    body(s);
    return 4 + s.size;
}

template <class Body>
void writeObject(Writer& w, uint8_t classNum, uint8_t ctype, const Body& body)
{
    w.u16(uint16_t(objectLength(body)));
    w.u8(classNum);
    w.u8(ctype);
    body(w);
}

template <class Body>
void readObject(const uint8_t* object, const Body& body)
{
    Reader r(object + 4);
    body(r);
}

} // namespace rsvpwire
} // namespace kiv
