#pragma once

namespace kiv {

// Filler for the unused places of the fixed-arity templates (tuples, unions).
struct TNull {
    bool operator==(const TNull&) const { return true; }
    bool operator!=(const TNull&) const { return false; }
};

} // namespace kiv
