/*
 * Out-of-line pieces of the codec base. Each refusal helper logs one line and throws CppXdrError,
 * so each visitor stops its walk on the first refusal. The double, reserved and unknown-arm steps
 * forward to the field visits. Type names built at run time are interned for the whole process.
 * The fixed type name texts of the primitive types are defined here too.
 */
#include "xdr/CppXdr.h"

#include "log/Logger.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace kiv {

namespace {
// DONT_PRINT is this array's address; names are compared by pointer, so it must be an object of
// its own, distinct from the null PRINT_TYPENAME.
const char dontPrintName[] = "";

// Null names, such as PRINT_TYPENAME, log as empty text.
QString nameText(const char* name)
{
    return QString::fromUtf8(name ? name : "");
}
} // namespace

const char* const CppXdr::DONT_PRINT = dontPrintName;
const char* const CppXdr::PRINT_TYPENAME = nullptr;

const char* CppXdr::CppXdrError::what() const noexcept
{
    return "XDR error";
}

CppXdr::~CppXdr() = default;

void CppXdr::handle(const char* name, double& value)
{
    xdrDoubleBits(*this, name, value);
}

void CppXdr::handleReserved(const char* name, void*& reserved)
{
    xdrReserved(*this, name, reserved);
}

void CppXdr::unknownArm()
{
    xdrUnknownArm(*this);
}

void CppXdr::checkOpaque(const char* name, std::uint32_t length, const unsigned char* data)
{
    // The size is checked before memory, so an oversized length is reported as too big even when
    // data is null.
    if (length > MAX_BYTES) {
        log_error(QStringLiteral("XDR: Byte array too big: %1>%2").arg(length).arg(MAX_BYTES));
        throw CppXdrError();
    }
    // A zero length may come with a null pointer; any other length needs memory.
    if (length != 0 && data == nullptr)
        missingMemory(name, length);
}

void CppXdr::stringTooBig(std::size_t length)
{
    log_error(QStringLiteral("XDR: String too big: %1>%2").arg(length).arg(MAX_STRING));
    throw CppXdrError();
}

void CppXdr::missingMemory(const char* name, std::uint64_t count)
{
    log_error(QStringLiteral("XDR: %1 has %2 elements but no memory").arg(nameText(name)).arg(count));
    throw CppXdrError();
}

void CppXdr::opaqueLengthTooWide(const char* name, std::uint32_t length, std::uint64_t max)
{
    log_error(QStringLiteral("XDR: Byte array %1 too big: %2>%3").arg(nameText(name)).arg(length).arg(max));
    throw CppXdrError();
}

void CppXdr::arrayTooBig(std::uint64_t count)
{
    log_error(QStringLiteral("XDR: array too big: %1>%2").arg(count).arg(MAX_ARRAY));
    throw CppXdrError();
}

void CppXdr::listPastRecord(const char* name, std::uint64_t needed, std::uint64_t left)
{
    log_error(QStringLiteral("XDR: array %1 bigger than the remaining bytes: %2>%3")
                  .arg(nameText(name))
                  .arg(needed)
                  .arg(left));
    throw CppXdrError();
}

void CppXdr::numberTooBig(const char* typeName, std::int64_t received)
{
    log_error(QStringLiteral("XDR: Number too big to fit a %1: %2").arg(QLatin1String(typeName)).arg(received));
    throw CppXdrError();
}

void xdrClear(void* block, std::size_t bytes)
{
    std::memset(block, 0, bytes);
}

const char* internKivTypeName(const char* text)
{
    static std::mutex mutex;
    // Never deleted, so the returned pointers stay valid until the process ends, static
    // destruction included.
    static std::set<std::string>* names = new std::set<std::string>(); // lives as long as the process
    std::lock_guard<std::mutex> lock(mutex);
    // insert hands back the existing element for a repeated text, so equal texts give one pointer;
    // set nodes never move, so c_str stays valid.
    return names->insert(text).first->c_str();
}

// These are wire type names, not C++ ones: char and signed char both give int8_t, and long and
// long long both give int64_t, so their texts compare equal.
const char* XdrTraits<bool>::typeName() { return "bool"; }
const char* XdrTraits<char>::typeName() { return "int8_t"; }
const char* XdrTraits<signed char>::typeName() { return "int8_t"; }
const char* XdrTraits<unsigned char>::typeName() { return "uint8_t"; }
const char* XdrTraits<short>::typeName() { return "int16_t"; }
const char* XdrTraits<unsigned short>::typeName() { return "uint16_t"; }
const char* XdrTraits<int>::typeName() { return "int32_t"; }
const char* XdrTraits<unsigned int>::typeName() { return "uint32_t"; }
const char* XdrTraits<long>::typeName() { return "int64_t"; }
const char* XdrTraits<unsigned long>::typeName() { return "uint64_t"; }
const char* XdrTraits<long long>::typeName() { return "int64_t"; }
const char* XdrTraits<unsigned long long>::typeName() { return "uint64_t"; }
const char* XdrTraits<double>::typeName() { return "double"; }
const char* XdrTraits<char*>::typeName() { return "string"; }
const char* XdrTraits<unsigned char*>::typeName() { return "unicode"; }
const char* XdrTraits<sockaddr_storage>::typeName() { return "kiv_netaddr_t"; }

} // namespace kiv
