#pragma once

#include "xdr/CppXdr.h"

#include <QByteArray>
#include <QVarLengthArray>

namespace kiv {

// Decodes records from a byte array into zero-filled records, allocating their
// strings, byte arrays, lists and optional members with the C allocator.
class KIV_INFRA_EXPORT CppXdrReader : public CppXdr {
public:
    // nullAsEmpty: absent strings decode as newly allocated empty strings.
    CppXdrReader(const QByteArray& input, bool nullAsEmpty);
    CppXdrReader(const CppXdrReader&) = default;
    CppXdrReader& operator=(const CppXdrReader&) = default;

    using CppXdr::handle;

    Direction getDirection() const override { return Decode; }
    KIV_XDR_VISITOR_STEPS
    std::uint64_t bytesLeft() const override { return _end - _pos; }

    std::uint32_t getPosition() const { return _pos; }

private:
    // Room for n bytes: true with room, false when the record is used up;
    // throws when the record ends inside the n bytes.
    bool hasRoom(std::uint32_t n) const;
    std::uint32_t readU32();
    const unsigned char* current() const;

    QByteArray _input;
    std::uint32_t _pos = 0;
    std::uint32_t _end = 0;
    // Open records; nesting rarely goes deeper than the inline room.
    QVarLengthArray<std::uint32_t, 16> _ends;
    bool _nullAsEmpty = false;
};

} // namespace kiv
