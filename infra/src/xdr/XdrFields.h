#pragma once

// The field visits of the codec, as templates over the visitor type: a visit
// instantiated for a concrete (final) visitor calls its steps directly, one
// instantiated for CppXdr goes through the virtual steps.

#include "xdr/CppXdr.h"

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kiv {

// The small steps of every field are inlined whatever the size of the visit around them.

template <class X, class T>
Q_ALWAYS_INLINE void xdrField(X& x, const char* name, T& value)
{
    XdrTraits<T>::visit(x, name, value);
}

// A double as its 64 bits, for the visitors that do not print it.
template <class X>
inline void xdrDoubleBits(X& x, const char* name, double& value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    x.handle(name, bits);
    std::memcpy(&value, &bits, sizeof bits);
}

// Narrow integers travel as 32-bit values and must fit their C type on decode.
template <class X, class T>
Q_ALWAYS_INLINE void xdrNarrow(X& x, const char* name, T& value, const char* typeName, const char* logName)
{
    std::uint32_t wire = std::uint32_t(std::int32_t(value));
    x.handle(name ? name : typeName, wire);
    if (x.getDirection() != CppXdr::Decode)
        return;
    if constexpr (std::numeric_limits<T>::is_signed) {
        const std::int32_t received = std::int32_t(wire);
        if (received < std::numeric_limits<T>::min() || received > std::numeric_limits<T>::max())
            CppXdr::numberTooBig(logName, received);
        value = T(received);
    } else {
        if (wire > std::uint32_t(std::numeric_limits<T>::max()))
            CppXdr::numberTooBig(logName, wire);
        value = T(wire);
    }
}

template <class X>
Q_ALWAYS_INLINE void xdrBool(X& x, const char* name, bool& value)
{
    std::uint32_t wire = value ? 1 : 0;
    x.handle(name, wire);
    if (x.getDirection() == CppXdr::Decode)
        value = wire != 0;
}

// A string: a presence flag, then the text or the absent string's step.
template <class X>
Q_ALWAYS_INLINE void xdrText(X& x, const char* name, char*& text)
{
    bool present = text != nullptr;
    xdrBool(x, CppXdr::DONT_PRINT, present);
    if (present)
        x.handleString(name, text);
    else
        x.handleNullString(name, text);
}

// An enumeration of the C API: its 32-bit value, not checked.
template <class X, class E>
Q_ALWAYS_INLINE void xdrEnum(X& x, const char* name, E& value)
{
    std::uint32_t wire = value;
    x.handle(name, wire);
    value = static_cast<E>(wire);
}

template <class X, std::size_t N>
inline void xdrVector(X& x, const char* name, unsigned char (&bytes)[N])
{
    x.handleCompactVector(name ? name : "uint8_t*", N, bytes);
}

template <class X, std::size_t N>
inline void xdrVector(X& x, const char* name, char (&bytes)[N])
{
    x.handleCompactVector(name ? name : "char*", N, reinterpret_cast<unsigned char*>(bytes));
}

template <class X, class L>
inline void xdrOpaque(X& x, const char* name, L& length, unsigned char*& data)
{
    const CppXdr::Direction direction = x.getDirection();
    std::uint32_t wireLength = 0;
    if (direction != CppXdr::Decode) {
        // A length past 32 bits must not shrink below the limit on its way to the wire.
        const std::uint64_t full = length;
        wireLength = full > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(full);
    }
    x.handle(name, wireLength, data);
    if (direction == CppXdr::Decode) {
        length = static_cast<L>(wireLength);
        if (static_cast<std::uint64_t>(length) != wireLength) {
            length = 0;
            CppXdr::opaqueLengthTooWide(name, wireLength, static_cast<L>(~L(0)));
        }
    } else if (direction == CppXdr::Free) {
        length = 0;
    }
}

// Checks a list count and puts it on the wire; gives the count to walk.
template <class X>
inline std::size_t xdrListCount(X& x, const char* name, std::uint64_t count, std::uint32_t minWireBytes)
{
    const CppXdr::Direction direction = x.getDirection();
    if (direction == CppXdr::Free)
        return count;
    if (direction != CppXdr::Decode && count > CppXdr::MAX_ARRAY)
        CppXdr::arrayTooBig(count);
    std::uint32_t wire = std::uint32_t(count);
    x.handle(CppXdr::DONT_PRINT, wire);
    if (direction == CppXdr::Decode) {
        if (wire > CppXdr::MAX_ARRAY)
            CppXdr::arrayTooBig(wire);
        // Every element takes a few bytes on the wire; a count that the rest
        // of the record cannot hold is refused before anything is allocated.
        const std::uint64_t needed = std::uint64_t(wire) * minWireBytes;
        const std::uint64_t left = x.bytesLeft();
        if (needed > left)
            CppXdr::listPastRecord(name, needed, left);
    }
    return wire;
}

template <class X, class E, class C>
inline void xdrList(X& x, const char* name, C& count, E*& elements)
{
    const CppXdr::Direction direction = x.getDirection();
    if (direction == CppXdr::Decode)
        count = 0;
    std::size_t n = xdrListCount(x, name, count, XdrTraits<E>::minWire);
    if (n != 0 && elements == nullptr && direction != CppXdr::Decode) {
        if (direction != CppXdr::Free)
            CppXdr::missingMemory(name, n);
        n = 0;
    }
    if (n != 0) {
        void* block = elements;
        x.preHandlingList(name, block, n * sizeof(E));
        elements = static_cast<E*>(block);
        // Set before the walk, so a failed decode leaves a count the free pass can walk.
        if (direction == CppXdr::Decode)
            count = static_cast<C>(n);
        for (std::size_t i = 0; i < n; ++i)
            XdrTraits<E>::visit(x, CppXdr::PRINT_TYPENAME, elements[i]);
    }
    x.postHandlingList(name, n, elements);
    if (direction == CppXdr::Free) {
        elements = nullptr;
        count = 0;
    } else if (direction == CppXdr::Copy && n == 0) {
        // An empty list decodes without elements: the copy must not share its source's block.
        elements = nullptr;
    }
}

template <class X, class E>
inline void xdrOptional(X& x, const char* name, E*& element)
{
    bool present = element != nullptr;
    xdrBool(x, CppXdr::DONT_PRINT, present);
    if (!present) {
        element = nullptr;
        return;
    }
    void* block = element;
    x.preHandlingList(CppXdr::DONT_PRINT, block, sizeof(E));
    element = static_cast<E*>(block);
    XdrTraits<E>::visit(x, name, *element);
    x.postHandlingList(CppXdr::DONT_PRINT, 1, element);
    if (x.getDirection() == CppXdr::Free)
        element = nullptr;
}

// A reserved extension slot: always sent absent; a present one is read and dropped.
template <class X>
Q_ALWAYS_INLINE void xdrReserved(X& x, const char*, void*& reserved)
{
    bool present = false;
    xdrBool(x, CppXdr::DONT_PRINT, present);
    if (present && x.getDirection() == CppXdr::Decode) {
        std::uint32_t length = 0;
        unsigned char* data = nullptr;
        x.handle("reserved(ignored)", length, data);
        std::free(data);
    }
    reserved = nullptr;
}

template <class X>
inline void xdrUnknownArm(X& x)
{
    if (x.getDirection() != CppXdr::Free)
        throw CppXdrError();
}

// A network address: wire family (2 or 10; others unchanged), port, address bytes.
template <class X>
inline void xdrNetAddr(X& x, sockaddr_storage& address)
{
    const CppXdr::Direction direction = x.getDirection();
    if (direction == CppXdr::Free)
        return;
    const bool decoding = direction == CppXdr::Decode;

    unsigned short family = 0;
    if (!decoding) {
        const unsigned short host = address.ss_family;
        family = host == AF_INET ? 2 : host == AF_INET6 ? 10 : host;
    }
    xdrNarrow(x, CppXdr::DONT_PRINT, family, "uint16_t", "uint16");
    if (decoding)
        address.ss_family = sa_family_t(family == 2 ? AF_INET : family == 10 ? AF_INET6 : family);

    // sockaddr_in and sockaddr_in6 keep the port at the same place, in network order.
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    unsigned short port = decoding ? 0 : ntohs(in4->sin_port);
    xdrNarrow(x, port != 0 ? "addr_port" : CppXdr::DONT_PRINT, port, "uint16_t", "uint16");
    if (decoding)
        in4->sin_port = htons(port);

    switch (address.ss_family) {
    case 0:
        break;
    case AF_INET:
        x.handleCompactVector("addr", 4, reinterpret_cast<unsigned char*>(&in4->sin_addr));
        break;
    case AF_INET6:
        x.handleCompactVector("addr", 16,
                              reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr));
        break;
    default:
        throw CppXdrError();
    }
    if (direction == CppXdr::Copy) {
        // What the wire carries and nothing else (no flow label, scope or padding), as a decode
        // leaves it.
        sockaddr_storage kept;
        std::memset(&kept, 0, sizeof kept);
        kept.ss_family = address.ss_family;
        reinterpret_cast<sockaddr_in*>(&kept)->sin_port = in4->sin_port;
        if (address.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&kept)->sin_addr = in4->sin_addr;
        else if (address.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&kept)->sin6_addr = reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
        address = kept;
    }
}

