#pragma once

#include "xdr/CppXdr.h"

#include <cstring>

namespace kiv {

// The free pass: releases what a decode allocated inside a record.
class KIV_INFRA_EXPORT CppXdrDtor : public CppXdr {
public:
    using CppXdr::handle;

    Direction getDirection() const override { return Free; }
    KIV_XDR_VISITOR_STEPS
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
