/*
 * The free pass walks a record with the codec's visits and frees each byte array, string and list
 * block it holds, nulling the pointers. freeXdrRecord runs it over a whole record, then zero-fills
 * it.
 */
#pragma once

#include "xdr/CppXdr.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

// The free pass: releases what a decode allocated inside a record.
class KIV_INFRA_EXPORT CppXdrDtor final : public CppXdr {
public:
    using CppXdr::handle;

    Direction getDirection() const override { return Free; }

    void handle(const char*, std::uint32_t& length, unsigned char*& data) override
    {
        std::free(data);
        data = nullptr;
        length = 0;
    }
    void handle(const char*, std::uint64_t&) override {}
    void handle(const char*, std::uint32_t&) override {}
    void handle(const char*, double&) override {}
    void beginShrinkable(const char*) override {}
    void endShrinkable() override {}
    void handleString(const char*, char*& text) override
    {
        std::free(text);
        text = nullptr;
    }
    void handleNullString(const char*, char*& text) override
    {
        std::free(text);
        text = nullptr;
    }
    void preHandlingList(const char*, void*&, std::size_t) override {}
    void postHandlingList(const char*, std::size_t, void* elements) override { std::free(elements); }
    void handleCompactVector(const char*, std::uint32_t, unsigned char*) override {}

    // These hide the base's pair, so no bracket step is taken; the int token carries nothing.
    int openRecord(const char*) { return 0; }
    void closeRecord(int) {}

    template <class T>
    void handle(const char* name, T& value)
    {
        // Calls the type's visit on CppXdrDtor itself, so the steps are direct calls on this final
        // class.
        XdrTraits<T>::visit(*this, name, value);
    }
};

// Releases what a record holds and zero-fills it; codec errors are ignored.
template <class T>
void freeXdrRecord(T& record)
{
    // A CppXdrError ends the walk where it was thrown; the record is zero-filled either way.
    try {
        CppXdrDtor dtor;
        dtor.handle(CppXdr::PRINT_TYPENAME, record);
    } catch (const CppXdrError&) {
    }
    // Zero-filled after the walk, so the record reads as empty and a second free finds only null
    // pointers.
    xdrZero(record);
}

} // namespace kiv
