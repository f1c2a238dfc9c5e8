#pragma once

#include "xdr/CppXdr.h"
#include "xdr/CppXdrSizer.h"

#include <QByteArray>
#include <QtEndian>
#include <QVarLengthArray>

#include <utility>

namespace kiv {

// Writes big-endian words into a buffer that a sizer has already measured for
// what is written: no step checks for room. The writer's own record path.
class KIV_INFRA_EXPORT XdrSizedWriter final : public CppXdr {
public:
    explicit XdrSizedWriter(unsigned char* out) : _out(out) {}
    // With the string lengths a sizer kept for the same record, in visit order.
    XdrSizedWriter(unsigned char* out, const std::size_t* lengths, const std::size_t* lengthsEnd)
        : _out(out), _lengths(lengths), _lengthsEnd(lengthsEnd)
    {
    }

    using CppXdr::handle;

    Direction getDirection() const override { return Encode; }

    void handle(const char* name, std::uint32_t& length, unsigned char*& data) override
    {
        checkOpaque(name, length, data);
        put32(length);
        putPadded(data, length);
    }
    Q_ALWAYS_INLINE void handle(const char*, std::uint64_t& value) override
    {
        reinterpret_cast<Word<std::uint64_t>*>(_out)->value = xdrWireOrder(value);
        _out += 8;
    }
    Q_ALWAYS_INLINE void handle(const char*, std::uint32_t& value) override { put32(value); }
    void handle(const char* name, double& value) override { xdrDoubleBits(*this, name, value); }
    void beginShrinkable(const char* name) override { _open.append(openRecord(name)); }
    void endShrinkable() override
    {
        closeRecord(_open.back());
        _open.removeLast();
    }
    void handleString(const char*, char*& text) override
    {
        const std::size_t length = _lengths != _lengthsEnd ? *_lengths++ : std::strlen(text);
        checkString(length);
        put32(std::uint32_t(length));
        putPadded(reinterpret_cast<const unsigned char*>(text), std::uint32_t(length));
    }
    void handleNullString(const char*, char*&) override {}
    void preHandlingList(const char*, void*&, std::size_t) override {}
    void postHandlingList(const char*, std::size_t, void*) override {}
    void handleCompactVector(const char*, std::uint32_t count, unsigned char* bytes) override
    {
        putPadded(bytes, count);
    }

    // The envelope's length word, filled in when the record closes.
    Q_ALWAYS_INLINE unsigned char* openRecord(const char*)
    {
        unsigned char* at = _out;
        _out += 4;
        return at;
    }
    Q_ALWAYS_INLINE void closeRecord(unsigned char* at) { store32(at, std::uint32_t(_out - at - 4)); }

    static void store32(unsigned char* at, std::uint32_t value)
    {
        reinterpret_cast<Word<std::uint32_t>*>(at)->value = xdrWireOrder(value);
    }

private:
    // A word stored as a number, not as bytes: the store cannot alias the cursor, which
    // then stays in a register across the fields of a record.
    template <class T>
    struct __attribute__((packed)) Word {
        T value;
    };

    Q_ALWAYS_INLINE void put32(std::uint32_t value)
    {
        store32(_out, value);
        _out += 4;
    }
    void putPadded(const unsigned char* bytes, std::uint32_t count)
    {
        const std::uint32_t padded = nextMultipleOfFour(count);
        if (padded != 0) {
            std::memset(_out + padded - 4, 0, 4);
            std::memcpy(_out, bytes, count);
            _out += padded;
        }
    }

    unsigned char* _out;
    const std::size_t* _lengths = nullptr;
    const std::size_t* _lengthsEnd = nullptr;
    // Records opened through the virtual steps (visits of their own open them on the stack).
    QVarLengthArray<unsigned char*, 8> _open;
};

// Encodes records into one growing byte array. A record is sized first and then
// written in one piece; the steps called one by one grow the array as they go.
class KIV_INFRA_EXPORT CppXdrWriter : public CppXdr {
public:
    CppXdrWriter() = default;
    CppXdrWriter(const CppXdrWriter&) = default;
    CppXdrWriter& operator=(const CppXdrWriter&) = default;

    using CppXdr::handle;

    Direction getDirection() const override;
    KIV_XDR_VISITOR_STEPS

    template <class T>
    void handle(const char* name, T& value);

    const QByteArray& getOutput() const { return _output; }
    // The bytes, moved out: the writer is left empty.
    QByteArray takeOutput() { return std::move(_output); }

private:
    // n more bytes at the end of the output.
    unsigned char* room(std::uint64_t n);

    QByteArray _output;
    // Open records; nesting rarely goes deeper than the inline room.
    QVarLengthArray<std::uint32_t, 16> _starts;
};

template <class T>
void CppXdrWriter::handle(const char* name, T& value)
{
    // Records beyond this are written step by step: the steps refuse what is too big
    // before the array grows for it.
    constexpr std::uint64_t maxSized = 64u << 20;
    std::size_t lengths[32];
    CppXdrSizer sizer;
    sizer.keepStringLengths(lengths, sizeof lengths / sizeof lengths[0]);
    XdrTraits<T>::visit(sizer, name, value);
    if (sizer.getSize() > maxSized) {
        XdrTraits<T>::visit(static_cast<CppXdr&>(*this), name, value);
        return;
    }
    const int start = _output.size();
    XdrSizedWriter words(room(sizer.getSize()), lengths, sizer.keptEnd());
    try {
        XdrTraits<T>::visit(words, name, value);
    } catch (...) {
        _output.resize(start);
        throw;
    }
}

} // namespace kiv