// Primitive field types. Records and enumerations get theirs from the generated catalogue.
#define KIV_XDR_PRIMITIVE(T, WIRE, ...)                                        \
    template <>                                                                \
    struct KIV_INFRA_EXPORT XdrTraits<T> {                                     \
        static constexpr std::uint32_t minWire = WIRE;                         \
        template <class X>                                                     \
        static Q_ALWAYS_INLINE void visit(X& x, const char* name, T& value)    \
        {                                                                      \
            __VA_ARGS__;                                                       \
        }                                                                      \
        static const char* typeName();                                         \
    }

KIV_XDR_PRIMITIVE(bool, 4, xdrBool(x, name ? name : "bool", value));
KIV_XDR_PRIMITIVE(char, 4, xdrNarrow(x, name, value, "int8_t", "int8"));
KIV_XDR_PRIMITIVE(signed char, 4, xdrNarrow(x, name, value, "int8_t", "int8"));
KIV_XDR_PRIMITIVE(unsigned char, 4, xdrNarrow(x, name, value, "uint8_t", "uint8"));
KIV_XDR_PRIMITIVE(short, 4, xdrNarrow(x, name, value, "int16_t", "int16"));
KIV_XDR_PRIMITIVE(unsigned short, 4, xdrNarrow(x, name, value, "uint16_t", "uint16"));
KIV_XDR_PRIMITIVE(int, 4, std::uint32_t wire = std::uint32_t(value); x.handle(name ? name : "int32_t", wire);
                  value = int(wire));
