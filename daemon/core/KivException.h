#pragma once

#include "kiv.h"

#include <stdexcept>

namespace kiv {

// Thrown by a function's implementation to answer its caller with a (negative) result code.
class KivException : public std::runtime_error {
public:
    explicit KivException(kiv_err_t code)
        : std::runtime_error(kiv_get_strerror(code))
        , _code(code)
    {
    }
    kiv_err_t code() const { return _code; }

private:
    kiv_err_t _code;
};

} // namespace kiv
