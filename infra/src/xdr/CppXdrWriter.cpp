/*
 * Carries out the writer's step-by-step path. Each virtual step grows the output by exactly the
 * bytes it encodes. It then hands that space to a one-off XdrSizedWriter, so the bytes match the
 * sized path. beginShrinkable reserves a length word and pushes its offset. endShrinkable pops
 * that offset and fills in the record's length.
 */
#include "xdr/CppXdrWriter.h"

#include "log/Logger.h"

namespace kiv {

unsigned char* CppXdrWriter::room(std::uint64_t n)
{
    const int used = _output.size();
    if (used == 0)
        _output = QByteArray(int(n), Qt::Uninitialized); // exactly the record, nothing to keep
    else
        _output.resize(used + int(n));
    // The pointer is taken after the resize, since growing may move the data. It is good only
    // until the next call to room.
    return reinterpret_cast<unsigned char*>(_output.data()) + used;
}

CppXdr::Direction CppXdrWriter::getDirection() const
{
    return Encode;
}

// The steps one by one: each checks what it is given, makes room and writes as
// the sized writer does.

void CppXdrWriter::handle(const char* name, std::uint32_t& length, unsigned char*& data)
{
    // Checked before room is made, so the array does not grow for a refused value.
    XdrSizedWriter::checkOpaque(name, length, data);
    XdrSizedWriter(room(4 + std::uint64_t(nextMultipleOfFour(length)))).handle(name, length, data);
}

void CppXdrWriter::handle(const char* name, std::uint64_t& value)
{
    XdrSizedWriter(room(8)).handle(name, value);
}

void CppXdrWriter::handle(const char* name, std::uint32_t& value)
{
    XdrSizedWriter(room(4)).handle(name, value);
}

void CppXdrWriter::beginShrinkable(const char*)
{
    // An offset, not a pointer: later growth may move the array.
    _starts.append(std::uint32_t(_output.size()));
    room(4);
}

void CppXdrWriter::endShrinkable()
{
    const std::uint32_t start = _starts.back();
    _starts.removeLast();
    // The length excludes its own word: with the record starting at 8 and the output at 24 bytes,
    // the word holds 24 - 8 - 4 = 12.
    XdrSizedWriter::store32(reinterpret_cast<unsigned char*>(_output.data()) + start,
                            std::uint32_t(_output.size()) - start - 4);
}

void CppXdrWriter::handleString(const char* name, char*& text)
{
    const std::size_t length = std::strlen(text);
    // As with opaque data, a refused string is caught before the array grows.
    XdrSizedWriter::checkString(length);
    XdrSizedWriter(room(4 + std::uint64_t(nextMultipleOfFour(std::uint32_t(length))))).handleString(name, text);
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

void CppXdrWriter::handleCompactVector(const char* name, std::uint32_t count, unsigned char* bytes)
{
    XdrSizedWriter(room(nextMultipleOfFour(count))).handleCompactVector(name, count, bytes);
}

} // namespace kiv
