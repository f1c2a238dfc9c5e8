#include "xdr/CppXdr.h"

#include "log/Logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>

namespace kiv {

namespace {
const char dontPrintName[] = "";
}

const char* const CppXdr::DONT_PRINT = dontPrintName;
const char* const CppXdr::PRINT_TYPENAME = nullptr;

const char* CppXdr::CppXdrError::what() const noexcept
{
    return "XDR error";
}

CppXdr::~CppXdr() = default;

void CppXdr::handle(const char* name, double& value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    handle(name, bits);
    std::memcpy(&value, &bits, sizeof bits);
}

std::uint64_t CppXdr::bytesLeft() const
{
    return std::numeric_limits<std::uint64_t>::max();
}

void CppXdr::beginSecret()
{
}

void CppXdr::endSecret()
{
}

void CppXdr::handleReserved(const char*, void*& reserved)
{
    bool present = false;
    handle(DONT_PRINT, present);
    if (present && getDirection() == Decode) {
        std::uint32_t length = 0;
        unsigned char* data = nullptr;
        handle("reserved(ignored)", length, data);
        std::free(data);
    }
    reserved = nullptr;
}

void CppXdr::unknownArm()
{
    if (getDirection() != Free)
        throw CppXdrError();
}

std::size_t CppXdr::listCount(const char* name, std::uint64_t count, std::uint32_t minWireBytes)
{
    const Direction direction = getDirection();
    if (direction == Free)
        return count;
    if (direction != Decode && count > MAX_ARRAY) {
        log_error(QStringLiteral("XDR: array too big: %1>%2").arg(count).arg(MAX_ARRAY));
        throw CppXdrError();
    }
    std::uint32_t wire = std::uint32_t(count);
    handle(DONT_PRINT, wire);
    if (direction == Decode) {
        if (wire > MAX_ARRAY) {
            log_error(QStringLiteral("XDR: array too big: %1>%2").arg(wire).arg(MAX_ARRAY));
            throw CppXdrError();
        }
        // Every element takes a few bytes on the wire; a count that the rest
        // of the record cannot hold is refused before anything is allocated.
        const std::uint64_t needed = std::uint64_t(wire) * minWireBytes;
        const std::uint64_t left = bytesLeft();
        if (needed > left) {
            log_error(QStringLiteral("XDR: array %1 bigger than the remaining bytes: %2>%3")
                          .arg(QString::fromUtf8(name ? name : ""))
                          .arg(needed)
                          .arg(left));
            throw CppXdrError();
        }
    }
    return wire;
}

void CppXdr::missingMemory(const char* name, std::uint64_t count)
{
    log_error(QStringLiteral("XDR: %1 has %2 elements but no memory")
                  .arg(QString::fromUtf8(name ? name : ""))
                  .arg(count));
    throw CppXdrError();
}

void CppXdr::opaqueLengthTooWide(const char* name, std::uint32_t length, std::uint64_t max)
{
    log_error(QStringLiteral("XDR: Byte array %1 too big: %2>%3")
                  .arg(QString::fromUtf8(name ? name : ""))
                  .arg(length)
                  .arg(max));
    throw CppXdrError();
}

const char* internKivTypeName(const char* text)
{
    static std::mutex mutex;
    static std::set<std::string>* names = new std::set<std::string>(); // lives as long as the process
    std::lock_guard<std::mutex> lock(mutex);
    return names->insert(text).first->c_str();
}

namespace {

// Narrow integers travel as 32-bit values and must fit their C type on decode.
template <class T>
void handleNarrow(CppXdr& xdr, const char* name, T& value, const char* typeName, const char* logName)
{
    std::uint32_t wire = std::uint32_t(std::int32_t(value));
    xdr.handle(name ? name : typeName, wire);
    if (xdr.getDirection() != CppXdr::Decode)
        return;
    if constexpr (std::numeric_limits<T>::is_signed) {
        const std::int32_t received = std::int32_t(wire);
        if (received < std::numeric_limits<T>::min() || received > std::numeric_limits<T>::max()) {
            log_error(QStringLiteral("XDR: Number too big to fit a %1: %2").arg(QLatin1String(logName)).arg(received));
            throw CppXdr::CppXdrError();
        }
        value = T(received);
    } else {
        if (wire > std::uint32_t(std::numeric_limits<T>::max())) {
            log_error(QStringLiteral("XDR: Number too big to fit a %1: %2").arg(QLatin1String(logName)).arg(wire));
            throw CppXdr::CppXdrError();
        }
        value = T(wire);
    }
}

void handleText(CppXdr& xdr, const char* name, char*& text)
{
    bool present = text != nullptr;
    xdr.handle(CppXdr::DONT_PRINT, present);
    if (present)
        xdr.handleString(name, text);
    else
        xdr.handleNullString(name, text);
}

} // namespace

void XdrTraits<bool>::visit(CppXdr& xdr, const char* name, bool& value)
{
    std::uint32_t wire = value ? 1 : 0;
    xdr.handle(name ? name : "bool", wire);
    if (xdr.getDirection() == CppXdr::Decode)
        value = wire != 0;
}
const char* XdrTraits<bool>::typeName() { return "bool"; }

void XdrTraits<char>::visit(CppXdr& xdr, const char* name, char& value)
{
    handleNarrow(xdr, name, value, "int8_t", "int8");
}
const char* XdrTraits<char>::typeName() { return "int8_t"; }

void XdrTraits<signed char>::visit(CppXdr& xdr, const char* name, signed char& value)
{
    handleNarrow(xdr, name, value, "int8_t", "int8");
}
const char* XdrTraits<signed char>::typeName() { return "int8_t"; }

void XdrTraits<unsigned char>::visit(CppXdr& xdr, const char* name, unsigned char& value)
{
    handleNarrow(xdr, name, value, "uint8_t", "uint8");
}
const char* XdrTraits<unsigned char>::typeName() { return "uint8_t"; }

void XdrTraits<short>::visit(CppXdr& xdr, const char* name, short& value)
{
    handleNarrow(xdr, name, value, "int16_t", "int16");
}
const char* XdrTraits<short>::typeName() { return "int16_t"; }

void XdrTraits<unsigned short>::visit(CppXdr& xdr, const char* name, unsigned short& value)
{
    handleNarrow(xdr, name, value, "uint16_t", "uint16");
}
const char* XdrTraits<unsigned short>::typeName() { return "uint16_t"; }

void XdrTraits<int>::visit(CppXdr& xdr, const char* name, int& value)
{
    std::uint32_t wire = std::uint32_t(value);
    xdr.handle(name ? name : "int32_t", wire);
    if (xdr.getDirection() == CppXdr::Decode)
        value = int(wire);
}
const char* XdrTraits<int>::typeName() { return "int32_t"; }

void XdrTraits<unsigned int>::visit(CppXdr& xdr, const char* name, unsigned int& value)
{
    std::uint32_t& wire = value;
    xdr.handle(name, wire);
}
const char* XdrTraits<unsigned int>::typeName() { return "uint32_t"; }

void XdrTraits<long>::visit(CppXdr& xdr, const char* name, long& value)
{
    std::uint64_t wire = std::uint64_t(value);
    xdr.handle(name ? name : "int64_t", wire);
    if (xdr.getDirection() == CppXdr::Decode)
        value = long(wire);
}
const char* XdrTraits<long>::typeName() { return "int64_t"; }

void XdrTraits<unsigned long>::visit(CppXdr& xdr, const char* name, unsigned long& value)
{
    std::uint64_t& wire = value;
    xdr.handle(name, wire);
}
const char* XdrTraits<unsigned long>::typeName() { return "uint64_t"; }

void XdrTraits<long long>::visit(CppXdr& xdr, const char* name, long long& value)
{
    std::uint64_t wire = std::uint64_t(value);
    xdr.handle(name ? name : "int64_t", wire);
    if (xdr.getDirection() == CppXdr::Decode)
        value = static_cast<long long>(wire);
}
const char* XdrTraits<long long>::typeName() { return "int64_t"; }

void XdrTraits<unsigned long long>::visit(CppXdr& xdr, const char* name, unsigned long long& value)
{
    std::uint64_t wire = value;
    xdr.handle(name, wire);
    value = wire;
}
const char* XdrTraits<unsigned long long>::typeName() { return "uint64_t"; }

void XdrTraits<double>::visit(CppXdr& xdr, const char* name, double& value)
{
    xdr.handle(name, value);
}
const char* XdrTraits<double>::typeName() { return "double"; }

void XdrTraits<char*>::visit(CppXdr& xdr, const char* name, char*& value)
{
    handleText(xdr, name ? name : "char*", value);
}
const char* XdrTraits<char*>::typeName() { return "string"; }

void XdrTraits<unsigned char*>::visit(CppXdr& xdr, const char* name, unsigned char*& value)
{
    handleText(xdr, name ? name : "uchar_t*", reinterpret_cast<char*&>(value));
}
const char* XdrTraits<unsigned char*>::typeName() { return "unicode"; }

void XdrTraits<sockaddr_storage>::visit(CppXdr& xdr, const char*, sockaddr_storage& address)
{
    const CppXdr::Direction direction = xdr.getDirection();
    if (direction == CppXdr::Free)
        return;
    const bool decoding = direction == CppXdr::Decode;

    // Wire families are 2 and 10; other values travel unchanged.
    unsigned short family = 0;
    if (!decoding) {
        const unsigned short host = address.ss_family;
        family = host == AF_INET ? 2 : host == AF_INET6 ? 10 : host;
    }
    xdr.handle(CppXdr::DONT_PRINT, family);
    if (decoding)
        address.ss_family = sa_family_t(family == 2 ? AF_INET : family == 10 ? AF_INET6 : family);

    // sockaddr_in and sockaddr_in6 keep the port at the same place, in network order.
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    unsigned short port = decoding ? 0 : ntohs(in4->sin_port);
    xdr.handle(port != 0 ? "addr_port" : CppXdr::DONT_PRINT, port);
    if (decoding)
        in4->sin_port = htons(port);

    switch (address.ss_family) {
    case 0:
        break;
    case AF_INET:
        xdr.handleCompactVector("addr", 4, reinterpret_cast<unsigned char*>(&in4->sin_addr));
        break;
    case AF_INET6:
        xdr.handleCompactVector("addr", 16,
                                reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr));
        break;
    default:
        throw CppXdr::CppXdrError();
    }
}
const char* XdrTraits<sockaddr_storage>::typeName() { return "kiv_netaddr_t"; }

} // namespace kiv
