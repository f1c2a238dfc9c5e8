#include "DriverTestSupport.h"
#include "LldpAgentSupport.h"
#include "OutputCapture.h"
#include "l2/EthernetSocket.h"
#include "l2/lldp/LldpReceiver.h"

#include "log/Logger.h"
#include "runtime/MainEventLoop.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace kiv;
using kivtest::FakeDriver;
using kivtest::OutputCapture;
using kivtest::waitUntil;
using l2test::hex;
using l2test::lldpFrame;

namespace {

// One driver record: the 16-byte header with the length in its last two bytes, then the frame.
QByteArray record(const QByteArray& frame)
{
    QByteArray r(16, '\0');
    const int length = frame.size() + 16;
    r[14] = char(length & 0xff);
    r[15] = char(length >> 8);
    return r + frame;
}

struct Event {
    QString kind;
    QString chassis;
    QString port;
    bool timeout = false;
    bool operator==(const Event& o) const
    {
        return kind == o.kind && chassis == o.chassis && port == o.port && timeout == o.timeout;
    }
};

std::ostream& operator<<(std::ostream& out, const Event& e)
{
    return out << e.kind.toStdString() << " " << e.chassis.toStdString() << "/" << e.port.toStdString()
               << (e.timeout ? " timeout" : "");
}

class LldpReceiverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The frame socket opens in the event-loop thread: this one.
        MainEventLoop::switchToUsingMainThread(true);
        DefaultLogBackendFactory factory;
        LoggerRepository::configure("server.protocols.lldp", "stdout;debug", factory);
        const char group[6] = {0x01, char(0x80), char(0xc2), 0x00, 0x00, 0x0e};
        ASSERT_TRUE(socket.open(QNetworkInterface::interfaceFromName(QStringLiteral("lo")), group, 6));
        receiver.attach();
        QObject::connect(&receiver, &LldpReceiver::peerArrived, [this](const QString& n, const QString& c, const QString& p) {
            EXPECT_EQ(n, QStringLiteral("lo"));
            events.append({"arrived", c, p});
        });
        QObject::connect(&receiver, &LldpReceiver::peerModified, [this](const QString&, const QString& c, const QString& p) {
            events.append({"modified", c, p});
        });
        QObject::connect(&receiver, &LldpReceiver::peerDeparted,
                         [this](const QString&, const QString& c, const QString& p, bool t) {
                             events.append({"departed", c, p, t});
                         });
        QObject::connect(&receiver, &LldpReceiver::peerDropped, [this] { ++dropped; });
    }
    void TearDown() override
    {
        DefaultLogBackendFactory factory;
        LoggerRepository::configure("server.protocols.lldp", "stdout;warn", factory);
    }

    // Through the driver, as the daemon gets them; waits until the socket handed it on.
    void deliver(const QByteArray& frame)
    {
        int before = seen;
        driver.deliver(record(frame));
        ASSERT_TRUE(waitUntil([&] { return seen > before; }, 2000));
    }

    FakeDriver driver;
    EthernetSocket socket{3, nullptr};
    LldpReceiver receiver{QStringLiteral("lo"), &socket};
    QList<Event> events;
    int dropped = 0;
    int seen = 0;
    QMetaObject::Connection counter =
        QObject::connect(&socket, &LowLevelSocket::packetReceived, [this] { ++seen; });
};

