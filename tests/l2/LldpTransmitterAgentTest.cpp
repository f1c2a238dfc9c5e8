/*
 * Tests LldpTransmitter on the loopback interface, with a recording socket in place of a real one.
 * The tests cover configuration limits and the derived time to live, fast-start timing, tx delay
 * after a reload, keeping the old packet when a new one cannot be built, the shutdown frame, and
 * the logging of refused sends. Each test sets the configuration through an LldpConf object before
 * building the transmitter, which reads it on construction and on reload. Sent frames are decoded
 * back into an Ethernet header and an LldpPacket to check their content.
 */
#include "LldpAgentSupport.h"
#include "LldpConf.h"
#include "OutputCapture.h"
#include "DriverTestSupport.h"
#include "l2/EthernetHeader.h"
#include "l2/lldp/LldpTransmitter.h"
#include "l2/lldp/LldpUtil.h"

#include <gtest/gtest.h>

using namespace kiv;
using kivtest::OutputCapture;
using kivtest::waitUntil;
using l2test::LldpConf;
using l2test::RecordingSocket;

namespace {

struct Sent {
    EthernetHeader header;
    std::unique_ptr<LldpPacket> packet;
};

// Reads the Ethernet header and then the LLDPDU from one decoder, so the packet starts right after
// the 14 header bytes.
Sent decodeFrame(const QByteArray& frame)
{
    Sent s;
    PacketDecoder decoder(frame, 0);
    s.header.handle(decoder);
    s.packet = std::make_unique<LldpPacket>(decoder);
    return s;
}

class LldpTransmitterTest : public ::testing::Test {
protected:
    QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    RecordingSocket socket;
    // Value-initialised, so there are no sub-applications unless a test fills them in.
    kiv_app_info_impl_t appInfo{};
};

TEST_F(LldpTransmitterTest, SettingsAreKeptInRangeAndGiveTheTimeToLive)
{
    // Each row gives the ini text, the expected hold, interval and delay, the time to live, and
    // the log line for an out-of-range value. The time to live is hold times interval plus one,
    // capped at 65535: 4 × 30 + 1 = 121, while 100 × 3600 + 1 = 360001 becomes 65535. An
    // out-of-range value is clamped: an interval of 0 becomes 1 and gives 4 × 1 + 1 = 5. The rows
    // also tie the delay to the interval, since a delay of 2 with an interval of 5 becomes 1.
    const struct {
        const char* ini;
        uint32_t hold, interval, delay;
        uint16_t ttl;
        const char* line;
    } cases[] = {
        {"", 4, 30, 2, 121, nullptr},
        {"msg_tx_hold = 0\n", 1, 30, 2, 31, "msgTxHold out of range (0)"},
        {"msg_tx_hold = 101\n", 100, 30, 2, 3001, "msgTxHold out of range (101)"},
        {"msg_tx_interval = 5000\n", 4, 3600, 2, 14401, "msgTxInterval out of range (5000)"},
        {"msg_tx_interval = 0\n", 4, 1, 1, 5, "msgTxInterval out of range (0)"},
        {"tx_delay = 9\n", 4, 30, 7, 121, "txDelay out of range (9)"},
        {"tx_delay = 2\nmsg_tx_interval = 5\n", 4, 5, 1, 21, "txDelay out of range (2)"},
        {"tx_delay = 0\n", 4, 30, 1, 121, "txDelay out of range (0)"},
        {"msg_tx_hold = 100\nmsg_tx_interval = 3600\n", 100, 3600, 2, 65535, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // A new configuration and a new transmitter for each row, so rows do not affect each
        // other, and the capture holds only the output of this row's construction.
        LldpConf conf(QByteArray("[LLDP]\n") + c.ini);
        OutputCapture capture;
        LldpTransmitter tx(lo, &socket, &appInfo);
        EXPECT_EQ(tx.msgTxHold(), c.hold);
        EXPECT_EQ(tx.msgTxInterval(), c.interval);
        EXPECT_EQ(tx.txDelay(), c.delay);
        EXPECT_EQ(tx.timeToLive(), c.ttl);
        EXPECT_EQ(tx.fastStartCount(), 3u);
        ASSERT_NE(tx.currentPacket(), nullptr);
        EXPECT_EQ(tx.currentPacket()->getTlv<TimeToLiveLldpTlv>()->value, c.ttl);
        if (c.line)
            EXPECT_TRUE(capture.contains(c.line)) << capture.text();
        else
            EXPECT_FALSE(capture.contains("out of range"));
    }
}

TEST_F(LldpTransmitterTest, FastStartSendsThreeFramesOneSecondApart)
{
    LldpConf conf("[Neighbor]\nchassis_name = ep\n");
    LldpTransmitter tx(lo, &socket, &appInfo);
    tx.start();
    // Allows up to 4 s for three frames, then waits 1.3 s more to confirm no fourth frame, since
    // the next one is due only after the 30 s interval.
    ASSERT_TRUE(waitUntil([&] { return socket.frames.size() >= 3; }, 4000));
    waitUntil([] { return false; }, 1300);
    ASSERT_EQ(socket.frames.size(), 3) << "the fourth frame waits for the 30 s interval";
    EXPECT_LT(socket.times[0], 1000 + 100);
    // Gaps of one second, allowing 20 ms early and 150 ms late for timer jitter.
    for (int i = 1; i < 3; ++i) {
        EXPECT_GE(socket.times[i] - socket.times[i - 1], 1000 - 20);
        EXPECT_LE(socket.times[i] - socket.times[i - 1], 1000 + 150);
    }
    for (const QByteArray& frame : socket.frames) {
        EXPECT_GE(frame.size(), 64);
        const Sent s = decodeFrame(frame);
        EXPECT_EQ(s.header.destination, 0x0180c200000eULL);
        EXPECT_EQ(s.header.source, 0u);
        EXPECT_EQ(s.header.lengthOrType, 0x88cc);
        EXPECT_EQ(s.packet->getTlv<TimeToLiveLldpTlv>()->value, 121);
        EXPECT_EQ(s.packet->getTlv<ChassisIdLldpTlv>()->id, QByteArray("ep"));
    }
    // The counter falls to zero once all fast-start frames are out.
    EXPECT_EQ(tx.fastStartCount(), 0u);
}

TEST_F(LldpTransmitterTest, AChangedFrameAfterAReloadWaitsForTxDelay)
{
    // Fast start is off, so only the regular first frame goes out, and later frames come from
    // reloads.
    LldpConf conf("[LLDP]\nfast_start_repeat_count = 0\ntx_delay = 2\n[Neighbor]\nsys_name = one\n");
    LldpTransmitter tx(lo, &socket, &appInfo);
    tx.start();
    ASSERT_TRUE(waitUntil([&] { return socket.frames.size() >= 1; }, 1500));
    EXPECT_LT(socket.times[0], 1000 + 100);

    // Nothing changed: nothing goes out early.
    tx.reload();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(socket.frames.size(), 1);

    // A changed system name makes reload build a different frame, which goes out tx_delay (2 s)
    // after the previous frame rather than at once.
    LldpConf::set("Neighbor", "sys_name", QStringLiteral("two"));
    tx.reload();
    ASSERT_TRUE(waitUntil([&] { return socket.frames.size() >= 2; }, 3000));
    const qint64 gap = socket.times[1] - socket.times[0];
    EXPECT_GE(gap, 2000 - 20);
    EXPECT_LE(gap, 2000 + 150);
    EXPECT_EQ(decodeFrame(socket.frames[1]).packet->getTlv<SysNameLldpTlv>()->value, QStringLiteral("two"));
}

TEST_F(LldpTransmitterTest, APacketThatCannotBeBuiltKeepsThePreviousOne)
{
    LldpConf conf("[LLDP]\nsys_description = fine\n");
    LldpTransmitter tx(lo, &socket, &appInfo);
    const LldpPacket* before = tx.currentPacket();
    ASSERT_NE(before, nullptr);
    // A 256-character description is more than the string TLV accepts, so the rebuild fails.
    LldpConf::set("LLDP", "sys_description", QString(256, QLatin1Char('d')));
    OutputCapture capture;
    tx.reload();
    EXPECT_TRUE(capture.contains("Could not build the LLDP packet of interface <lo>: Trying to construct StringLldpTlv with too big an array"))
        << capture.text();
    // The same pointer is expected, not merely an equal packet: the failed build left the old
    // packet in place.
    EXPECT_EQ(tx.currentPacket(), before);
    EXPECT_EQ(tx.currentPacket()->getTlv<SysDescLldpTlv>()->value, QStringLiteral("fine"));

    // Mended: the next reload builds again.
    LldpConf::set("LLDP", "sys_description", QStringLiteral("better"));
    tx.reload();
    EXPECT_EQ(tx.currentPacket()->getTlv<SysDescLldpTlv>()->value, QStringLiteral("better"));
}

TEST_F(LldpTransmitterTest, StopSendsTheShutdownFrameWhenAskedAndClosesTheSocket)
{
    LldpConf conf;
    // One sub-application, which is expected to appear as the single policy TLV of the shutdown
    // frame.
    kiv_sub_app_t apps[1] = {{1, false, true, 100, 5, 46}};
    appInfo.sub_apps = {1, apps};
    {
        LldpTransmitter tx(lo, &socket, &appInfo);
        tx.start();
        tx.stop(true);
        EXPECT_FALSE(tx.isRunning());
    }
    // The block destroys the transmitter. Only the shutdown frame was recorded: TTL 0, the policy
    // TLV and no optional TLVs.
    ASSERT_EQ(socket.frames.size(), 1);
    const Sent s = decodeFrame(socket.frames[0]);
    EXPECT_EQ(s.packet->getTlv<TimeToLiveLldpTlv>()->value, 0);
    EXPECT_EQ(s.packet->getTlvs<LldpMedPolicyTlv>().size(), 1);
    EXPECT_TRUE(s.packet->optionalTlvs.empty());
    EXPECT_EQ(socket.closed, 1);

    // The same socket is reused, so its frame count and close count continue from the first
    // transmitter.
    LldpTransmitter quiet(lo, &socket, &appInfo);
    quiet.start();
    quiet.stop(false);
    // Waits past the one-second mark to show that no frame follows a stop without a shutdown
    // frame.
    waitUntil([] { return false; }, 1100);
    EXPECT_EQ(socket.frames.size(), 1);
    EXPECT_EQ(socket.closed, 2);
}

TEST_F(LldpTransmitterTest, ARefusedSendIsLogged)
{
    LldpConf conf;
    LldpTransmitter tx(lo, &socket, &appInfo);
    // Set after construction, so only the send below is refused.
    socket.accept = false;
    OutputCapture capture;
    EXPECT_FALSE(tx.send(*tx.currentPacket()));
    // The log shows the frame's Ethernet header in hex: the group address, the zero source and the
    // LLDP ethertype checked in the fast-start test.
    EXPECT_TRUE(capture.contains("LldpTransmit could not send packet 0180c200000e00000000000088cc"));
}

} // namespace
