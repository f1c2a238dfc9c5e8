#pragma once

#include "CppXdr.h"

#include <cstring>

namespace kiv {

// The free pass: releases what a decode allocated inside a record.
class KIV_INFRA_EXPORT CppXdrDtor : public CppXdr {
public:
    using CppXdr::handle;

    Direction getDirection() const override { return Free; }
    void handle(const char* name, std::uint32_t& length, unsigned char*& data) override;
    void handle(const char* name, std::uint64_t& value) override;
    void handle(const char* name, std::uint32_t& value) override;
    void beginShrinkable(const char* name) override;
    void endShrinkable() override;
    void handleString(const char* name, char*& text) override;
    void handleNullString(const char* name, char*& text) override;
    void preHandlingList(const char* name, void*& elements, std::size_t bytes) override;
    void postHandlingList(const char* name, std::size_t count, void* elements) override;
    void handleCompactVector(const char* name, std::uint32_t count, unsigned char* bytes) override;
};

// Releases what a record holds and zero-fills it; codec errors are ignored.
template <class T>
void freeXdrRecord(T& record)
{
    try {
        CppXdrDtor dtor;
        dtor.handle(CppXdr::PRINT_TYPENAME, record);
    } catch (const CppXdrError&) {
    }
    std::memset(static_cast<void*>(&record), 0, sizeof(T));
}

} // namespace kiv
