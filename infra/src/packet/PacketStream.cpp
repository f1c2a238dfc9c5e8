/*
 * Lets one routine per message decode, encode or size a packet. Each handle method takes its value
 * by reference: PacketDecoder overwrites it from a byte array, PacketEncoder appends it to a
 * buffer, and PacketSizer only counts its bytes. Integers travel big-endian. The base class builds
 * every integer width and both string kinds on the virtual handleUInt8, handleInteger,
 * handleByteArray and takeBytes, which the subclasses override. The decoder checks each read
 * against the data size and throws PacketError when it would overrun.
 */
#include "packet/PacketStream.h"

namespace kiv {

PacketError::PacketError(const QString& message) : _message(message.toUtf8()) {}
PacketError::~PacketError() = default;
const char* PacketError::what() const noexcept { return _message.constData(); }

PacketStream::~PacketStream() = default;

void PacketStream::handleInteger(uint64_t& value, int count)
{
    const bool encoding = getType() == Encoder;
    // Most significant byte first: encoding 0x0102 with count 2 sends 0x01 then 0x02, and decoding
    // those bytes builds acc 0x01, then 0x0102.
    uint64_t acc = 0;
    for (int i = count - 1; i >= 0; --i) {
        uint8_t byte = encoding ? uint8_t(value >> (8 * i)) : 0;
        handleUInt8(byte);
        acc = (acc << 8) | byte;
    }
    // An encoder or sizer leaves its value untouched.
    if (getType() == Decoder)
        value = acc;
}

// Without direct access to the bytes, the string methods fall back to handleByteArray.
const char* PacketStream::takeBytes(int) { return nullptr; }

void PacketStream::handleUInt16(uint16_t& value)
{
    uint64_t v = value;
    handleInteger(v, 2);
    value = uint16_t(v);
}

void PacketStream::handleUInt24(uint32_t& value)
{
    uint64_t v = value;
    // Only a decoder changes v: the top byte, not on the wire, is kept otherwise.
    handleInteger(v, 3);
    value = uint32_t(v);
}

void PacketStream::handleUInt32(uint32_t& value)
{
    uint64_t v = value;
    handleInteger(v, 4);
    value = uint32_t(v);
}

void PacketStream::handleUInt40(uint64_t& value) { handleInteger(value, 5); }
void PacketStream::handleUInt48(uint64_t& value) { handleInteger(value, 6); }
void PacketStream::handleUInt64(uint64_t& value) { handleInteger(value, 8); }

void PacketStream::handleString(int n, QString& s)
{
    // A decoder with direct access builds the text straight from its data, without an intermediate
    // copy.
    if (getType() == Decoder)
        if (const char* p = takeBytes(n)) {
            s = QString::fromUtf8(p, n);
            return;
        }
    // An encoder or sizer uses the UTF-8 bytes' own size, as its handleByteArray ignores n.
    QByteArray bytes = s.toUtf8();
    handleByteArray(n, bytes);
    // Only a decode changes the text; the length given keeps zero characters a peer may send.
    if (getType() == Decoder)
        s = QString::fromUtf8(bytes.constData(), bytes.size());
}

// A fixed field of n Latin-1 bytes, read up to the first zero byte; a negative width is an empty
// field.
void PacketStream::handleNullString(int n, QString& s)
{
    if (n < 0)
        n = 0;
    if (getType() == Decoder)
        if (const char* p = takeBytes(n)) {
            s = QString::fromLatin1(p, int(qstrnlen(p, uint(n))));
            return;
        }
    QByteArray bytes = s.toLatin1();
    const int old = bytes.size();
    // Longer text is cut to n bytes and shorter text padded with zeros: with n 4, "ab" goes out as
    // a, b, 0, 0 and "abcdef" as abcd.
    bytes.resize(n);
    for (int i = old; i < n; ++i)
        bytes[i] = '\0';
    handleByteArray(n, bytes);
    const int zero = bytes.indexOf('\0');
    // s then holds what the field carries, so an encoder's text is cut the same way.
    s = QString::fromLatin1(bytes.constData(), zero < 0 ? bytes.size() : zero);
}

// ---------------------------------------------------------------------------------------------

PacketDecoder::PacketDecoder(const QByteArray& data, int position)
    : _data(data), _pos(position), _maxSize(data.size())
{
    // A position before the data would make every later read and getCur() reach outside it.
    if (position < 0)
        throwJump(position);
}

PacketDecoder::PacketDecoder(const PacketDecoder& other)
    : PacketStream(other), _data(other._data), _pos(other._pos), _maxSize(other._data.size())
{
}

PacketDecoder& PacketDecoder::operator=(const PacketDecoder& other)
{
    _data = other._data;
    _pos = other._pos;
    _maxSize = other._data.size();
    return *this;
}

PacketDecoder::~PacketDecoder() = default;

void PacketDecoder::throwJump(int64_t target) const
{
    throw PacketError(QStringLiteral("Cannot jump: jump_position=%1  maxsize=%2").arg(target).arg(_maxSize));
}

void PacketDecoder::jumpBytes(int n)
{
    // Summed in 64 bits so a large n cannot wrap the int position; the end itself is a valid
    // target: with size 12 and position 10, n 2 is allowed and n 3 throws.
    const int64_t target = int64_t(_pos) + n;
    if (target < 0 || target > _maxSize)
        throwJump(target);
    _pos = int32_t(target);
}

void PacketDecoder::throwPastEnd() const
{
    throw PacketError(QStringLiteral("Reading past the packet size: %1>=%2").arg(_pos).arg(_maxSize));
}

void PacketDecoder::handleUInt8(uint8_t& value)
{
    // The position is unchanged when the read fails.
    if (_pos < 0 || _pos >= _maxSize)
        throwPastEnd();
    value = uint8_t(_data.constData()[_pos++]);
}

void PacketDecoder::handleInteger(uint64_t& value, int count)
{
    // A cut integer goes byte by byte, so that the error and the position left are the same.
    if (_pos < 0 || int64_t(_pos) + count > _maxSize) {
        PacketStream::handleInteger(value, count);
        return;
    }
    // Fast path, e.g. bytes 0x12 0x34 0x56 with count 3 give 0x123456.
    const auto* p = reinterpret_cast<const uint8_t*>(_data.constData()) + _pos;
    _pos += count;
    // The widths the codecs use most, without a loop.
    switch (count) {
    case 2:
        value = uint64_t(p[0]) << 8 | p[1];
        return;
    case 3:
        value = uint64_t(p[0]) << 16 | uint64_t(p[1]) << 8 | p[2];
        return;
    case 4:
        value = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
        return;
    default:
        break;
    }
    uint64_t acc = 0;
    for (int i = 0; i < count; ++i)
        acc = (acc << 8) | p[i];
    value = acc;
}

void PacketDecoder::throwPastEnd(int n) const
{
    throw PacketError(QStringLiteral("Reading past the packet size: %1+%2>%3").arg(_pos).arg(n).arg(_maxSize));
}

const char* PacketDecoder::takeBytes(int n)
{
    // A negative count would read backwards from the position; it is as wrong as overrunning.
    if (n < 0 || _pos < 0 || int64_t(_pos) + n > _maxSize)
        throwPastEnd(n);
    // The pointer is into the decoder's data and stays valid only while that array lives
    // unchanged.
    const char* p = _data.constData() + _pos;
    _pos += n;
    return p;
}

void PacketDecoder::handleByteArray(int n, QByteArray& bytes)
{
    if (n < 0 || _pos < 0 || int64_t(_pos) + n > _maxSize)
        throwPastEnd(n);
    // The whole data is shared unless it is a view, any part copied straight from the position.
    bytes = (_pos == 0 && n == _data.size()) ? keptBytes(_data) : QByteArray(_data.constData() + _pos, n);
    _pos += n;
}

// Zero once the whole data has been read.
int PacketDecoder::getRemainingBytes() const { return _maxSize - _pos; }
int PacketDecoder::getBytesProcessed() const { return _pos; }
PacketStream::Type PacketDecoder::getType() const { return Decoder; }

// At the end this points just past the last byte.
const char* PacketDecoder::getCur() const { return _data.constData() + _pos; }

// ---------------------------------------------------------------------------------------------

PacketEncoder::~PacketEncoder() = default;

void PacketEncoder::jumpBytes(int n)
{
    // Skipped bytes are written as zeros; a jump of zero or less writes nothing.
    if (n > 0)
        _buffer.append(n, '\0');
}

void PacketEncoder::handleUInt8(uint8_t& value) { _buffer.append(char(value)); }

void PacketEncoder::handleInteger(uint64_t& value, int count)
{
    char bytes[8];
    // Big-endian, like the decoder; count is at most 8, the size of bytes.
    for (int i = 0; i < count; ++i)
        bytes[i] = char(value >> (8 * (count - 1 - i)));
    _buffer.append(bytes, count);
}
void PacketEncoder::handleByteArray(int, QByteArray& bytes) { _buffer.append(bytes); }

void PacketEncoder::handleByteArray(const QByteArray& bytes)
{
    // Copied because the virtual form takes a non-const reference.
    QByteArray copy = bytes;
    handleByteArray(copy.size(), copy);
}

int PacketEncoder::getRemainingBytes() const { return 0; }
int PacketEncoder::getBytesProcessed() const { return _buffer.size(); }
PacketStream::Type PacketEncoder::getType() const { return Encoder; }

// ---------------------------------------------------------------------------------------------

PacketSizer::~PacketSizer() = default;

// Adds n as given, so a negative jump lowers the count.
void PacketSizer::jumpBytes(int n) { _count += n; }
void PacketSizer::handleUInt8(uint8_t&) { _count += 1; }
void PacketSizer::handleInteger(uint64_t&, int count) { _count += count; }
// The count ignores n and takes the bytes actually given.
void PacketSizer::handleByteArray(int, QByteArray& bytes) { _count += bytes.size(); }
int PacketSizer::getRemainingBytes() const { return 0; }
int PacketSizer::getBytesProcessed() const { return _count; }
PacketStream::Type PacketSizer::getType() const { return Sizer; }

} // namespace kiv
