#pragma once

#include "xdr/CppXdr.h"

#include <QByteArray>
#include <QVarLengthArray>
#include <QtEndian>

#include <cstdlib>
#include <cstring>

namespace kiv {

// Decodes records from a byte array into zero-filled records, allocating their
// strings, byte arrays, lists and optional members with the C allocator.
class KIV_INFRA_EXPORT CppXdrReader final : public CppXdr {
public:
    // nullAsEmpty: absent strings decode as newly allocated empty strings.
    CppXdrReader(const QByteArray& input, bool nullAsEmpty);
    // Reads the caller's bytes where they lie, without taking a share of the array: for a
    // caller whose array outlives the reader and its copies (decodeXdr). Taking a share costs
    // two atomic operations per decode, as much as decoding a small record.
    struct InPlace {};
    CppXdrReader(const QByteArray& input, bool nullAsEmpty, InPlace)
        : _base(reinterpret_cast<const unsigned char*>(input.constData()))
        , _pos(_base)
        , _end(_base + input.size())
        , _nullAsEmpty(nullAsEmpty)
    {
    }
    CppXdrReader(const CppXdrReader& other);
    CppXdrReader& operator=(const CppXdrReader& other);

    using CppXdr::handle;

    Direction getDirection() const override { return Decode; }

    void handle(const char* name, std::uint32_t& length, unsigned char*& data) override;
    Q_ALWAYS_INLINE void handle(const char*, std::uint64_t& value) override
    {
        if (room(8)) {
            value = xdrLoad<std::uint64_t>(_pos);
            _pos += 8;
        } else {
            value = 0;
        }
    }
    Q_ALWAYS_INLINE void handle(const char*, std::uint32_t& value) override
    {
        if (room(4)) {
            value = xdrLoad<std::uint32_t>(_pos);
            _pos += 4;
        } else {
            value = 0;
        }
    }
    void handle(const char* name, double& value) override { xdrDoubleBits(*this, name, value); }
    void beginShrinkable(const char* name) override { _ends.append(openRecord(name)); }
    void endShrinkable() override
    {
        closeRecord(_ends.back());
        _ends.removeLast();
    }
    void handleString(const char* name, char*& text) override
    {
        text = nullptr;
        std::uint32_t length;
        handle(DONT_PRINT, length);
        const std::uint32_t padded = nextMultipleOfFour(length);
        if (length > MAX_STRING || !room(padded))
            refuseString(name, length);
        text = static_cast<char*>(std::malloc(length + 1));
        if (text == nullptr)
            throw CppXdrError();
        std::memcpy(text, _pos, length);
        text[length] = '\0';
        _pos += padded;
    }
    void handleNullString(const char* name, char*& text) override;
    void preHandlingList(const char*, void*& elements, std::size_t bytes) override
    {
        // malloc and a fill rather than calloc: glibc's calloc never takes a block from the
        // thread's cache, and decodes allocate and free blocks of the same sizes over and over.
        // The empty asm keeps the compiler from folding the pair back into calloc.
        elements = std::malloc(bytes);
        if (elements == nullptr)
            throw CppXdrError();
        asm volatile("" : : "r"(elements) : "memory");
        // Inlined with a record's size, a fill of more than a few words would become the
        // slow string instruction.
        if (bytes <= 64)
            std::memset(elements, 0, bytes);
        else
            xdrClear(elements, bytes);
    }
    void postHandlingList(const char*, std::size_t, void*) override {}
    void handleCompactVector(const char*, std::uint32_t count, unsigned char* bytes) override
    {
        const std::uint32_t padded = nextMultipleOfFour(count);
        if (!room(padded))
            return;
        std::memcpy(bytes, _pos, count);
        _pos += padded;
    }
    std::uint64_t bytesLeft() const override { return std::uint64_t(_end - _pos); }

    // Opens the record's envelope; gives the end of the enclosing record, for closing.
    Q_ALWAYS_INLINE const unsigned char* openRecord(const char* name)
    {
        const unsigned char* outer = _end;
        // An older sender's record ends before this one: it decodes as zeros.
        if (_pos != _end) {
            const std::size_t left = std::size_t(_end - _pos);
            const std::uint32_t length = left >= 4 ? xdrLoad<std::uint32_t>(_pos) : 0;
            if (left >= 4 && length <= left - 4) {
                _pos += 4;
                _end = _pos + length;
            } else {
                enterRecord(name); // refuses it, with the reason
            }
        }
        return outer;
    }
    // Skips whatever a newer sender appended to the record.
    Q_ALWAYS_INLINE void closeRecord(const unsigned char* outer)
    {
        _pos = _end;
        _end = outer;
    }

    template <class T>
    void handle(const char* name, T& value)
    {
        XdrTraits<T>::visit(*this, name, value);
    }

    std::uint32_t getPosition() const { return std::uint32_t(_pos - _base); }

private:
    // Room for n bytes: true with room, false when the record is used up;
    // throws when the record ends inside the n bytes.
    Q_ALWAYS_INLINE bool room(std::size_t n) const
    {
        if (std::size_t(_end - _pos) >= n)
            return true;
        return recordUsedUp();
    }
    bool recordUsedUp() const;
    void enterRecord(const char* name);
    // A string longer than the limit, or one the record has no room for.
    [[noreturn]] void refuseString(const char* name, std::uint32_t length) const;
    void rebase(const CppXdrReader& other);

    // Empty when the reader reads in place.
    QByteArray _input;
    const unsigned char* _base = nullptr;
    const unsigned char* _pos = nullptr;
    const unsigned char* _end = nullptr;
    // Records opened through the virtual steps (visits of their own keep the ends on the stack).
    QVarLengthArray<const unsigned char*, 16> _ends;
    bool _nullAsEmpty = false;
};

} // namespace kiv
