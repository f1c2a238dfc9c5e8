/*
 * Tests the frame splitter of the IPC receive path, where each frame is a three-byte big-endian
 * length followed by that many bytes. Data goes in through reserve and commit. cut splits what has
 * arrived into whole frames, next hands them out in order as pointers into the receiver's buffer,
 * and release ends the round. A partial frame stays held for the next cut. The cases cover
 * arbitrary splits, byte-by-byte input, nested cuts while a message is in use, the size cap and
 * buffer growth.
 */
#include "rpc/IpcFrameReceiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kiv;

namespace {

std::string frame(const std::string& msg)
{
    // The length is written big-endian in 24 bits: 5 gives bytes 00 00 05. Any bits above the 24th
    // are dropped.
    const size_t n = msg.size();
    std::string f;
    f += char(n >> 16);
    f += char(n >> 8);
    f += char(n);
    return f + msg;
}

void feed(IpcFrameReceiver& r, const std::string& bytes)
{
    size_t oldCap, newCap;
    // reserve gives a pointer to room for the bytes and reports the old and new capacity, which
    // this helper ignores. commit then counts the copied bytes in.
    unsigned char* p = r.reserve(bytes.size(), oldCap, newCap);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, bytes.data(), bytes.size());
    r.commit(bytes.size());
}

std::vector<std::string> drain(IpcFrameReceiver& r)
{
    std::vector<std::string> out;
    const unsigned char* d;
    size_t n;
    // next gives pointers into the receive buffer, so each message is copied before release.
    while (r.next(d, n))
        out.emplace_back(reinterpret_cast<const char*>(d), n);
    r.release();
    return out;
}

} // namespace

TEST(IpcFrameReceiver, CutsWholeFramesAndKeepsPartialOnes)
{
    const std::string big(70000, 'b');
    const std::string stream = frame("one") + frame("") + frame(big) + frame("three");

    // Every way of splitting the stream into two reads delivers the same messages.
    for (size_t split : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(5), size_t(6), size_t(8), size_t(70000), stream.size() - 1}) {
        IpcFrameReceiver r;
        size_t refused = 0;
        feed(r, stream.substr(0, split));
        ASSERT_TRUE(r.cut(refused));
        std::vector<std::string> got = drain(r);
        feed(r, stream.substr(split));
        ASSERT_TRUE(r.cut(refused));
        for (auto& m : drain(r))
            got.push_back(m);
        ASSERT_EQ(got.size(), 4u) << "split at " << split;
        EXPECT_EQ(got[0], "one");
        EXPECT_EQ(got[1], "") << "a zero-length frame is an empty message";
        EXPECT_EQ(got[2], big);
        EXPECT_EQ(got[3], "three");
        // Nothing is held once every byte has been handed out.
        EXPECT_EQ(r.held(), 0u);
    }
}

TEST(IpcFrameReceiver, OneByteAtATimeDeliversOnceAtTheLastByte)
{
    IpcFrameReceiver r;
    const std::string f = frame("hello");
    size_t refused = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        feed(r, f.substr(i, 1));
        ASSERT_TRUE(r.cut(refused));
        auto got = drain(r);
        if (i + 1 < f.size()) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], "hello");
        }
    }
}

TEST(IpcFrameReceiver, TwoFramesAndTheFirstByteOfAThird)
{
    IpcFrameReceiver r;
    const std::string third = frame("ccc");
    feed(r, frame("a") + frame("bb") + third.substr(0, 1));
    size_t refused = 0;
    ASSERT_TRUE(r.cut(refused));
    EXPECT_EQ(drain(r), (std::vector<std::string>{"a", "bb"}));
    // One byte of the third frame's header stays held after the two whole frames have gone out.
    EXPECT_EQ(r.held(), 1u);
    feed(r, third.substr(1));
    ASSERT_TRUE(r.cut(refused));
    EXPECT_EQ(drain(r), (std::vector<std::string>{"ccc"}));
}

