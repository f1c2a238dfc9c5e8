#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace kiv {

enum kiv_rpc_message_type_t : uint8_t {
    KIV_RPC_MESSAGE_TYPE_EVENT = 1,
    KIV_RPC_MESSAGE_TYPE_QUERY = 2,
    KIV_RPC_MESSAGE_TYPE_ANSWER = 3,
};

// The 16-byte header in front of every RPC message (multi-byte fields big-endian).
class KIV_INFRA_EXPORT RpcMsgHeader {
public:
    static constexpr size_t WireSize = 16;
    static constexpr uint8_t Version = 2;
    // A stored length of this value means "the payload runs to the end of the message".
    static constexpr uint16_t LengthToEnd = 65535;

    RpcMsgHeader() = default;

    static RpcMsgHeader createQuery(uint16_t functionId, int length, uint16_t transactionId);
    static RpcMsgHeader createAnswer(const RpcMsgHeader& query, int length);
    // Events carry the subscriber's subscription id in the 32-bit field of bytes 7-10.
    static RpcMsgHeader createEvent(uint32_t eventCode, int length);

    QByteArray write() const;
    void writeTo(unsigned char* out) const;

    size_t getLength(size_t rest) const { return _length == LengthToEnd ? rest : _length; }
    uint8_t getVersion() const { return _version; }
    kiv_rpc_message_type_t getMsgType() const { return _type; }
    uint16_t getFunctionId() const { return _functionId; }
    uint16_t getTransactionId() const { return _transactionId; }
    uint32_t getSessionId() const { return _sessionId; }
    uint16_t getReserved() const { return _reserved; }

private:
    friend class RpcMsg;
    int parse(const void* bytes, size_t size, size_t& length);
    void setLength(int length);

    uint8_t _version = Version;
    kiv_rpc_message_type_t _type = KIV_RPC_MESSAGE_TYPE_QUERY;
    uint16_t _functionId = 0;
    uint16_t _transactionId = 0;
    uint16_t _length = 0;
    uint32_t _sessionId = 0;
    uint16_t _reserved = 0;
};

// One received message: the parsed header and its payload (an owned copy, or borrowed for a
// message handled while its bytes are held). An answer's result
// code is split off the payload. A message that fails to parse exists with its error text set.
class KIV_INFRA_EXPORT RpcMsg {
public:
    ~RpcMsg();
    RpcMsg(const RpcMsg&) = delete;
    RpcMsg& operator=(const RpcMsg&) = delete;

    const unsigned char* getPayload() const { return reinterpret_cast<const unsigned char*>(_payload.constData()); }
    // The payload itself, shared rather than copied, for the record codec.
    const QByteArray& getPayloadBytes() const { return _payload; }
    size_t getLength() const { return size_t(_payload.size()); }
    int getRpcError() const { return _rpcError; }
    const QString& errorMsg() const { return _errorMsg; }
    bool isValid() const { return _errorMsg.isEmpty(); }

    uint8_t getVersion() const { return _header.getVersion(); }
    uint8_t getMsgType() const { return _header.getMsgType(); }
    uint16_t getFunctionId() const { return _header.getFunctionId(); }
    uint16_t getTransactionId() const { return _header.getTransactionId(); }
    uint32_t getSessionId() const { return _header.getSessionId(); }
    const RpcMsgHeader& getHeader() const { return _header; }

    bool isQuery() const { return _header.getMsgType() == KIV_RPC_MESSAGE_TYPE_QUERY; }
    bool isReply() const { return _header.getMsgType() == KIV_RPC_MESSAGE_TYPE_ANSWER; }
    bool isSyncQuery() const { return isQuery() && _header.getTransactionId() != 0; }
    bool isAsyncQuery() const { return isQuery() && _header.getTransactionId() == 0; }

    RpcMsgHeader createAnswer(int length) const { return RpcMsgHeader::createAnswer(_header, length); }

    static void writeKivErr(QByteArray& out, int code);
    static int readKivErr(const unsigned char* bytes);

private:
    friend class BaseRpc;
    friend struct RpcMsgTestPeer;
    enum Payload { Copied, Borrowed };
    // A borrowed payload points into the caller's bytes, which must outlive the message.
    RpcMsg(const unsigned char* bytes, size_t size, Payload payload = Copied);

    RpcMsgHeader _header;
    QByteArray _payload;
    int _rpcError = 0;
    QString _errorMsg;
};

} // namespace kiv
