/*
 * Checks the byte form of RPC message headers and how a received buffer is parsed into an RpcMsg.
 * RpcMsgHeader's factories build query, event and answer headers, and write() gives their bytes.
 * The tests compare those bytes with fixed hex strings, or feed the bytes back through a parser to
 * check validity, kind, ids, payload bounds and result code. Malformed input must leave a message
 * that is not valid, has length 0 and carries a fixed error text, and each case is checked against
 * its own captured log.
 */
#include "LogCapture.h"
#include "rpc/RpcMsg.h"

#include <gtest/gtest.h>

#include <memory>

namespace kiv {
struct RpcMsgTestPeer {
    static std::unique_ptr<RpcMsg> parse(const QByteArray& b)
    {
        // Passes the array's bytes as an unsigned char pointer with its size, so tests can build
        // messages straight from QByteArray literals.
        return std::unique_ptr<RpcMsg>(new RpcMsg(reinterpret_cast<const unsigned char*>(b.constData()), size_t(b.size())));
    }
};
} // namespace kiv

using namespace kiv;

namespace {
// QByteArray::fromHex skips characters that are not hex digits, so the spaces in the expected
// strings only group the bytes.
QByteArray hex(const char* h) { return QByteArray::fromHex(h); }
auto parse(const QByteArray& b) { return RpcMsgTestPeer::parse(b); }
} // namespace

TEST(RpcMsgHeader, WireFormOfTheThreeKinds)
{
    EXPECT_EQ(RpcMsgHeader::createQuery(0x0401, 20, 7).write(), hex("22040100070014000000000000000000"));
    // The length 70000 does not fit the header's length field, so 65535 is written in its place,
    // the marker the big-message test below relies on.
    EXPECT_EQ(RpcMsgHeader::createEvent(0x01020304, 70000).write(), hex("21000000 00ffff 01020304 0000 000000"));

    // An answer repeats the query's ids and the reserved field, whatever they hold.
    QByteArray queryBytes = hex("2212340042000a" "0a0b0c0d" "beef" "000000") + QByteArray(10, 'q');
    auto query = parse(queryBytes);
    ASSERT_TRUE(query->isValid());
    EXPECT_TRUE(query->isSyncQuery());
    EXPECT_EQ(query->getSessionId(), 0x0a0b0c0du);
    // The answer keeps the query's ids but takes the given length 4 in place of the query's 10.
    EXPECT_EQ(query->createAnswer(4).write(), hex("23123400420004" "0a0b0c0d" "beef000000"));

    // A default-constructed header writes the same 16 bytes as a zero query, the header size the
    // malformed cases measure against.
    RpcMsgHeader fresh;
    EXPECT_EQ(fresh.write(), hex("22000000000000000000000000000000"));
}

TEST(RpcMsg, ParsesPayloadsExtensionsAndResultCodes)
{
    // Extension bytes: byte 13 = 4 moves the payload to byte 20.
    auto ext = parse(hex("2200050000000300000000000004ffff" "eeeeeeee" "616263"));
    ASSERT_TRUE(ext->isValid());
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(ext->getPayload()), int(ext->getLength())), "abc");
    EXPECT_TRUE(ext->isAsyncQuery());

    // Length 65535: the payload is the rest of the message, however long.
    QByteArray big = RpcMsgHeader::createQuery(1, 70000, 9).write() + QByteArray(70000, 'x');
    auto bigMsg = parse(big);
    ASSERT_TRUE(bigMsg->isValid());
    EXPECT_EQ(bigMsg->getLength(), 70000u);

    // An answer: the result code is split off; trailing bytes are ignored.
    QByteArray answer = RpcMsgHeader::createAnswer(RpcMsgHeader::createQuery(2, 0, 3), 6).write();
    RpcMsg::writeKivErr(answer, -5);
    answer += "ok" "junk";
    auto ans = parse(answer);
    ASSERT_TRUE(ans->isValid());
    EXPECT_TRUE(ans->isReply());
    EXPECT_EQ(ans->getRpcError(), -5);
    EXPECT_EQ(ans->getLength(), 2u);
    // The transaction id is the third argument of createQuery, here 3, carried into the answer.
    EXPECT_EQ(ans->getTransactionId(), 3);
}

TEST(RpcMsg, AnswerWithoutResultCodeIsNotSuccess)
{
    LogCapture log;
    // The declared payload of 3 bytes is shorter than the 4 a result code needs, so the parser
    // keeps all 3 as payload and reports -1.
    auto ans = parse(hex("23" "0401" "0007" "0003" "00000000" "0000" "000000" "000000"));
    ASSERT_TRUE(ans->isValid());
    EXPECT_EQ(ans->getRpcError(), -1);
    EXPECT_EQ(ans->getLength(), 3u);
    EXPECT_TRUE(log.contains("without a result code"));
}

TEST(RpcMsg, MalformedHeadersAreRefusedWithTheirLogLines)
{
    struct Case {
        QByteArray bytes;
        const char* logLine;
        const char* error;
    } cases[] = {
        {QByteArray(15, '\x22'), "RPC: Error parsing header: msg length too small", "RPC: failed to parse the header"},
        {QByteArray(), "RPC: Error parsing header: msg length too small", "RPC: failed to parse the header"},
        {hex("32000000000000000000000000000000"), "RPC: invalid version 3!=2", "RPC: failed to parse the header"},
        {hex("24000000000000000000000000000000"), "RPC: invalid message type: 4", "RPC: failed to parse the header"},
        {hex("20000000000000000000000000000000"), "RPC: invalid message type: 0", "RPC: failed to parse the header"},
        {hex("220000000000000000000000000aff00"), "RPC: Error parsing header! Message length is too small", "RPC: failed to parse the header"},
        {hex("22000000000005000000000000000000" "0102"), nullptr, "RPC: incoherent length information"},
    };
    // Each case gets its own LogCapture, so a log line can only match output from that one parse.
    for (const auto& c : cases) {
        LogCapture log;
        auto m = parse(c.bytes);
        EXPECT_FALSE(m->isValid());
        EXPECT_EQ(m->errorMsg(), QString::fromLatin1(c.error));
        EXPECT_EQ(m->getLength(), 0u);
        // The last case has no log line to match; only its error text is checked: the header
        // declares more payload than the two bytes that follow.
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.logLine << " in: " << log.text();
        }
    }
}

TEST(RpcMsg, ResultCodeRoundTrip)
{
    // INT32_MIN and INT32_MAX check that the full signed 32-bit range survives the 4-byte
    // encoding.
    for (int code : {0, 1, -1, -25, INT32_MIN, INT32_MAX}) {
        QByteArray b;
        RpcMsg::writeKivErr(b, code);
        ASSERT_EQ(b.size(), 4);
        EXPECT_EQ(RpcMsg::readKivErr(reinterpret_cast<const unsigned char*>(b.constData())), code);
    }
    QByteArray minus8;
    RpcMsg::writeKivErr(minus8, -8);
    // -8 is written most significant byte first in two's complement.
    EXPECT_EQ(minus8, hex("fffffff8"));
}
