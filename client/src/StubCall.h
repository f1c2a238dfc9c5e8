#pragma once

// The one call path of every stub operation: encode the input, send the query with its function
// ID, wait for the answer, take its result code and decode the output.

#include "RecordCopy.h"
#include "rpc/RpcMsg.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

namespace kiv {

namespace stub {

// 0 with the answer in reply, or a negative code (no endpoint: -8). timeoutMs 0 waits as long
// as the endpoint's reply time-out.
int transact(uint16_t functionId, const QByteArray& payload, std::unique_ptr<RpcMsg>& reply, size_t timeoutMs = 0);
// A query without payload; the answer's result code.
int callNone(uint16_t functionId);
// Sent without a transaction; nothing is awaited.
int sendAsync(uint16_t functionId, const QByteArray& payload);
int resultOf(const RpcMsg& reply);

// Stub calls that have started and not yet returned; the client's stop waits for them.
int activeCalls();

template <class In>
int callIn(uint16_t functionId, const In& input, size_t timeoutMs = 0)
{
    const QByteArray payload = encodeXdr(input);
    if (payload.isEmpty())
        return KIV_ERR_INVALID_PARAMETER;
    std::unique_ptr<RpcMsg> reply;
    const int rc = transact(functionId, payload, reply, timeoutMs);
    return rc < 0 ? rc : resultOf(*reply);
}

template <class Out>
int decodeAnswer(const RpcMsg& reply, Out& output)
{
    const int code = resultOf(reply);
    if (code < 0)
        return code;
    // Decoded where the answer's payload lies, not from a copy.
    const QByteArray& bytes = reply.getPayloadBytes();
    if (bytes.isEmpty()) {
        std::memset(static_cast<void*>(&output), 0, sizeof(Out));
        return code;
    }
    return decodeXdr(bytes, output) ? code : KIV_ERR_FAILED;
}

template <class Out>
int callOut(uint16_t functionId, Out& output)
{
    std::unique_ptr<RpcMsg> reply;
    const int rc = transact(functionId, QByteArray(), reply);
    return rc < 0 ? rc : decodeAnswer(*reply, output);
}

template <class In, class Out>
int callInOut(uint16_t functionId, const In& input, Out& output)
{
    const QByteArray payload = encodeXdr(input);
    if (payload.isEmpty())
        return KIV_ERR_INVALID_PARAMETER;
    std::unique_ptr<RpcMsg> reply;
    const int rc = transact(functionId, payload, reply);
    return rc < 0 ? rc : decodeAnswer(*reply, output);
}

template <class In>
int callAsync(uint16_t functionId, const In& input)
{
    const QByteArray payload = encodeXdr(input);
    if (payload.isEmpty())
        return KIV_ERR_INVALID_PARAMETER;
    return sendAsync(functionId, payload);
}

} // namespace stub
} // namespace kiv
