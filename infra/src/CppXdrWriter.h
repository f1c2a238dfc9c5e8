/*
 * Declares the encoding pass that appends the handled fields to _output, which keeps growing until
 * it is read back with getOutput. _starts holds the records that are still open while nested
 * records are handled. The writer is copyable, so its state can be duplicated.
 */
#pragma once

#include "CppXdr.h"

#include <QByteArray>
#include <QVarLengthArray>

namespace kiv {

// Encodes records into one growing byte array.
class KIV_INFRA_EXPORT CppXdrWriter : public CppXdr {
public:
    CppXdrWriter() = default;
    // A defaulted copy duplicates both the output bytes written so far and the open-record stack.
    CppXdrWriter(const CppXdrWriter&) = default;
    CppXdrWriter& operator=(const CppXdrWriter&) = default;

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

    // The reference lives only as long as the writer, and its contents change if handling
    // continues after the call.
    const QByteArray& getOutput() const { return _output; }

private:
    void appendPadded(const unsigned char* bytes, std::uint32_t count);

    QByteArray _output;
    // Open records; nesting rarely goes deeper than the inline room.
    QVarLengthArray<std::uint32_t, 16> _starts;
};

} // namespace kiv
