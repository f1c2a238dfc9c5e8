/*
 * Encodes and decodes the 16-byte message header and splits a received frame into header, result
 * code and payload. writeTo puts version and type in byte 0, then the big-endian function,
 * transaction, length, 32-bit session and reserved fields, and writes zero extension bytes. parse
 * checks the same layout and returns the header length including any extension bytes, which RpcMsg
 * uses to find the payload.
 */
#include "rpc/RpcMsg.h"

#include "kiv.h"
#include "log/Logger.h"

namespace kiv {

namespace {

// Big-endian: the bytes {0x01, 0x02} read as 0x0102 = 258.
uint16_t get16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void put16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

RpcMsgHeader RpcMsgHeader::createQuery(uint16_t functionId, int length, uint16_t transactionId)
{
    RpcMsgHeader h;
    h._type = KIV_RPC_MESSAGE_TYPE_QUERY;
    h._functionId = functionId;
    h._transactionId = transactionId;
    h.setLength(length);
    return h;
}

RpcMsgHeader RpcMsgHeader::createAnswer(const RpcMsgHeader& query, int length)
{
    RpcMsgHeader h = query;
    h._type = KIV_RPC_MESSAGE_TYPE_ANSWER;
    h.setLength(length);
    return h;
}

RpcMsgHeader RpcMsgHeader::createEvent(uint32_t eventCode, int length)
{
    RpcMsgHeader h;
    h._type = KIV_RPC_MESSAGE_TYPE_EVENT;
    h._sessionId = eventCode;
    h.setLength(length);
    return h;
}

void RpcMsgHeader::setLength(int length)
{
    // Both 70000 and 65535 store LengthToEnd, so the reader takes the rest of the message; -5
    // stores 0.
    _length = length >= int(LengthToEnd) ? LengthToEnd : length < 0 ? 0 : uint16_t(length);
}

void RpcMsgHeader::writeTo(unsigned char* out) const
{
    // Version 2 with a query (type 2) gives 0x22.
    out[0] = uint8_t((_version << 4) | (_type & 0x0F));
    put16(out + 1, _functionId);
    put16(out + 3, _transactionId);
    put16(out + 5, _length);
    put32(out + 7, _sessionId);
    put16(out + 11, _reserved);
    out[13] = 0; // no extension bytes
    out[14] = 0;
    out[15] = 0;
}

QByteArray RpcMsgHeader::write() const
{
    QByteArray out(int(WireSize), '\0');
    writeTo(reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

int RpcMsgHeader::parse(const void* bytes, size_t size, size_t& length)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (size < WireSize) {
        log_error(QStringLiteral("RPC: Error parsing header: msg length too small"));
        return -1;
    }
    const uint8_t version = p[0] >> 4;
    if (version != Version) {
        log_error(QStringLiteral("RPC: invalid version %1!=%2").arg(version).arg(Version));
        return -1;
    }
    const uint8_t type = p[0] & 0x0F;
    // Only types 1 (event) to 3 (answer) pass.
    if (type < KIV_RPC_MESSAGE_TYPE_EVENT || type > KIV_RPC_MESSAGE_TYPE_ANSWER) {
        log_error(QStringLiteral("RPC: invalid message type: %1").arg(type));
        return -1;
    }
    _version = version;
    _type = kiv_rpc_message_type_t(type);
    _functionId = get16(p + 1);
    _transactionId = get16(p + 3);
    _length = get16(p + 5);
    _sessionId = get32(p + 7);
    _reserved = get16(p + 11);
    // Byte 13 counts extension bytes after the fixed 16; they are skipped, not read. With 4 of
    // them the payload starts at byte 20, and at least 20 bytes must be present.
    length = WireSize + p[13];
    if (size < length) {
        log_error(QStringLiteral("RPC: Error parsing header! Message length is too small"));
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------

RpcMsg::RpcMsg(const unsigned char* bytes, size_t size, Payload payloadKind)
{
    size_t headerLength = 0;
    if (_header.parse(bytes, size, headerLength) != 0) {
        _errorMsg = QStringLiteral("RPC: failed to parse the header");
        return;
    }
    // The rest of the frame bounds a LengthToEnd payload: a 40-byte frame with a 16-byte header
    // gives 24. A stored length beyond the rest fails as incoherent.
    size_t length = _header.getLength(size - headerLength);
    if (headerLength + length > size) {
        _errorMsg = QStringLiteral("RPC: incoherent length information");
        return;
    }
    const unsigned char* payload = bytes + headerLength;
    if (isReply()) {
        if (length >= 4) {
            // The result code is a signed big-endian 32-bit value: FF FF FF FE gives -2.
            _rpcError = readKivErr(payload);
            payload += 4;
            length -= 4;
        } else {
            // An answer must lead with its result code; without one it cannot count as success.
            _rpcError = KIV_ERR_FAILED;
            log_error(QStringLiteral("RPC: answer to function 0x%1 without a result code (%2 payload bytes)")
                          .arg(_header.getFunctionId(), 0, 16)
                          .arg(length));
        }
    }
    // fromRawData points into the caller's bytes without copying, so a Borrowed message must not
    // outlive them.
    _payload = payloadKind == Borrowed ? QByteArray::fromRawData(reinterpret_cast<const char*>(payload), int(length))
                                       : QByteArray(reinterpret_cast<const char*>(payload), int(length));
}

RpcMsg::~RpcMsg() = default;

void RpcMsg::writeKivErr(QByteArray& out, int code)
{
    unsigned char b[4];
    put32(b, uint32_t(code));
    out.append(reinterpret_cast<const char*>(b), 4);
}

int RpcMsg::readKivErr(const unsigned char* bytes) { return int32_t(get32(bytes)); }

} // namespace kiv
