#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <exception>

namespace kiv {

// The one failure of packet decoding; record routines throw it with their own texts too.
class KIV_INFRA_EXPORT PacketError : public std::exception {
public:
    explicit PacketError(const QString& message);
    PacketError(const PacketError&) = default;
    PacketError& operator=(const PacketError&) = default;
    ~PacketError() override;
    const char* what() const noexcept override;

private:
    QByteArray _message;
};

// The steps every stream implements: pure in the base, overridden once per stream with
// KIV_PACKET_STREAM_STEPS, so the list is written in one place.
#define KIV_PACKET_STEPS(VIRTUAL, TAIL)                           \
    VIRTUAL void jumpBytes(int n) TAIL;                           \
    VIRTUAL void handleUInt8(uint8_t& value) TAIL;                \
    VIRTUAL void handleByteArray(int n, QByteArray& bytes) TAIL;  \
    VIRTUAL int getRemainingBytes() const TAIL;                   \
    VIRTUAL int getBytesProcessed() const TAIL;                   \
    VIRTUAL Type getType() const TAIL;
#define KIV_PACKET_STREAM_STEPS KIV_PACKET_STEPS(, override)

// Visitor over the fields of a network packet: one record routine serves decoding, encoding
// and sizing. Multi-byte integers are big-endian; a stream that overrides handleInteger and
// takeBytes moves them and texts in one step, any other goes through handleUInt8 byte by byte.
class KIV_INFRA_EXPORT PacketStream {
public:
    enum Type { Decoder = 0, Encoder = 1, Sizer = 2 };

    PacketStream() = default;
    PacketStream(const PacketStream&) = default;
    PacketStream& operator=(const PacketStream&) = default;
    virtual ~PacketStream();

    KIV_PACKET_STEPS(virtual, = 0)

    void handleUInt16(uint16_t& value);
    void handleUInt24(uint32_t& value);
    void handleUInt32(uint32_t& value);
    void handleUInt40(uint64_t& value);
    void handleUInt48(uint64_t& value);
    void handleUInt64(uint64_t& value);
    // Variable-length UTF-8 text; the decoder reads exactly n bytes, the others write all of s.
    void handleString(int n, QString& s);
    // Fixed-width Latin-1 field of n bytes, zero padded; s is left holding what went on the wire.
    void handleNullString(int n, QString& s);

protected:
    // A big-endian integer of count bytes (at most 8): decoded into value, or written from it.
    virtual void handleInteger(uint64_t& value, int count);
    // The next n input bytes, consumed; null for a stream without input. Throws PacketError
    // when fewer are left.
    virtual const char* takeBytes(int n);
};

// The bytes as a value that may be kept: data of its own is shared, a view of another's memory
// (fromRawData: no room of its own) is copied, as that memory may go first.
inline QByteArray keptBytes(const QByteArray& bytes)
{
    return bytes.capacity() > 0 || bytes.isEmpty() ? bytes : QByteArray(bytes.constData(), bytes.size());
}

class KIV_INFRA_EXPORT PacketDecoder : public PacketStream {
public:
    // Throws PacketError for a negative position.
    PacketDecoder(const QByteArray& data, int position);
    // A copy reads up to the end of the data again: the source's limit is not copied.
    PacketDecoder(const PacketDecoder& other);
    PacketDecoder& operator=(const PacketDecoder& other);
    ~PacketDecoder() override;

    KIV_PACKET_STREAM_STEPS

    int getPos() const { return _pos; }
    int getMaxSize() const { return _maxSize; }
    void setMaxSize(int n) { _maxSize = n < _data.size() ? n : _data.size(); }
    const char* getCur() const;

protected:
    void handleInteger(uint64_t& value, int count) override;
    const char* takeBytes(int n) override;

private:
    // The refusals, out of line so that the reads they guard stay small.
    [[noreturn]] void throwPastEnd() const;
    [[noreturn]] void throwPastEnd(int n) const;
    [[noreturn]] void throwJump(int64_t target) const;

    QByteArray _data;
    int32_t _pos;
    int32_t _maxSize;
};

class KIV_INFRA_EXPORT PacketEncoder : public PacketStream {
public:
    PacketEncoder() = default;
    PacketEncoder(const PacketEncoder&) = default;
    PacketEncoder& operator=(const PacketEncoder&) = default;
    ~PacketEncoder() override;

    KIV_PACKET_STREAM_STEPS
    using PacketStream::handleByteArray;
    void handleByteArray(const QByteArray& bytes);

    const QByteArray& getBuffer() const { return _buffer; }
    QByteArray& getBuffer() { return _buffer; }
    void reset() { _buffer.clear(); }

protected:
    void handleInteger(uint64_t& value, int count) override;

private:
    QByteArray _buffer;
};

class KIV_INFRA_EXPORT PacketSizer : public PacketStream {
public:
    PacketSizer() = default;
    PacketSizer(const PacketSizer&) = default;
    PacketSizer& operator=(const PacketSizer&) = default;
    ~PacketSizer() override;

    KIV_PACKET_STREAM_STEPS

    int getSize() const { return _count; }

protected:
    void handleInteger(uint64_t& value, int count) override;

private:
    int32_t _count = 0;
};

} // namespace kiv
