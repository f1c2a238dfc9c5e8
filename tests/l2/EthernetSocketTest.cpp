#include "DriverTestSupport.h"
#include "OutputCapture.h"
#include "l2/EthernetSocket.h"


#include <gtest/gtest.h>

using namespace kiv;
using kivtest::FakeDriver;
using kivtest::OutputCapture;
using kivtest::waitUntil;

namespace {

// One driver record: the 16-byte header (length in its last two bytes), then the frame.
QByteArray record(const QByteArray& frame)
{
    QByteArray r(16, '\0');
    const int length = frame.size() + 16;
    r[14] = char(length & 0xff);
    r[15] = char(length >> 8);
    return r + frame;
}

QByteArray frameFrom(const QByteArray& source, int size)
{
    QByteArray f = QByteArray::fromHex("0180c200000e") + source + QByteArray::fromHex("88cc");
    f.append(QByteArray(size - f.size(), '\x5a'));
    return f;
}

class EthernetSocketTest : public ::testing::Test {
protected:
    FakeDriver driver;
    // The loopback interface: its own address is all zeros.
    QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    const QByteArray own = QByteArray(6, '\0');
    const QByteArray other = QByteArray::fromHex("001b2c3d4e5f");
};

TEST_F(EthernetSocketTest, FactoryCreatesClosedSocketsOfTheKindAsked)
{
    QObject parent;
    LowLevelSocket* s = SocketFactory::instance().create(4, &parent);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, 4);
    EXPECT_EQ(s->parent(), &parent);
    OutputCapture capture;
    EXPECT_FALSE(s->SendPacket(QByteArray(60, 'x')));
    // A trace of every open and send: debug only, never among the lines a daemon writes by default.
    EXPECT_FALSE(capture.contains("EthernetSocket::SendPacket return false"));
    auto* eth = qobject_cast<EthernetSocket*>(s);
    ASSERT_NE(eth, nullptr);
    EXPECT_FALSE(eth->addSnapFilter(0x2000, 0x0a0b0c));
    // A trace of every open and send: debug only, never among the lines a daemon writes by default.
    EXPECT_FALSE(capture.contains("EthernetSocket::addSnapFilter called"));
    EXPECT_FALSE(eth->addEthertypeFilter(0x88cc));
    EXPECT_TRUE(driver.controls.isEmpty());
}

TEST_F(EthernetSocketTest, OpensWithGroupAddressAndFiltersAndRefusesASecondOpen)
{
    EthernetSocket socket(3, nullptr);
    const char group[6] = {0x01, char(0x80), char(0xc2), 0x00, 0x00, 0x0e};
    OutputCapture capture;
    ASSERT_TRUE(socket.open(lo, group, 6));
    // A trace of every open and send: debug only, never among the lines a daemon writes by default.
    EXPECT_FALSE(capture.contains("EthernetSocket::open called"));
    EXPECT_TRUE(driver.controls.contains(0x122040));
    EXPECT_TRUE(socket.addEthertypeFilter(0x88cc));
    EXPECT_TRUE(socket.addSnapFilter(0x2000, 0x0a0b0c));
    EXPECT_EQ(driver.controls.mid(driver.controls.size() - 2), (QList<uint32_t>{0x12204C, 0x122048}));
    EXPECT_FALSE(socket.open(lo, group, 6));
    EXPECT_TRUE(capture.contains("Cannot open an EthernetSocket twice"));
    EXPECT_TRUE(socket.isOpen());
    socket.close();
    EXPECT_FALSE(socket.isOpen());

    EthernetSocket plain(4, nullptr);
    driver.controls.clear();
    ASSERT_TRUE(plain.open(lo, nullptr, 0));
    EXPECT_FALSE(driver.controls.contains(0x122040));
}

TEST_F(EthernetSocketTest, DeliversWholeFramesOfOthersOnly)
{
    EthernetSocket socket(3, nullptr);
    ASSERT_TRUE(socket.open(lo, nullptr, 0));
    QList<std::pair<QByteArray, QByteArray>> spy;
    QObject::connect(&socket, &LowLevelSocket::packetReceived,
                     [&](const QByteArray& msg, const QByteArray& from) {
                         // Views valid during the call: kept as copies.
                         spy.append({QByteArray(msg.constData(), msg.size()), QByteArray(from.constData(), from.size())});
                     });
    // A full-size frame arrives whole, header and all.
    driver.deliver(record(frameFrom(other, 14).left(13)) + record(frameFrom(own, 64)) + record(frameFrom(other, 14)));
    ASSERT_TRUE(waitUntil([&] { return spy.size() >= 1; }, 2000));
    driver.deliver(record(frameFrom(other, 1514)));
    ASSERT_TRUE(waitUntil([&] { return spy.size() >= 2; }, 2000));
    waitUntil([] { return false; }, 50);
    ASSERT_EQ(spy.size(), 2);
    EXPECT_EQ(spy[0].first.size(), 14);
    EXPECT_EQ(spy[0].second, other);
    EXPECT_EQ(spy[1].first, frameFrom(other, 1514));
}

TEST_F(EthernetSocketTest, SendsWhileOpenAndReportsAnInvalidHandle)
{
    EthernetSocket socket(4, nullptr);
    ASSERT_TRUE(socket.open(lo, nullptr, 0));
    int errors = 0;
    QObject::connect(&socket, &LowLevelSocket::error, [&] { ++errors; });
    OutputCapture capture;
    EXPECT_TRUE(socket.SendPacket(frameFrom(own, 64)));
    // A trace of every open and send: debug only, never among the lines a daemon writes by default.
    EXPECT_FALSE(capture.contains("EthernetSocket::SendPacket return true"));
    EXPECT_TRUE(waitUntil([&] { return driver.written == 1; }, 2000));
    // Let the write complete: a pending one would keep the device open past the fake driver.
    waitUntil([] { return false; }, 50);
    socket.close();
    EXPECT_FALSE(socket.SendPacket(frameFrom(own, 64)));
    EXPECT_EQ(errors, 0);
}

} // namespace
