#pragma once

#include "xdr/CppXdr.h"

#include <QtGlobal>

#include <cstring>

namespace kiv {

// Counts the bytes that encoding a record would write, for the fixed-size parts; the passes built
// on it count strings and byte arrays as they walk them.
class KIV_INFRA_EXPORT CppXdrCounter : public CppXdr {
public:
    using CppXdr::handle;

    Q_ALWAYS_INLINE void handle(const char*, std::uint64_t&) override { _size += 8; }
    Q_ALWAYS_INLINE void handle(const char*, std::uint32_t&) override { _size += 4; }
    void handle(const char*, double&) override { _size += 8; }
    void beginShrinkable(const char*) override { _size += 4; }
    void endShrinkable() override {}
    void postHandlingList(const char*, std::size_t, void*) override {}
    void handleCompactVector(const char*, std::uint32_t count, unsigned char*) override
    {
        _size += nextMultipleOfFour(count);
    }

    Q_ALWAYS_INLINE int openRecord(const char*)
    {
        _size += 4;
        return 0;
    }
    void closeRecord(int) {}

    // The bytes the writer would write for what was walked.
    std::uint64_t getSize() const { return _size; }

protected:
    // A string's length and padding; its presence flag was counted with the flag itself.
    void countString(std::size_t length) { _size += 4 + ((std::uint64_t(length) + 3) & ~std::uint64_t(3)); }
    void countOpaque(std::uint32_t length) { _size += 4 + std::uint64_t(nextMultipleOfFour(length)); }

    std::uint64_t _size = 0;
};

// Counts the bytes that encoding a record would write; refuses what the writer refuses.
class KIV_INFRA_EXPORT CppXdrSizer final : public CppXdrCounter {
public:
    using CppXdrCounter::handle;

    Direction getDirection() const override { return Encode; }

    void handle(const char* name, std::uint32_t& length, unsigned char*& data) override
    {
        checkOpaque(name, length, data);
        countOpaque(length);
    }
    void handleString(const char*, char*& text) override
    {
        const std::size_t length = std::strlen(text);
        checkString(length);
        if (_kept != _keepEnd)
            *_kept++ = length;
        countString(length);
    }
    void handleNullString(const char*, char*&) override {}
    void preHandlingList(const char*, void*&, std::size_t) override {}

    template <class T>
    void handle(const char* name, T& value)
    {
        XdrTraits<T>::visit(*this, name, value);
    }

    // Keeps the lengths of the first `capacity` strings counted, in visit order, so that the
    // writer that follows does not measure them again. Gives where the kept lengths end.
    void keepStringLengths(std::size_t* lengths, std::size_t capacity)
    {
        _kept = lengths;
        _keepEnd = lengths + capacity;
    }
    const std::size_t* keptEnd() const { return _kept; }

private:
    std::size_t* _kept = nullptr;
    std::size_t* _keepEnd = nullptr;
};

} // namespace kiv
