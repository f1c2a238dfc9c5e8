#pragma once

#include "xdr/CppXdr.h"

namespace kiv {

// Counts the bytes that encoding a record would write.
class KIV_INFRA_EXPORT CppXdrSizer : public CppXdr {
public:
    using CppXdr::handle;

    Direction getDirection() const override { return Encode; }
    KIV_XDR_VISITOR_STEPS

    std::uint64_t getSize() const { return _size; }

private:
    std::uint64_t _size = 0;
};

} // namespace kiv
