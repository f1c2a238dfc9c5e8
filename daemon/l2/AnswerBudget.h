#pragma once

#include "xdr/CppXdrSizer.h"

#include <cstddef>
#include <cstdint>

namespace kiv {

// What one answer to a client can carry of a table the client lists whole: at most the codec's
// list count, and what one message holds. A table whose entries come from the network keeps the
// entries past that unlisted until room frees, so that the list never fails for everyone.
class AnswerBudget {
public:
    // The message limit of the client channel, less room for the answer's header.
    AnswerBudget();
    explicit AnswerBudget(std::uint64_t maxBytes) : _maxBytes(maxBytes) {}

    bool fits(std::uint64_t bytes) const { return _count < CppXdr::MAX_ARRAY && bytes <= _maxBytes - _bytes; }
    // Counts an entry of that encoded size when it fits beside those listed; false otherwise.
    bool take(std::uint64_t bytes);
    void give(std::uint64_t bytes);
    // A listed entry changes its size: false, with the entry no longer counted, when it no longer fits.
    bool resize(std::uint64_t before, std::uint64_t after);

    std::size_t count() const { return _count; }
    std::uint64_t bytes() const { return _bytes; }
    std::uint64_t maxBytes() const { return _maxBytes; }

    // The bytes a record takes inside a list answer.
    template <class T>
    static std::uint64_t sizeOf(const T& record)
    {
        CppXdrSizer sizer;
        try {
            sizer.handle(CppXdr::PRINT_TYPENAME, const_cast<T&>(record));
        } catch (const CppXdrError&) {
            return ~std::uint64_t(0);
        }
        return sizer.getSize();
    }

private:
    std::uint64_t _maxBytes;
    std::size_t _count = 0;
    std::uint64_t _bytes = 0;
};

} // namespace kiv
