/*
 * Out-of-line steps of the free pass: each pointer step frees its block and nulls the pointer, a
 * byte array's length drops to zero, and the number and bracket steps do nothing.
 */
#include "xdr/CppXdrDtor.h"

#include <cstdlib>

namespace kiv {

void CppXdrDtor::handle(const char*, std::uint32_t& length, unsigned char*& data)
{
    // free of a null pointer does nothing, so a field never filled passes.
    std::free(data);
    data = nullptr;
    length = 0;
}

void CppXdrDtor::handle(const char*, std::uint64_t&)
{
}

void CppXdrDtor::handle(const char*, std::uint32_t&)
{
}

void CppXdrDtor::beginShrinkable(const char*)
{
}

void CppXdrDtor::endShrinkable()
{
}

void CppXdrDtor::handleString(const char*, char*& text)
{
    std::free(text);
    text = nullptr;
}

void CppXdrDtor::handleNullString(const char*, char*& text)
{
    std::free(text);
    text = nullptr;
}

void CppXdrDtor::preHandlingList(const char*, void*&, std::size_t)
{
}

// Runs after the elements were walked, so what they point to is freed before their block.
void CppXdrDtor::postHandlingList(const char*, std::size_t, void* elements)
{
    std::free(elements);
}

void CppXdrDtor::handleCompactVector(const char*, std::uint32_t, unsigned char*)
{
}

} // namespace kiv
