/*
 * Shared helpers for the XDR tests, used in this order: expected bytes are built by hand with Wire
 * or taken from hexadecimal text with hex, records are turned into bytes with encode (or only
 * tried with encodes), and bytes are turned back into records with decode. decode zero-fills the
 * target first and frees it when the reader throws CppXdrError, so after a failure the caller
 * holds no partly decoded data. The remaining helpers print records as text, copy unsigned-char
 * strings, build IPv4 and IPv6 socket addresses, and capture what the process writes to its log
 * outputs.
 */
#pragma once

#include "xdr/CppXdrDtor.h"
#include "xdr/CppXdrReader.h"
#include "xdr/CppXdrSizer.h"
#include "xdr/CppXdrToString.h"
#include "xdr/CppXdrWriter.h"
#include "OutputCapture.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace xdrtest {

// Bytes from hexadecimal text; blanks and line breaks are ignored.
inline QByteArray hex(const char* text)
{
    QByteArray digits(text);
    digits.replace(' ', "").replace('\n', "");
    return QByteArray::fromHex(digits);
}

// Hand-built wire bytes: big-endian words, strings and nested envelopes.
class Wire {
public:
    Wire& u32(std::uint32_t v)
    {
        // Most significant byte first: 0x01020304 appends the bytes 01 02 03 04.
        for (int shift = 24; shift >= 0; shift -= 8)
            _bytes.append(char(v >> shift));
        return *this;
    }
    Wire& u64(std::uint64_t v) { return u32(std::uint32_t(v >> 32)).u32(std::uint32_t(v)); }
    Wire& nullString() { return u32(0); }
    // A present string is the word 1 followed by the counted text; nullString writes only the word
    // 0.
    Wire& str(const char* text) { return u32(1).counted(text, std::strlen(text)); }
    Wire& opaque(const char* bytes, std::size_t n) { return counted(bytes, n); }
    Wire& raw(const QByteArray& bytes)
    {
        _bytes.append(bytes);
        return *this;
    }
    // Opens a record; its length word is filled in by end().
    Wire& begin()
    {
        // Remembers where the placeholder length word starts; begin and end nest, each end closing
        // the most recent open begin.
        _open.push_back(_bytes.size());
        return u32(0);
    }
    Wire& end()
    {
        const int start = _open.back();
        _open.pop_back();
        // The length counts only the bytes after the length word: a record begun at offset 8 and
        // ended at size 24 gets 24 - 8 - 4 = 12.
        const std::uint32_t length = std::uint32_t(_bytes.size() - start - 4);
        for (int i = 0; i < 4; ++i)
            _bytes[start + i] = char(length >> (24 - 8 * i));
        return *this;
    }
    const QByteArray& bytes() const { return _bytes; }

private:
    Wire& counted(const char* bytes, std::size_t n)
    {
        u32(std::uint32_t(n));
        _bytes.append(bytes, int(n));
        // Pads the whole buffer to a multiple of four: 5 bytes of text after an aligned count word
        // are followed by 3 zero bytes.
        while (_bytes.size() % 4)
            _bytes.append('\0');
        return *this;
    }
    QByteArray _bytes;
    std::vector<int> _open;
};

template <class T>
QByteArray encode(T& record)
{
    kiv::CppXdrWriter writer;
    // PRINT_TYPENAME is passed as the name of the top-level value.
    writer.handle(kiv::CppXdr::PRINT_TYPENAME, record);
    return writer.getOutput();
}

template <class T>
bool encodes(T& record)
{
    // encodes reports only whether the writer threw; the bytes are discarded.
    try {
        encode(record);
        return true;
    } catch (const kiv::CppXdrError&) {
        return false;
    }
}

// Decodes into a zero-filled record; a failed decode is freed as callers must.
template <class T>
bool decode(const QByteArray& bytes, T& record, bool nullAsEmpty = false)
{
    // Zero-filling first gives freeXdrRecord null pointers in every field the reader never
    // reached.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    kiv::CppXdrReader reader(bytes, nullAsEmpty);
    try {
        reader.handle(kiv::CppXdr::PRINT_TYPENAME, record);
        return true;
    } catch (const kiv::CppXdrError&) {
        kiv::freeXdrRecord(record);
        return false;
    }
}

template <class T>
QString print(T& record, const char* name = nullptr)
{
    kiv::CppXdrToString printer;
    printer.handle(name, record);
    return printer.getString();
}

inline std::string ustr(const unsigned char* text)
{
    // A null text reads as <null>, so comparisons with expected strings never dereference null.
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string("<null>");
}

inline unsigned char* udup(const char* text)
{
    // The copy comes from strdup, so it is released with free.
    return reinterpret_cast<unsigned char*>(strdup(text));
}

// Addresses from their text form; the port in host order.
inline kiv_netaddr_t ipv4(const char* text, unsigned short port)
{
    kiv_netaddr_t a{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a);
    in4->sin_family = AF_INET;
    // The port goes into network order; the address bytes come from inet_pton in the same order.
    in4->sin_port = htons(port);
    inet_pton(AF_INET, text, &in4->sin_addr);
    return a;
}

inline kiv_netaddr_t ipv6(const char* text, unsigned short port)
{
    kiv_netaddr_t a{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    return a;
}

// Captures what the process writes on standard output and error (the log outputs).
using LogCapture = kivtest::OutputCapture;

} // namespace xdrtest
