#include "xdr/CppXdrWriter.h"

#include "log/Logger.h"

#include <cstring>

namespace kiv {

namespace {

void appendU32(QByteArray& out, std::uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

} // namespace

void CppXdrWriter::appendPadded(const unsigned char* bytes, std::uint32_t count)
{
    static const char zeros[4] = {0, 0, 0, 0};
    if (count != 0)
        _output.append(reinterpret_cast<const char*>(bytes), int(count));
    const std::uint32_t pad = nextMultipleOfFour(count) - count;
    if (pad != 0)
        _output.append(zeros, int(pad));
}

void CppXdrWriter::handle(const char* name, std::uint32_t& length, unsigned char*& data)
{
    if (length > MAX_BYTES) {
        log_error(QStringLiteral("XDR: Byte array too big: %1>%2").arg(length).arg(MAX_BYTES));
        throw CppXdrError();
    }
    if (length != 0 && data == nullptr)
        missingMemory(name, length);
    appendU32(_output, length);
    appendPadded(data, length);
}

void CppXdrWriter::handle(const char*, std::uint64_t& value)
{
    appendU32(_output, std::uint32_t(value >> 32));
    appendU32(_output, std::uint32_t(value));
}

void CppXdrWriter::handle(const char*, std::uint32_t& value)
{
    appendU32(_output, value);
}

void CppXdrWriter::beginShrinkable(const char*)
{
    if (_output.capacity() == 0)
        _output.reserve(256); // most records fit; saves the first few regrowths
    _starts.append(std::uint32_t(_output.size()));
    appendU32(_output, 0);
}

void CppXdrWriter::endShrinkable()
{
    const std::uint32_t start = _starts.back();
    _starts.removeLast();
    const std::uint32_t length = std::uint32_t(_output.size()) - start - 4;
    unsigned char* p = reinterpret_cast<unsigned char*>(_output.data()) + start;
    p[0] = static_cast<unsigned char>(length >> 24);
    p[1] = static_cast<unsigned char>(length >> 16);
    p[2] = static_cast<unsigned char>(length >> 8);
    p[3] = static_cast<unsigned char>(length);
}

void CppXdrWriter::handleString(const char*, char*& text)
{
    const std::size_t length = std::strlen(text);
    if (length > MAX_STRING) {
        log_error(QStringLiteral("XDR: String too big: %1>%2").arg(length).arg(MAX_STRING));
        throw CppXdrError();
    }
    appendU32(_output, std::uint32_t(length));
    appendPadded(reinterpret_cast<const unsigned char*>(text), std::uint32_t(length));
}

void CppXdrWriter::handleNullString(const char*, char*&)
{
}

void CppXdrWriter::preHandlingList(const char*, void*&, std::size_t)
{
}

void CppXdrWriter::postHandlingList(const char*, std::size_t, void*)
{
}

void CppXdrWriter::handleCompactVector(const char*, std::uint32_t count, unsigned char* bytes)
{
    appendPadded(bytes, count);
}

} // namespace kiv
