#pragma once

#include "xdr/CppXdr.h"

#include <QByteArray>
#include <QVarLengthArray>
#include <QtEndian>

namespace kiv {

// Decodes records from a byte array into zero-filled records, allocating their
// strings, byte arrays, lists and optional members with the C allocator.
class KIV_INFRA_EXPORT CppXdrReader final : public CppXdr {
public:
    // nullAsEmpty: absent strings decode as newly allocated empty strings.
    CppXdrReader(const QByteArray& input, bool nullAsEmpty);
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
    void handleString(const char* name, char*& text) override;
    void handleNullString(const char* name, char*& text) override;
    void preHandlingList(const char* name, void*& elements, std::size_t bytes) override;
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

    std::uint32_t getPosition() const { return std::uint32_t(_pos - data()); }

private:
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(_input.constData()); }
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
    void rebase(const CppXdrReader& other);

    QByteArray _input;
    const unsigned char* _pos = nullptr;
    const unsigned char* _end = nullptr;
    // Records opened through the virtual steps (visits of their own keep the ends on the stack).
    QVarLengthArray<const unsigned char*, 16> _ends;
    bool _nullAsEmpty = false;
};

} // namespace kiv
