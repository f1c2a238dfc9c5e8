#include "xdr/CppXdrReader.h"

#include "log/Logger.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {
QString nameText(const char* name)
{
    return QString::fromUtf8(name ? name : "");
}
} // namespace

CppXdrReader::CppXdrReader(const QByteArray& input, bool nullAsEmpty)
    : _input(input), _pos(data()), _end(data() + input.size()), _nullAsEmpty(nullAsEmpty)
{
}

CppXdrReader::CppXdrReader(const CppXdrReader& other) : CppXdr(other), _input(other._input), _nullAsEmpty(other._nullAsEmpty)
{
    rebase(other);
}

CppXdrReader& CppXdrReader::operator=(const CppXdrReader& other)
{
    if (this != &other) {
        _input = other._input;
        _nullAsEmpty = other._nullAsEmpty;
        rebase(other);
    }
    return *this;
}

// The cursor and the saved ends point into the input: a copy points into its own.
void CppXdrReader::rebase(const CppXdrReader& other)
{
    const unsigned char* from = other.data();
    _pos = data() + (other._pos - from);
    _end = data() + (other._end - from);
    _ends.clear();
    for (const unsigned char* end : other._ends)
        _ends.append(data() + (end - from));
}

bool CppXdrReader::recordUsedUp() const
{
    if (_pos == _end)
        return false;
    log_error(QStringLiteral("XDR: Half consumed bytes remaining"));
    throw CppXdrError();
}

void CppXdrReader::enterRecord(const char* name)
{
    std::uint32_t length;
    handle(DONT_PRINT, length);
    const std::uint64_t left = bytesLeft();
    if (length > left) {
        log_error(QStringLiteral("XDR: Struct %1 bigger than the remaining bytes: %2>%3")
                      .arg(nameText(name))
                      .arg(length)
                      .arg(left));
        throw CppXdrError();
    }
    _end = _pos + length;
}

void CppXdrReader::handle(const char* name, std::uint32_t& length, unsigned char*& data)
{
    length = 0;
    data = nullptr;
    std::uint32_t received;
    handle(DONT_PRINT, received);
    if (received > MAX_BYTES) {
        log_error(QStringLiteral("XDR: Byte array %1 too big: %2>%3").arg(nameText(name)).arg(received).arg(MAX_BYTES));
        throw CppXdrError();
    }
    if (received == 0)
        return;
    if (_pos == _end) {
        log_error(QStringLiteral("XDR: Trying to read bytes (%1) past the end of the chunk").arg(nameText(name)));
        throw CppXdrError();
    }
    const std::uint32_t padded = nextMultipleOfFour(received);
    room(padded);
    data = static_cast<unsigned char*>(std::malloc(received));
    if (data == nullptr)
        throw CppXdrError();
    std::memcpy(data, _pos, received);
    length = received;
    _pos += padded;
}

void CppXdrReader::handleString(const char* name, char*& text)
{
    text = nullptr;
    std::uint32_t length;
    handle(DONT_PRINT, length);
    if (length > MAX_STRING) {
        log_error(QStringLiteral("XDR: String %1 too big: %2>%3").arg(nameText(name)).arg(length).arg(MAX_STRING));
        throw CppXdrError();
    }
    const std::uint32_t padded = nextMultipleOfFour(length);
    if (!room(padded))
        throw CppXdrError();
    text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr)
        throw CppXdrError();
    std::memcpy(text, _pos, length);
    text[length] = '\0';
    _pos += padded;
}

void CppXdrReader::handleNullString(const char*, char*& text)
{
    text = nullptr;
    if (_nullAsEmpty) {
        text = static_cast<char*>(std::calloc(1, 1));
        if (text == nullptr)
            throw CppXdrError();
    }
}

void CppXdrReader::preHandlingList(const char*, void*& elements, std::size_t bytes)
{
    // malloc and a fill rather than calloc: glibc's calloc never takes a block from the
    // thread's cache, and decodes allocate and free blocks of the same sizes over and over.
    // The empty asm keeps the compiler from folding the pair back into calloc.
    elements = std::malloc(bytes);
    if (elements == nullptr)
        throw CppXdrError();
    asm volatile("" : : "r"(elements) : "memory");
    std::memset(elements, 0, bytes);
}

} // namespace kiv