TEST_F(LldpReceiverTest, PeerTransitions)
{
    OutputCapture capture;
    deliver(lldpFrame("sw1", "p1", 0));
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(capture.contains("Received LLDP shutdown packet for unknown peer sw1/p1"));

    deliver(lldpFrame("sw1", "p1", 120));
    EXPECT_TRUE(capture.contains("Arrival detected in <lo>/sw1/p1"));
    const auto stored = receiver.peer(QStringLiteral("sw1"), QStringLiteral("p1"));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->senderAddress, hex("020000000a0b"));

    deliver(lldpFrame("sw1", "p1", 120));
    EXPECT_TRUE(capture.contains("Resetting timer for peer sw1/p1"));
    EXPECT_EQ(receiver.peer(QStringLiteral("sw1"), QStringLiteral("p1")), stored);
    // Frames reach the receiver as views of the capture, which the next read overwrites: what
    // the table keeps is its own.
    EXPECT_EQ(stored->senderAddress, hex("020000000a0b"));
    EXPECT_EQ(stored->getTlv<ChassisIdLldpTlv>()->id, QByteArray("sw1"));

    deliver(lldpFrame("sw1", "p1", 120, hex("0a03 737731")));
    EXPECT_TRUE(capture.contains("Change detected in <lo>/sw1/p1"));
    EXPECT_NE(receiver.peer(QStringLiteral("sw1"), QStringLiteral("p1")), stored);

    deliver(lldpFrame("sw1", "p1", 0));
    EXPECT_TRUE(capture.contains("Received LLDP shutdown packet for peer sw1/p1"));
    EXPECT_EQ(receiver.peer(QStringLiteral("sw1"), QStringLiteral("p1")), nullptr);

    // A peer whose frames stop goes after its time to live.
    deliver(lldpFrame("sw2", "p9", 1));
    ASSERT_TRUE(waitUntil([&] { return events.size() >= 5; }, 2500));
    EXPECT_TRUE(capture.contains("Departure detected in <lo>/sw2/p9"));
    EXPECT_EQ(events, (QList<Event>{{"arrived", "sw1", "p1"},
                                    {"modified", "sw1", "p1"},
                                    {"departed", "sw1", "p1", false},
                                    {"arrived", "sw2", "p9"},
                                    {"departed", "sw2", "p9", true}}));
    EXPECT_EQ(receiver.peerCount(), 0);
}

TEST_F(LldpReceiverTest, ARefreshMovesTheDeadlineEitherWay)
{
    QElapsedTimer clock;
    clock.start();
    receiver.packetReceived(lldpFrame("sw1", "p1", 1), hex("020000000a0b"));
    // Refreshed before its second is over: it lives a second from the refresh.
    waitUntil([] { return false; }, 600);
    receiver.packetReceived(lldpFrame("sw1", "p1", 1), hex("020000000a0b"));
    waitUntil([] { return false; }, 700);
    EXPECT_EQ(receiver.peerCount(), 1) << clock.elapsed();
    ASSERT_TRUE(waitUntil([&] { return receiver.peerCount() == 0; }, 1500));
    EXPECT_GE(clock.elapsed(), 1600 - 50);

    // A shorter time to live than the one the timer runs for is kept too.
    receiver.packetReceived(lldpFrame("sw2", "p1", 120), hex("020000000a0b"));
    clock.restart();
    receiver.packetReceived(lldpFrame("sw2", "p1", 1, hex("0a03 737731")), hex("020000000a0b"));
    ASSERT_TRUE(waitUntil([&] { return receiver.peerCount() == 0; }, 2000));
    EXPECT_LT(clock.elapsed(), 1500);
}

// The neighbours share one expiry timer: each goes at its own deadline, in deadline order, and a
// neighbour that left and came back is not taken by the deadline it had before.
TEST_F(LldpReceiverTest, NeighboursExpireAtTheirOwnDeadlinesThroughOneTimer)
{
    const QByteArray source = hex("020000000a0b");
    receiver.packetReceived(lldpFrame("sw1", "p1", 1), source);
    receiver.packetReceived(lldpFrame("sw2", "p1", 2), source);
    receiver.packetReceived(lldpFrame("sw3", "p1", 120), source);
    // sw1 says goodbye and comes back at once with a longer life.
    receiver.packetReceived(lldpFrame("sw1", "p1", 0), source);
    receiver.packetReceived(lldpFrame("sw1", "p1", 3), source);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return receiver.peerCount() == 2; }, 3000));
    EXPECT_GE(clock.elapsed(), 2000 - 50);
    EXPECT_NE(receiver.peer(QStringLiteral("sw1"), QStringLiteral("p1")), nullptr);
    ASSERT_TRUE(waitUntil([&] { return receiver.peerCount() == 1; }, 2000));
    EXPECT_GE(clock.elapsed(), 3000 - 50);
    EXPECT_EQ(events, (QList<Event>{{"arrived", "sw1", "p1"},
                                    {"arrived", "sw2", "p1"},
                                    {"arrived", "sw3", "p1"},
                                    {"departed", "sw1", "p1", false},
                                    {"arrived", "sw1", "p1"},
                                    {"departed", "sw2", "p1", true},
                                    {"departed", "sw1", "p1", true}}));
    EXPECT_NE(receiver.peer(QStringLiteral("sw3"), QStringLiteral("p1")), nullptr);
}