TEST(IpcFrameReceiver, NestedCutsDuringDeliveryKeepOrderAndMemory)
{
    // A listener that reads the stream again while it handles the first message.
    IpcFrameReceiver r;
    size_t refused = 0;
    feed(r, frame("m1") + frame("m2"));
    ASSERT_TRUE(r.cut(refused));
    const unsigned char* d;
    size_t n;
    ASSERT_TRUE(r.next(d, n));
    // The message is copied now so it can be compared with what d still points at after the nested
    // cut.
    const std::string first(reinterpret_cast<const char*>(d), n);

    std::vector<std::string> nested;
    // The 100000 trailing bytes begin a further frame that never completes. They make the buffer
    // grow while d is still in use, yet d must still read m1.
    feed(r, frame("m3") + std::string(100000, 'x')); // forces the receive buffer to grow
    ASSERT_TRUE(r.cut(refused));
    const unsigned char* nd;
    size_t nn;
    while (r.next(nd, nn))
        nested.emplace_back(reinterpret_cast<const char*>(nd), nn);

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), first) << "the outer message is untouched";
    EXPECT_EQ(first, "m1");
    // The nested loop resumes where the outer one stopped: m2 first, then m3.
    EXPECT_EQ(nested, (std::vector<std::string>{"m2", "m3"}));
    r.release();
    EXPECT_FALSE(r.hasPending());
}

TEST(IpcFrameReceiver, RefusesFramesAboveTheCapWithoutAllocatingForThem)
{
    IpcFrameReceiver r(1024);
    size_t refused = 0;
    // The header ff ff ff asks for 0xFFFFFF bytes, above the cap of 1024. cut fails and reports
    // the length asked for in refused.
    feed(r, frame("ok") + std::string("\xff\xff\xff", 3) + "garbage");
    EXPECT_FALSE(r.cut(refused));
    EXPECT_EQ(refused, 0xFFFFFFu);
    EXPECT_EQ(drain(r), (std::vector<std::string>{"ok"})) << "frames before the bad one still count";
    // The capacity stays within two read chunks, so no room was allocated for the refused length.
    EXPECT_LE(r.capacity(), 2 * r.readChunk());

    // At the default cap the largest frame is accepted, and the buffer stays within two frames.
    IpcFrameReceiver full;
    const std::string largest(IpcFrameReceiver::MaxMessageSize, 'z');
    std::string f = frame(largest);
    // The largest allowed frame arrives in 1 MiB pieces, and after each cut the capacity must stay
    // within two read chunks.
    for (size_t off = 0; off < f.size(); off += 1 << 20) {
        feed(full, f.substr(off, 1 << 20));
        ASSERT_TRUE(full.cut(refused));
        EXPECT_LE(full.capacity(), 2 * full.readChunk());
    }
    auto got = drain(full);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), IpcFrameReceiver::MaxMessageSize);
}

TEST(IpcFrameReceiver, BufferGrowsGeometrically)
{
    IpcFrameReceiver r;
    size_t oldCap, newCap, growths = 0;
    // A 1 MiB frame arriving in 1 KiB pieces: a handful of growths, not one per read.
    const size_t total = 1 << 20;
    // Only the three-byte header is fed here. The body then comes in rounds of reserve and commit,
    // 1024 bytes each.
    std::string header = frame(std::string(total, 'q')).substr(0, 3);
    feed(r, header);
    for (size_t got = 0; got < total; got += 1024) {
        ASSERT_NE(r.reserve(1024, oldCap, newCap), nullptr);
        if (newCap != oldCap)
            ++growths;
        r.commit(1024);
    }
    // A 1 MiB body in 1024 reads: growing by a factor keeps capacity changes under 12, where
    // growing by a fixed step would change it on most reads.
    EXPECT_LT(growths, 12u);
    size_t refused;
    ASSERT_TRUE(r.cut(refused));
    EXPECT_EQ(drain(r).size(), 1u);
}