KIV_XDR_PRIMITIVE(unsigned int, 4, x.handle(name, value));
KIV_XDR_PRIMITIVE(long, 8, std::uint64_t wire = std::uint64_t(value); x.handle(name ? name : "int64_t", wire);
                  value = long(wire));
KIV_XDR_PRIMITIVE(unsigned long, 8, x.handle(name, value));
KIV_XDR_PRIMITIVE(long long, 8, std::uint64_t wire = std::uint64_t(value); x.handle(name ? name : "int64_t", wire);
                  value = static_cast<long long>(wire));
KIV_XDR_PRIMITIVE(unsigned long long, 8, std::uint64_t wire = value; x.handle(name, wire); value = wire);
KIV_XDR_PRIMITIVE(double, 8, x.handle(name, value));
KIV_XDR_PRIMITIVE(char*, 4, xdrText(x, name ? name : "char*", value));
KIV_XDR_PRIMITIVE(unsigned char*, 4, xdrText(x, name ? name : "uchar_t*", reinterpret_cast<char*&>(value)));
KIV_XDR_PRIMITIVE(sockaddr_storage, 8, (void)name; xdrNetAddr(x, value));

#undef KIV_XDR_PRIMITIVE

template <class T>
inline void CppXdr::handle(const char* name, T& value)
{
    XdrTraits<T>::visit(*this, name, value);
}

template <std::size_t N>
inline void CppXdr::handleVector(const char* name, unsigned char (&bytes)[N])
{
    xdrVector(*this, name, bytes);
}

template <std::size_t N>
inline void CppXdr::handleVector(const char* name, char (&bytes)[N])
{
    xdrVector(*this, name, bytes);
}

template <class L>
inline void CppXdr::handleOpaque(const char* name, L& length, unsigned char*& data)
{
    xdrOpaque(*this, name, length, data);
}

template <class E, class C>
inline void CppXdr::handleList(const char* name, C& count, E*& elements)
{
    xdrList(*this, name, count, elements);
}

template <class E>
inline void CppXdr::handleOptional(const char* name, E*& element)
{
    xdrOptional(*this, name, element);
}

} // namespace kiv