TEST_F(LldpReceiverTest, ForeignAndUndecodableFramesAreDroppedWithALine)
{
    deliver(lldpFrame("sw1", "p1", 120));
    OutputCapture capture;
    QByteArray otherGroup = lldpFrame("sw1", "p1", 0);
    otherGroup[5] = 0x03;
    deliver(otherGroup);
    EXPECT_TRUE(capture.contains("Received packet was not an LLDP packet. Dst addr: 180c2000003, etherType/len: 88cc"));
    // Each from a sender of its own: a sender's repeated line is limited.
    const auto from = [](QByteArray frame, char sender) {
        frame[11] = sender;
        return frame;
    };
    QByteArray otherType = lldpFrame("sw1", "p1", 0);
    otherType[13] = char(0xcd);
    deliver(from(otherType, 1));
    EXPECT_TRUE(capture.contains("etherType/len: 88cd"));
    // No End of LLDPDU, and a duplicated chassis: the codec refuses both.
    QByteArray noEnd = lldpFrame("sw1", "p1", 0);
    noEnd.chop(2);
    deliver(from(noEnd, 2));
    EXPECT_TRUE(capture.contains("Could not construct LLDP packet from byte array: Last TLV is not End of LLDPDU"));
    deliver(from(lldpFrame("sw1", "p1", 0, hex("0204 07 737731")), 3));
    EXPECT_TRUE(capture.contains("Could not construct LLDP packet from byte array: Trying to add already added LldpTlv of type 1"));
    // The same sender again: its line waits for the minute's count.
    deliver(from(noEnd, 2));
    EXPECT_EQ(capture.count("Last TLV is not End of LLDPDU"), 1);
    // An ELIN of three digits is dropped with its TLV; the rest of the LLDPDU stands.
    deliver(lldpFrame("sw1", "p1", 120, hex("fe07 0012bb 01 0033 03 fe08 0012bb 03 03 393131")));
    EXPECT_EQ(receiver.peer(QStringLiteral("sw1"), QStringLiteral("p1"))->elinLocation(), nullptr);
    EXPECT_EQ(events.size(), 2);
    EXPECT_EQ(receiver.peerCount(), 1);
}

TEST_F(LldpReceiverTest, TheThousandAndFirstPeerIsRefusedWhileKnownOnesAreRefreshed)
{
    for (int i = 0; i < LldpReceiver::maxPeers; ++i)
        receiver.packetReceived(lldpFrame("sw" + QByteArray::number(i), "p", 120), hex("020000000a0b"));
    EXPECT_EQ(receiver.peerCount(), 1000);
    OutputCapture capture;
    deliver(lldpFrame("sw-new", "p", 120));
    EXPECT_TRUE(capture.contains("LLDP: too many neighbors (>1000) on a single interface, neighbor <lo>/sw-new/p ignored. Suspecting DOS attack."));
    EXPECT_EQ(dropped, 1);
    deliver(lldpFrame("sw7", "p", 120, hex("0a03 737731")));
    EXPECT_EQ(events.last(), (Event{"modified", "sw7", "p"}));
    deliver(lldpFrame("sw8", "p", 0));
    EXPECT_EQ(events.last(), (Event{"departed", "sw8", "p", false}));
    deliver(lldpFrame("sw-new", "p", 120));
    EXPECT_EQ(events.last(), (Event{"arrived", "sw-new", "p"}));
    EXPECT_EQ(dropped, 1);

    events.clear();
    receiver.stop();
    EXPECT_EQ(receiver.peerCount(), 0);
    ASSERT_EQ(events.size(), 1000);
    EXPECT_EQ(events.first(), (Event{"departed", "sw-new", "p", false}));
    EXPECT_EQ(events[1], (Event{"departed", "sw0", "p", false}));
    // Detached: frames no longer reach it.
    driver.deliver(record(lldpFrame("sw1", "p", 120)));
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(receiver.peerCount(), 0);
}

} // namespace
