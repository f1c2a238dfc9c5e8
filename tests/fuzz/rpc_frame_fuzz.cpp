// The RPC header and the stream framing. Input: a byte seeding the chunk sizes, two bytes of
// frame limit, then the stream. The stream is cut into frames fed in arbitrary chunks and
// compared with a plain reading of the same bytes; each frame is parsed as a message whose
// header and payload must give back the frame's bytes.
#include "FuzzSupport.h"
#include "rpc/IpcFrameReceiver.h"
#include "rpc/RpcMsg.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kiv {
// The message constructor is the transport's; the fuzzer reaches it as the tests do.
struct RpcMsgTestPeer {
    static void parse(const unsigned char* bytes, std::size_t size);
};
} // namespace kiv

using kiv::RpcMsg;
using kiv::RpcMsgHeader;

void kiv::RpcMsgTestPeer::parse(const unsigned char* bytes, std::size_t size)
{
    // A copy of exactly the frame's size, so a read past the frame is caught.
    std::vector<unsigned char> frame(bytes, bytes + size);
    RpcMsg msg(frame.data(), frame.size());
    if (!msg.isValid())
        return;
    kivfuzz::check(size >= RpcMsgHeader::WireSize, "a message shorter than its header was accepted");
    const QByteArray header = msg.getHeader().write();
    kivfuzz::check(std::memcmp(header.constData(), frame.data(), 13) == 0, "the header does not write back");
    const std::size_t headerLength = RpcMsgHeader::WireSize + frame[13];
    const std::size_t length = msg.getHeader().getLength(size - headerLength);
    QByteArray payload;
    if (msg.isReply() && length >= 4)
        RpcMsg::writeKivErr(payload, msg.getRpcError());
    payload.append(reinterpret_cast<const char*>(msg.getPayload()), int(msg.getLength()));
    kivfuzz::check(payload == QByteArray(reinterpret_cast<const char*>(frame.data() + headerLength), int(length)),
                   "the payload does not give back the frame's bytes");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    std::uint32_t seed = input.u8() | 1u;
    const std::size_t limit = input.u16();
    const QByteArray stream = input.rest();

    // The frames a plain reading finds, and where a refused length stops it.
    std::vector<QByteArray> expected;
    std::size_t refused = 0;
    bool stops = false;
    for (int at = 0; stream.size() - at >= 3;) {
        const auto* p = reinterpret_cast<const unsigned char*>(stream.constData() + at);
        const std::size_t length = (std::size_t(p[0]) << 16) | (std::size_t(p[1]) << 8) | p[2];
        if (length > limit) {
            refused = length;
            stops = true;
            break;
        }
        if (std::size_t(stream.size() - at - 3) < length)
            break;
        expected.push_back(stream.mid(at + 3, int(length)));
        at += 3 + int(length);
    }

    kiv::IpcFrameReceiver receiver(limit);
    std::vector<QByteArray> got;
    bool stopped = false;
    for (int at = 0; at < stream.size() && !stopped;) {
        seed = seed * 1103515245u + 12345u;
        const int chunk = std::min(stream.size() - at, int((seed >> 16) % 64) + 1);
        std::size_t before = 0, after = 0;
        unsigned char* room = receiver.reserve(std::size_t(chunk), before, after);
        kivfuzz::check(room != nullptr, "no room for a chunk");
        std::memcpy(room, stream.constData() + at, std::size_t(chunk));
        receiver.commit(std::size_t(chunk));
        at += chunk;
        std::size_t refusedLength = 0;
        if (!receiver.cut(refusedLength)) {
            kivfuzz::check(stops && refusedLength == refused, "refused a length a plain reading accepts");
            stopped = true;
        }
        const unsigned char* message = nullptr;
        std::size_t messageSize = 0;
        // Now and then a delivery is left pending over the next chunk, as a listener that
        // runs the event loop leaves it.
        const bool deliver = (seed >> 8) % 4 != 0;
        while (deliver && receiver.next(message, messageSize)) {
            got.emplace_back(reinterpret_cast<const char*>(message), int(messageSize));
            kiv::RpcMsgTestPeer::parse(message, messageSize);
        }
        if (deliver)
            receiver.release();
    }
    const unsigned char* message = nullptr;
    std::size_t messageSize = 0;
    while (receiver.next(message, messageSize))
        got.emplace_back(reinterpret_cast<const char*>(message), int(messageSize));
    receiver.release();
    kivfuzz::check(stopped == stops, "a refused length was not reported");
    kivfuzz::check(got == expected, "the frames differ from a plain reading of the stream");
    return 0;
}
