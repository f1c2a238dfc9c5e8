#include "xdr/CppXdrReader.h"

#include "log/Logger.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

CppXdrReader::CppXdrReader(const QByteArray& input, bool nullAsEmpty)
    : _input(input), _end(std::uint32_t(input.size())), _nullAsEmpty(nullAsEmpty)
{
}

const unsigned char* CppXdrReader::current() const
{
    return reinterpret_cast<const unsigned char*>(_input.constData()) + _pos;
}

bool CppXdrReader::hasRoom(std::uint32_t n) const
{
    if (std::uint64_t(_pos) + n <= _end)
        return true;
    if (_pos == _end)
        return false;
    log_error(QStringLiteral("XDR: Half consumed bytes remaining"));
    throw CppXdrError();
}

std::uint32_t CppXdrReader::readU32()
{
    const unsigned char* p = current();
    _pos += 4;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void CppXdrReader::handle(const char* name, std::uint32_t& length, unsigned char*& data)
{
    length = 0;
    data = nullptr;
    const std::uint32_t received = hasRoom(4) ? readU32() : 0;
    if (received > MAX_BYTES) {
        log_error(QStringLiteral("XDR: Byte array %1 too big: %2>%3")
                      .arg(QString::fromUtf8(name ? name : ""))
                      .arg(received)
                      .arg(MAX_BYTES));
        throw CppXdrError();
    }
    if (received == 0)
        return;
    if (_pos == _end) {
        log_error(QStringLiteral("XDR: Trying to read bytes (%1) past the end of the chunk")
                      .arg(QString::fromUtf8(name ? name : "")));
        throw CppXdrError();
    }
    const std::uint32_t padded = nextMultipleOfFour(received);
    hasRoom(padded);
    data = static_cast<unsigned char*>(std::malloc(received));
    if (data == nullptr)
        throw CppXdrError();
    std::memcpy(data, current(), received);
    length = received;
    _pos += padded;
}

void CppXdrReader::handle(const char*, std::uint64_t& value)
{
    if (!hasRoom(8)) {
        value = 0;
        return;
    }
    const std::uint64_t high = readU32();
    value = (high << 32) | readU32();
}

void CppXdrReader::handle(const char*, std::uint32_t& value)
{
    value = hasRoom(4) ? readU32() : 0;
}

void CppXdrReader::beginShrinkable(const char* name)
{
    if (_pos == _end) {
        // An older sender's record ends before this one: it decodes as zeros.
        _ends.append(_end);
        return;
    }
    hasRoom(4);
    const std::uint32_t length = readU32();
    const std::uint32_t left = _end - _pos;
    if (length > left) {
        log_error(QStringLiteral("XDR: Struct %1 bigger than the remaining bytes: %2>%3")
                      .arg(QString::fromUtf8(name ? name : ""))
                      .arg(length)
                      .arg(left));
        throw CppXdrError();
    }
    _ends.append(_end);
    _end = _pos + length;
}

void CppXdrReader::endShrinkable()
{
    // Skips whatever a newer sender appended to the record.
    _pos = _end;
    _end = _ends.back();
    _ends.removeLast();
}

void CppXdrReader::handleString(const char* name, char*& text)
{
    text = nullptr;
    const std::uint32_t length = hasRoom(4) ? readU32() : 0;
    if (length > MAX_STRING) {
        log_error(QStringLiteral("XDR: String %1 too big: %2>%3")
                      .arg(QString::fromUtf8(name ? name : ""))
                      .arg(length)
                      .arg(MAX_STRING));
        throw CppXdrError();
    }
    const std::uint32_t padded = nextMultipleOfFour(length);
    if (!hasRoom(padded))
        throw CppXdrError();
    text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr)
        throw CppXdrError();
    std::memcpy(text, current(), length);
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
    elements = std::calloc(1, bytes);
    if (elements == nullptr)
        throw CppXdrError();
}

void CppXdrReader::postHandlingList(const char*, std::size_t, void*)
{
}

void CppXdrReader::handleCompactVector(const char*, std::uint32_t count, unsigned char* bytes)
{
    const std::uint32_t padded = nextMultipleOfFour(count);
    if (!hasRoom(padded))
        return;
    std::memcpy(bytes, current(), count);
    _pos += padded;
}

} // namespace kiv
