/*
 * Checks that frames travel unchanged between two network namespaces joined by a veth pair, in
 * both directions. Each end has an LLDP socket filtered by group and ethertype and an ODP socket
 * filtered by group and SNAP. The receiver must get exactly the matching frames, and the sender
 * none of its own. The test is skipped without root or working namespaces.
 */
#include "DriverTestSupport.h"
#include "l2/EthernetSocket.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kiv;
using kivtest::Netns;
using kivtest::waitUntil;

namespace {

const char lldpGroup[] = "\x01\x80\xC2\x00\x00\x0E";
const char odpGroup[] = "\x03\x00\x00\x00\x00\x01";

// For a length (at most 1522) it inserts the LLC/SNAP header that the ODP filter matches (OUI
// 0a0b0c, protocol 2000), then pads with fill up to size, so size must cover the header.
QByteArray frame(const char* dst, const QByteArray& src, uint16_t typeOrLength, int size, char fill)
{
    QByteArray f(dst, 6);
    f += src;
    f.append(char(typeOrLength >> 8));
    f.append(char(typeOrLength & 0xff));
    if (typeOrLength <= 1522)
        f += QByteArray::fromHex("aaaa03 0a0b0c 2000");
    f.append(QByteArray(size - f.size(), fill));
    return f;
}

// One end: an LLDP socket (group and ethertype) and an ODP socket (group and SNAP).
struct End {
    std::unique_ptr<EthernetSocket> lldp;
    std::unique_ptr<EthernetSocket> odp;
    QByteArray mac;
    QList<QByteArray> lldpFrames;
    QList<QByteArray> odpFrames;

    bool open(const Netns& ns, const QString& name)
    {
        Netns::Enter in(ns);
        if (!in.ok())
            return false;
        const QNetworkInterface interface = QNetworkInterface::interfaceFromName(name);
        mac = QByteArray::fromHex(interface.hardwareAddress().remove(QLatin1Char(':')).toLatin1());
        lldp = std::make_unique<EthernetSocket>(3, nullptr);
        odp = std::make_unique<EthernetSocket>(4, nullptr);
        // Frames are copied with QByteArray(const char*, int), so the list owns its own data.
        QObject::connect(lldp.get(), &LowLevelSocket::packetReceived, [this](const QByteArray& f, const QByteArray&) { lldpFrames.append(QByteArray(f.constData(), f.size())); });
        QObject::connect(odp.get(), &LowLevelSocket::packetReceived, [this](const QByteArray& f, const QByteArray&) { odpFrames.append(QByteArray(f.constData(), f.size())); });
        return lldp->open(interface, lldpGroup, 6) && lldp->addEthertypeFilter(0x88cc) && odp->open(interface, odpGroup, 6)
               && odp->addSnapFilter(0x2000, 0x0a0b0c);
    }
};

TEST(EthernetSocketNetnsTest, EachEndGetsTheOtherEndsFramesWholeAndNeverItsOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    Netns a;
    Netns b;
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    // The peer end goes straight into b, and distinct MAC addresses keep each end's source address
    // apart from the other's.
    ASSERT_TRUE(a.ip({"link", "add", "kla", "type", "veth", "peer", "name", "klb", "netns", b.name()}));
    ASSERT_TRUE(a.ip({"link", "set", "kla", "address", "02:00:00:00:01:0a"}));
    ASSERT_TRUE(b.ip({"link", "set", "klb", "address", "02:00:00:00:01:0b"}));
    ASSERT_TRUE(a.ip({"link", "set", "kla", "up"}));
    ASSERT_TRUE(b.ip({"link", "set", "klb", "up"}));

    End endA;
    End endB;
    ASSERT_TRUE(endA.open(a, QStringLiteral("kla")));
    ASSERT_TRUE(endB.open(b, QStringLiteral("klb")));

    const struct {
        End& from;
        End& to;
    } directions[] = {{endA, endB}, {endB, endA}};
    for (const auto& d : directions) {
        const QByteArray fullLldp = frame(lldpGroup, d.from.mac, 0x88cc, 1514, 'L');
        const QByteArray smallLldp = frame(lldpGroup, d.from.mac, 0x88cc, 60, 'l');
        const QByteArray fullOdp = frame(odpGroup, d.from.mac, 1500, 1514, 'O');
        // Bytes 17 to 19 hold the OUI (14 header bytes plus 3 LLC); changing its last byte to 0d
        // makes the ODP filter drop this frame.
        const QByteArray otherSnap = frame(odpGroup, d.from.mac, 1500, 64, 'x').replace(17, 3, "\x0a\x0b\x0d");
        for (const QByteArray& f : {fullLldp, smallLldp})
            ASSERT_TRUE(d.from.lldp->SendPacket(f));
        for (const QByteArray& f : {otherSnap, fullOdp})
            ASSERT_TRUE(d.from.odp->SendPacket(f));
        // First wait for the expected frames, then 200 ms more, so an unwanted extra frame would
        // arrive in time to fail the exact comparisons.
        ASSERT_TRUE(waitUntil([&] { return d.to.lldpFrames.size() >= 2 && d.to.odpFrames.size() >= 1; }, 3000));
        waitUntil([] { return false; }, 200);
        EXPECT_EQ(d.to.lldpFrames, (QList<QByteArray>{fullLldp, smallLldp}));
        EXPECT_EQ(d.to.odpFrames, QList<QByteArray>{fullOdp});
        // The sending end's sockets must not see their own frames.
        EXPECT_TRUE(d.from.lldpFrames.isEmpty());
        EXPECT_TRUE(d.from.odpFrames.isEmpty());
        // Cleared so the reverse direction counts only its own frames.
        d.to.lldpFrames.clear();
        d.to.odpFrames.clear();
    }
    endA.lldp->close();
    endA.odp->close();
    endB.lldp->close();
    endB.odp->close();
    // Frames still being written keep the device open a moment after close.
    waitUntil([] { return false; }, 300);
}

} // namespace
