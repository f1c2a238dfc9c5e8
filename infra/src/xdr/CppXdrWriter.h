#pragma once

#include "xdr/CppXdr.h"

#include <QByteArray>
#include <QVarLengthArray>

namespace kiv {

// Encodes records into one growing byte array.
class KIV_INFRA_EXPORT CppXdrWriter : public CppXdr {
public:
    CppXdrWriter() = default;
    CppXdrWriter(const CppXdrWriter&) = default;
    CppXdrWriter& operator=(const CppXdrWriter&) = default;

    using CppXdr::handle;

    Direction getDirection() const override { return Encode; }
    KIV_XDR_VISITOR_STEPS

    const QByteArray& getOutput() const { return _output; }

private:
    void appendPadded(const unsigned char* bytes, std::uint32_t count);

    QByteArray _output;
    // Open records; nesting rarely goes deeper than the inline room.
    QVarLengthArray<std::uint32_t, 16> _starts;
};

} // namespace kiv
