/*
 * Adds up the bytes each encoding step would write. A 64-bit value counts 8 and a 32-bit value 4.
 * Opaque data counts a 4-byte length word plus the data rounded up to four. Each record counts one
 * 4-byte envelope word. Null strings and list bounds count nothing.
 */
#include "xdr/CppXdrSizer.h"

#include <cstring>

namespace kiv {

void CppXdrSizer::handle(const char*, std::uint32_t& length, unsigned char*&)
{
    // Length word plus padded data: 5 bytes of data count 4 + 8 = 12.
    _size += 4 + std::uint64_t(nextMultipleOfFour(length));
}

void CppXdrSizer::handle(const char*, std::uint64_t&)
{
    _size += 8;
}

void CppXdrSizer::handle(const char*, std::uint32_t&)
{
    _size += 4;
}

// The envelope's length word; closing the record adds nothing.
void CppXdrSizer::beginShrinkable(const char*)
{
    _size += 4;
}

void CppXdrSizer::endShrinkable()
{
}

void CppXdrSizer::handleString(const char*, char*& text)
{
    // The presence flag was counted with the flag itself.
    _size += 4 + ((std::uint64_t(std::strlen(text)) + 3) & ~std::uint64_t(3));
}

void CppXdrSizer::handleNullString(const char*, char*&)
{
}

void CppXdrSizer::preHandlingList(const char*, void*&, std::size_t)
{
}

void CppXdrSizer::postHandlingList(const char*, std::size_t, void*)
{
}

void CppXdrSizer::handleCompactVector(const char*, std::uint32_t count, unsigned char*)
{
    // Compact vectors have no length word, only their padded bytes: 6 bytes count 8.
    _size += nextMultipleOfFour(count);
}

} // namespace kiv
