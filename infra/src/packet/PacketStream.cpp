#include "packet/PacketStream.h"

namespace kiv {

PacketError::PacketError(const QString& message) : _message(message.toUtf8()) {}
PacketError::~PacketError() = default;
const char* PacketError::what() const noexcept { return _message.constData(); }

PacketStream::~PacketStream() = default;

void PacketStream::handleBytes(uint64_t& value, int count)
{
    const bool encoding = getType() == Encoder;
    uint64_t acc = 0;
    for (int i = count - 1; i >= 0; --i) {
        uint8_t byte = encoding ? uint8_t(value >> (8 * i)) : 0;
        handleUInt8(byte);
        acc = (acc << 8) | byte;
    }
    if (getType() == Decoder)
        value = acc;
}

void PacketStream::handleUInt16(uint16_t& value)
{
    uint64_t v = value;
    handleBytes(v, 2);
    value = uint16_t(v);
}

void PacketStream::handleUInt24(uint32_t& value)
{
    uint64_t v = value;
    handleBytes(v, 3);
    if (getType() == Decoder)
        value = uint32_t(v);
}

void PacketStream::handleUInt32(uint32_t& value)
{
    uint64_t v = value;
    handleBytes(v, 4);
    value = uint32_t(v);
}

void PacketStream::handleUInt40(uint64_t& value) { handleBytes(value, 5); }
void PacketStream::handleUInt48(uint64_t& value) { handleBytes(value, 6); }
void PacketStream::handleUInt64(uint64_t& value) { handleBytes(value, 8); }

void PacketStream::handleString(int n, QString& s)
{
    QByteArray bytes = s.toUtf8();
    handleByteArray(n, bytes);
    // Only a decode changes the text; the length given keeps zero characters a peer may send.
    if (getType() == Decoder)
        s = QString::fromUtf8(bytes.constData(), bytes.size());
}

void PacketStream::handleNullString(int n, QString& s)
{
    if (n < 0)
        n = 0;
    QByteArray bytes = s.toLatin1();
    const int old = bytes.size();
    bytes.resize(n);
    for (int i = old; i < n; ++i)
        bytes[i] = '\0';
    handleByteArray(n, bytes);
    const int zero = bytes.indexOf('\0');
    s = QString::fromLatin1(bytes.constData(), zero < 0 ? bytes.size() : zero);
}

// ---------------------------------------------------------------------------------------------

PacketDecoder::PacketDecoder(const QByteArray& data, int position)
    : _data(data), _pos(position), _maxSize(data.size())
{
    // A position before the data would make every later read and getCur() reach outside it.
    if (position < 0)
        throw PacketError(QStringLiteral("Cannot jump: jump_position=%1  maxsize=%2").arg(position).arg(_maxSize));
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

void PacketDecoder::jumpBytes(int n)
{
    const int64_t target = int64_t(_pos) + n;
    if (target < 0 || target > _maxSize)
        throw PacketError(QStringLiteral("Cannot jump: jump_position=%1  maxsize=%2").arg(target).arg(_maxSize));
    _pos = int32_t(target);
}

void PacketDecoder::handleUInt8(uint8_t& value)
{
    if (_pos < 0 || _pos >= _maxSize)
        throw PacketError(QStringLiteral("Reading past the packet size: %1>=%2").arg(_pos).arg(_maxSize));
    value = uint8_t(_data.at(_pos));
    jumpBytes(1);
}

void PacketDecoder::handleByteArray(int n, QByteArray& bytes)
{
    // A negative count would read backwards from the position; it is as wrong as overrunning.
    if (n < 0 || _pos < 0 || int64_t(_pos) + n > _maxSize)
        throw PacketError(QStringLiteral("Reading past the packet size: %1+%2>%3").arg(_pos).arg(n).arg(_maxSize));
    bytes = _data.mid(_pos, n);
    jumpBytes(n);
}

int PacketDecoder::getRemainingBytes() const { return _maxSize - _pos; }
int PacketDecoder::getBytesProcessed() const { return _pos; }
PacketStream::Type PacketDecoder::getType() const { return Decoder; }

void PacketDecoder::setMaxSize(int n) { _maxSize = n < _data.size() ? n : _data.size(); }

const char* PacketDecoder::getCur() const { return _data.constData() + _pos; }

// ---------------------------------------------------------------------------------------------

PacketEncoder::~PacketEncoder() = default;

void PacketEncoder::jumpBytes(int n)
{
    for (int i = 0; i < n; ++i) {
        uint8_t zero = 0;
        handleUInt8(zero);
    }
}

void PacketEncoder::handleUInt8(uint8_t& value) { _buffer.append(char(value)); }
void PacketEncoder::handleByteArray(int, QByteArray& bytes) { _buffer.append(bytes); }

void PacketEncoder::handleByteArray(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    handleByteArray(copy.size(), copy);
}

int PacketEncoder::getRemainingBytes() const { return 0; }
int PacketEncoder::getBytesProcessed() const { return _buffer.size(); }
PacketStream::Type PacketEncoder::getType() const { return Encoder; }

// ---------------------------------------------------------------------------------------------

PacketSizer::~PacketSizer() = default;

void PacketSizer::jumpBytes(int n) { _count += n; }
void PacketSizer::handleUInt8(uint8_t&) { _count += 1; }
void PacketSizer::handleByteArray(int, QByteArray& bytes) { _count += bytes.size(); }
int PacketSizer::getRemainingBytes() const { return 0; }
int PacketSizer::getBytesProcessed() const { return _count; }
PacketStream::Type PacketSizer::getType() const { return Sizer; }

} // namespace kiv
