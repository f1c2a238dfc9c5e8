/*
 * Declares an encoding pass that writes no bytes: it adds to _size the byte count that encoding
 * the handled record would produce, and getSize reads the total afterwards.
 */
#pragma once

#include "CppXdr.h"

namespace kiv {

// Counts the bytes that encoding a record would write.
class KIV_INFRA_EXPORT CppXdrSizer : public CppXdr {
public:
    using CppXdr::handle;

    Direction getDirection() const override { return Encode; }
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

    std::uint64_t getSize() const { return _size; }

private:
    // Starts at zero, so a fresh sizer reports the length of exactly what was handled through it.
    std::uint64_t _size = 0;
};

} // namespace kiv
