/*
 * Exercises the packet driver socket on a veth pair that joins two network namespaces, and needs
 * root. SetUp builds the namespaces and addresses. FrameSocket opens on kva inside namespace a and
 * collects what it reads, while peerSocket sends hand-built raw frames from kvb. Each test opens,
 * adds filters, starts reading, then sends, and checks the exact frames, statistics counters and
 * log lines. The tests cover ethertype and SNAP filters, ring truncation, ring refusal, a link
 * going down, transmit seen by tshark on the peer, and per-connection flow filters through
 * KivdriverInterface for IPv4 and IPv6.
 */
#include "DriverTestSupport.h"
#include "OutputCapture.h"
#include "driver/KivDriverSocket.h"
#include "driver/KivdriverInterface.h"

#include <QProcess>
#include <QStandardPaths>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kivtest::Netns;
using kivtest::waitUntil;

namespace {

// Driver socket that keeps a copy of every frame handed to recordReceived, in arrival order, so
// tests can compare exact bytes and count frames.
class FrameSocket : public kiv::KivDriverSocket {
public:
    FrameSocket()
        : KivDriverSocket(1514)
    {
    }
    QList<QByteArray> frames;
    // Reads the handle's counters. A nonzero return from the driver is reported as a test failure,
    // and the default-constructed stats are returned.
    kiv::PacketDeviceStatistics statistics()
    {
        kiv::PacketDeviceStatistics stats;
        EXPECT_EQ(getHandle()->statistics(stats), 0);
        return stats;
    }

protected:
    void recordReceived(const packet_t&, const char* data, size_t length) override
    {
        frames.append(QByteArray(data, static_cast<int>(length)));
    }
};

// An owned file descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1)
        : fd(f)
    {
    }
    // The moved-from object gets -1, so only one owner ever closes the descriptor.
    Fd(Fd&& o) noexcept
        : fd(o.fd)
    {
        o.fd = -1;
    }
    Fd& operator=(Fd&& o) noexcept
    {
        // Swapping hands the old descriptor to o, whose destructor closes it, rather than leaking
        // it.
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Builds destination MAC, source MAC, a big-endian type-or-length field, then the body, with no
// padding or checksum.
QByteArray ethernetFrame(const char* dst, const char* src, uint16_t typeOrLength, const QByteArray& body)
{
    QByteArray f(dst, 6);
    f.append(src, 6);
    f.append(static_cast<char>(typeOrLength >> 8));
    f.append(static_cast<char>(typeOrLength & 0xFF));
    f.append(body);
    return f;
}

// Three fixed header bytes, then the OUI's low 3 bytes and the PID, both big-endian, then 's'
// padding so the body is exactly size bytes. For size 46 that is 8 header bytes and 38 of padding,
// so size must be at least 8.
QByteArray snapBody(uint32_t oui, uint16_t pid, int size)
{
    QByteArray b("\xAA\xAA\x03", 3);
    b.append(static_cast<char>(oui >> 16));
    b.append(static_cast<char>(oui >> 8));
    b.append(static_cast<char>(oui));
    b.append(static_cast<char>(pid >> 8));
    b.append(static_cast<char>(pid));
    b.append(QByteArray(size - 8, 's'));
    return b;
}

const char lldpMulticast[] = "\x01\x80\xC2\x00\x00\x0E";
// Matches the address SetUp gives kvb, so frames from peerSocket carry the peer's real source
// address.
const char peerMac[] = "\x02\x00\x00\x00\x00\x0B";

// Two namespaces joined by a veth pair: "kva" (10.77.0.1, fd77::1) and "kvb" (.2, ::2).
class PacketDriverNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests skip rather than fail without root or namespace support, and the ip commands only
        // run once both namespaces exist.
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        a = std::make_unique<Netns>();
        b = std::make_unique<Netns>();
        if (!a->ok() || !b->ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        // The veth is created from a with its peer end placed straight into b. Addresses and
        // link-up are then applied inside each namespace.
        ASSERT_TRUE(a->ip({"link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", b->name()}));
        ASSERT_TRUE(b->ip({"link", "set", "kvb", "address", "02:00:00:00:00:0b"}));
        ASSERT_TRUE(a->ip({"addr", "add", "10.77.0.1/24", "dev", "kva"}));
        ASSERT_TRUE(b->ip({"addr", "add", "10.77.0.2/24", "dev", "kvb"}));
        // nodad makes the IPv6 addresses usable at once, so flow tests can connect without waiting
        // for duplicate address detection.
        ASSERT_TRUE(a->ip({"addr", "add", "fd77::1/64", "dev", "kva", "nodad"}));
        ASSERT_TRUE(b->ip({"addr", "add", "fd77::2/64", "dev", "kvb", "nodad"}));
        ASSERT_TRUE(a->ip({"link", "set", "kva", "up"}));
        ASSERT_TRUE(b->ip({"link", "set", "kvb", "up"}));
    }

    // A raw socket on "kvb" from which the test sends frames of its own.
    Fd peerSocket()
    {
        // kvb exists only in b's namespace, so both the interface index lookup and the bind happen
        // while inside it.
        Netns::Enter in(*b);
        EXPECT_TRUE(in.ok());
        Fd s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = static_cast<int>(if_nametoindex("kvb"));
        EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0) << std::strerror(errno);
        return s;
    }

    std::unique_ptr<Netns> a;
    std::unique_ptr<Netns> b;
};

TEST_F(PacketDriverNetnsTest, FrameFiltersSelectEthertypeAndSnapFrames)
{
    FrameSocket socket;
    {
        // kva exists only in namespace a, so open runs inside an Enter scope. Filters and reading
        // then act on the already open socket outside it.
        Netns::Enter in(*a);
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(socket.open(QStringLiteral("kva"), 2, 0));
    }
    ASSERT_TRUE(socket.addEthertypeFilter(0x88CC));
    // Arguments are PID then OUI, the reverse of snapBody's order.
    ASSERT_TRUE(socket.addSnapFilter(0x2000, 0x00000C));
    ASSERT_TRUE(socket.addMulticastAddress(reinterpret_cast<const uint8_t*>(lldpMulticast), 6));
    ASSERT_TRUE(socket.startReading());

    const QByteArray lldp = ethernetFrame(lldpMulticast, peerMac, 0x88CC, QByteArray(50, 'l'));
    // Using the body length 46 in place of an ethertype makes this a length-field frame, which
    // only the SNAP filter can select.
    const QByteArray snap = ethernetFrame(lldpMulticast, peerMac, 46, snapBody(0x00000C, 0x2000, 46));
    // Each noise frame misses by one field: the ethertype, then the PID (0x2001), then the OUI
    // (0x00000D). A filter that checked too little would let one through.
    const QList<QByteArray> noise = {
        ethernetFrame(lldpMulticast, peerMac, 0x88B5, QByteArray(50, 'n')),
        ethernetFrame(lldpMulticast, peerMac, 46, snapBody(0x00000C, 0x2001, 46)),
        ethernetFrame(lldpMulticast, peerMac, 46, snapBody(0x00000D, 0x2000, 46)),
    };
    Fd peer = peerSocket();
    for (const QByteArray& f : {noise[0], lldp, noise[1], noise[2], snap})
        ASSERT_EQ(::send(peer.fd, f.constData(), static_cast<size_t>(f.size()), 0), f.size()) << std::strerror(errno);

    ASSERT_TRUE(waitUntil([&] { return socket.frames.size() >= 2; }, 2000));
    // A fixed 200 ms wait with a predicate that never holds, giving any frame that should have
    // been filtered time to show up before the exact count below.
    waitUntil([] { return false; }, 200);
    ASSERT_EQ(socket.frames.size(), 2);
    EXPECT_EQ(socket.frames[0], lldp);
    EXPECT_EQ(socket.frames[1], snap);
}

// A ring of 4 KiB blocks cannot hold a jumbo frame: the kernel cuts it, and a frame socket drops
// it, counted, with one line; the frames around it come as they are.
TEST_F(PacketDriverNetnsTest, FrameLargerThanTheRingsBlockIsCountedAndDropped)
{
    ASSERT_TRUE(a->ip({"link", "set", "kva", "mtu", "9000"}));
    ASSERT_TRUE(b->ip({"link", "set", "kvb", "mtu", "9000"}));
    kivtest::OutputCapture log;
    FrameSocket socket;
    // The four frames take a block each and are all sent before the socket is read. Spare
    // blocks: on a loaded host the block timer may hand over a block just before a frame that
    // fills a whole block arrives, and the kernel then closes the fresh block empty.
    socket.setRingGeometry({4096, 12});
    {
        Netns::Enter in(*a);
        ASSERT_TRUE(socket.open(QStringLiteral("kva"), 2, 0));
    }
    ASSERT_TRUE(socket.addEthertypeFilter(0x88CC));
    ASSERT_TRUE(socket.addMulticastAddress(reinterpret_cast<const uint8_t*>(lldpMulticast), 6));
    ASSERT_TRUE(socket.startReading());
    const QByteArray small = ethernetFrame(lldpMulticast, peerMac, 0x88CC, QByteArray(100, 's'));
    const QByteArray jumbo = ethernetFrame(lldpMulticast, peerMac, 0x88CC, QByteArray(6000, 'j'));
    Fd peer = peerSocket();
    for (const QByteArray& f : {small, jumbo, jumbo, small})
        ASSERT_EQ(::send(peer.fd, f.constData(), static_cast<size_t>(f.size()), 0), f.size()) << std::strerror(errno);
    ASSERT_TRUE(waitUntil([&] { return socket.frames.size() >= 2; }, 2000));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(socket.frames, (QList<QByteArray>{small, small}));
    // Both jumbo frames, 6000-byte bodies plus a 14-byte header, exceed a 4096-byte block, so each
    // is truncated by the kernel and counted. The small frames on either side still arrive
    // unchanged.
    EXPECT_EQ(socket.statistics().truncated, 2u);
    // 6014 is the jumbo frame's full length, and the line appears once although two frames were
    // dropped.
    EXPECT_EQ(log.count("a frame of 6014 bytes came with"), 1) << log.text();
}

// Where the kernel refuses the ring (here a block that is not whole pages), the frames come from
// the socket itself, after one warning for the process.
TEST_F(PacketDriverNetnsTest, RingTheKernelRefusesFallsBackToTheSocketWithOneWarning)
{
    kivtest::OutputCapture log;
    FrameSocket first;
    FrameSocket second;
    // Both sockets ask for 5000-byte blocks, so both fall back to reading the socket directly. The
    // fallback warning must still be logged only once.
    for (FrameSocket* socket : {&first, &second}) {
        socket->setRingGeometry({5000, 4});
        Netns::Enter in(*a);
        ASSERT_TRUE(socket->open(QStringLiteral("kva"), 2, 0));
        ASSERT_TRUE(socket->addEthertypeFilter(0x88CC));
        ASSERT_TRUE(socket->startReading());
    }
    const QByteArray lldp = ethernetFrame(lldpMulticast, peerMac, 0x88CC, QByteArray(50, 'l'));
    const QByteArray noise = ethernetFrame(lldpMulticast, peerMac, 0x88B5, QByteArray(50, 'n'));
    Fd peer = peerSocket();
    for (const QByteArray& f : {noise, lldp, lldp})
        ASSERT_EQ(::send(peer.fd, f.constData(), static_cast<size_t>(f.size()), 0), f.size()) << std::strerror(errno);
    // The noise frame sent first checks that the ethertype filter still works without a ring.
    ASSERT_TRUE(waitUntil([&] { return first.frames.size() >= 2 && second.frames.size() >= 2; }, 2000));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(first.frames, (QList<QByteArray>{lldp, lldp}));
    EXPECT_EQ(second.frames, (QList<QByteArray>{lldp, lldp}));
    EXPECT_EQ(log.count("no capture ring on kva"), 1) << log.text();
}

// The interface goes down in the middle of a burst and comes back: counted, one line, and the
// socket reads on.
TEST_F(PacketDriverNetnsTest, InterfaceDownMidBurstIsCountedAndReadingGoesOn)
{
    kivtest::OutputCapture log;
    FrameSocket socket;
    {
        Netns::Enter in(*a);
        ASSERT_TRUE(socket.open(QStringLiteral("kva"), 2, 0));
    }
    ASSERT_TRUE(socket.addEthertypeFilter(0x88CC));
    ASSERT_TRUE(socket.startReading());
    Fd peer = peerSocket();
    const QByteArray lldp = ethernetFrame(lldpMulticast, peerMac, 0x88CC, QByteArray(50, 'l'));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 200; ++i)
            ::send(peer.fd, lldp.constData(), static_cast<size_t>(lldp.size()), MSG_DONTWAIT);
        ASSERT_TRUE(a->ip({"link", "set", "kva", "down"}));
        waitUntil([] { return false; }, 100);
        ASSERT_TRUE(a->ip({"link", "set", "kva", "up"}));
        // Each round must raise the interruption count by at least one, so the second round proves
        // reading resumed after the first outage.
        ASSERT_TRUE(waitUntil([&] { return socket.statistics().interruptions > static_cast<uint64_t>(round); }, 3000));
    }
    const int before = socket.frames.size();
    EXPECT_GT(before, 0);
    // Back up: frames arrive again once the link carries them.
    ASSERT_TRUE(waitUntil(
        [&] {
            ::send(peer.fd, lldp.constData(), static_cast<size_t>(lldp.size()), MSG_DONTWAIT);
            // Sends one frame per poll, because the link may take a moment after coming up before
            // it carries frames again.
            return socket.frames.size() > before;
        },
        5000));
    // Two outages still produce only one log line.
    EXPECT_EQ(log.count("Packet driver on kva: "), 1) << log.text();
}

TEST_F(PacketDriverNetnsTest, FrameSentThroughTheLayerIsSeenByTsharkOnThePeer)
{
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";

    QProcess capture;
    // tshark runs in b's namespace and exits after one matching frame (-c 1), so its exit is the
    // signal that the frame was seen. Its fields are printed tab-separated.
    capture.start(QStringLiteral("ip"), {"netns", "exec", b->name(), tshark, "-i", "kvb", "-f", "ether proto 0x88cc",
                                         "-c", "1", "-l", "-n", "-T", "fields", "-e", "eth.src", "-e", "eth.type"});
    ASSERT_TRUE(capture.waitForStarted(5000));
    QByteArray err;
    ASSERT_TRUE(waitUntil(
        [&] {
            err += capture.readAllStandardError();
            // Stops early if tshark exits before capturing, so the failure shows its stderr
            // instead of waiting the full 30 s.
            return err.contains("Capturing on") || capture.state() == QProcess::NotRunning;
        },
        30000))
        << err.constData();
    ASSERT_TRUE(err.contains("Capturing on")) << err.constData();

    // This socket only transmits; it is opened but never started for reading.
    FrameSocket socket;
    {
        Netns::Enter in(*a);
        ASSERT_TRUE(socket.open(QStringLiteral("kva"), 2, 0));
    }
    const QByteArray frame = ethernetFrame(lldpMulticast, "\x02\x00\x00\x00\x00\x0A", 0x88CC, QByteArray(50, 't'));
    // tshark may say it captures a moment before its filter stands: send until it saw one.
    bool finished = false;
    // At most 40 attempts of up to 2 s flushing plus 250 ms watching. pendingWrites reaching 0
    // means the queued frame has been handed off before tshark is checked.
    for (int i = 0; i < 40 && !finished; ++i) {
        ASSERT_EQ(socket.sendPacket(frame), 1);
        ASSERT_TRUE(waitUntil([&] { return socket.pendingWrites() == 0; }, 2000));
        finished = waitUntil([&] { return capture.state() == QProcess::NotRunning; }, 250);
    }
    if (!finished) {
        capture.kill();
        capture.waitForFinished(2000);
    }
    ASSERT_TRUE(finished) << "tshark saw nothing";
    const QString out = QString::fromLocal8Bit(capture.readAllStandardOutput());
    // The source address set at the start of the test appears in lower case, followed by the
    // ethertype.
    EXPECT_THAT(out.toStdString(), ::testing::HasSubstr("02:00:00:00:00:0a\t0x88cc"));
}

// client lives in a and server is the accepted end in b. local and remote are the client's own
// address and the server's.
struct Connection {
    Fd client;
    Fd server;
    sockaddr_storage local{};
    sockaddr_storage remote{};
};

class FlowCaptureTest : public PacketDriverNetnsTest, public ::testing::WithParamInterface<int> {
protected:
    // A listener in "kvb" and connections to it from "kva".
    void listen()
    {
        Netns::Enter in(*b);
        ASSERT_TRUE(in.ok());
        // The parameter is the address family, so the same code builds the IPv4 or the IPv6
        // listener.
        listener = Fd(::socket(GetParam(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Port 0 lets the kernel choose. getsockname then stores the chosen port in serverAddr for
        // connect.
        sockaddr_storage addr = address(GetParam() == AF_INET ? "10.77.0.2" : "fd77::2", 0);
        ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener.fd, 4), 0);
        socklen_t len = sizeof serverAddr;
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&serverAddr), &len);
    }

    Connection connect()
    {
        Connection c;
        Netns::Enter in(*a);
        c.client = Fd(::socket(GetParam(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(c.client.fd, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr), 0)
            << std::strerror(errno);
        // The listener was created in b, so accept works here although this code runs inside a's
        // namespace.
        c.server = Fd(::accept(listener.fd, nullptr, nullptr));
        socklen_t len = sizeof c.local;
        ::getsockname(c.client.fd, reinterpret_cast<sockaddr*>(&c.local), &len);
        c.remote = serverAddr;
        return c;
    }

    static sockaddr_storage address(const char* text, uint16_t port)
    {
        sockaddr_storage ss{};
        // A colon in the text is the only test for IPv6 versus IPv4.
        if (std::strchr(text, ':')) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            ::inet_pton(AF_INET6, text, &in6->sin6_addr);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            ::inet_pton(AF_INET, text, &in->sin_addr);
        }
        return ss;
    }

    // The client sends bytes and the server answers 100. Both sides read everything, so all
    // segments of the exchange have crossed the link before the function returns.
    static void exchange(Connection& c, int bytes)
    {
        QByteArray data(bytes, 'd');
        ASSERT_EQ(::send(c.client.fd, data.constData(), static_cast<size_t>(bytes), 0), bytes);
        ASSERT_EQ(::send(c.server.fd, data.constData(), 100, 0), 100);
        char buffer[65536];
        int got = 0;
        // The server's reads may return the data in pieces, so they loop until the full count has
        // arrived.
        while (got < bytes) {
            ssize_t n = ::recv(c.server.fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            got += static_cast<int>(n);
        }
        ASSERT_EQ(::recv(c.client.fd, buffer, 100, MSG_WAITALL), 100);
    }

    Fd listener;
    sockaddr_storage serverAddr{};
};

// The ports and addresses of a captured IP packet, as "src>dst" text.
std::string endpoints(const QByteArray& packet)
{
    const auto* p = reinterpret_cast<const uint8_t*>(packet.constData());
    char src[INET6_ADDRSTRLEN] = {};
    char dst[INET6_ADDRSTRLEN] = {};
    int transport;
    if (packet.size() >= 20 && (p[0] >> 4) == 4) {
        ::inet_ntop(AF_INET, p + 12, src, sizeof src);
        ::inet_ntop(AF_INET, p + 16, dst, sizeof dst);
        // IPv4 header length is the low nibble times 4, for example 5 gives 20. IPv6 uses its
        // fixed 40-byte header, and ports are read as the first four bytes after it.
        transport = (p[0] & 0xF) * 4;
    } else if (packet.size() >= 40 && (p[0] >> 4) == 6) {
        ::inet_ntop(AF_INET6, p + 8, src, sizeof src);
        ::inet_ntop(AF_INET6, p + 24, dst, sizeof dst);
        transport = 40;
    } else {
        return "not IP";
    }
    if (packet.size() < transport + 4)
        return "short";
    return std::string(src) + ":" + std::to_string(p[transport] << 8 | p[transport + 1]) + ">" + dst + ":"
        + std::to_string(p[transport + 2] << 8 | p[transport + 3]);
}

std::string endpoint(const sockaddr_storage& ss)
{
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port;
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    // Produces the same "address:port" text as endpoints, so the two can be compared directly.
    return std::string(text) + ":" + std::to_string(port);
}

TEST_P(FlowCaptureTest, FlowFilterDeliversOnlyItsConnection)
{
    listen();
    Connection watched = connect();
    Connection other = connect();

    // The interface is constructed with 1 and 2. The later refusal of a third filter relies on
    // that 2.
    kiv::KivdriverInterface capture(1, 2);
    QList<QPair<packet_t, QByteArray>> packets;
    QObject::connect(&capture, &kiv::KivdriverInterface::newPacketReceived, &capture,
                     [&](packet_t header, QByteArray content) { packets.append({header, content}); });
    kiv::KivDriverSocket* socket;
    {
        Netns::Enter in(*a);
        socket = capture.getOrOpenSocket(QStringLiteral("kva"));
    }
    ASSERT_NE(socket, nullptr);
    const QByteArray filter = kiv::buildDriverFlowFilterRecord(7, watched.local, watched.remote);
    ASSERT_EQ(kiv::addDriverFlowFilter(socket->getHandle(), filter), 1);

    // Traffic on the other connection before and after the watched one checks that the flow filter
    // excludes it.
    exchange(other, 3000);
    exchange(watched, 3000);
    exchange(other, 3000);
    const std::string out = endpoint(watched.local) + ">" + endpoint(watched.remote);
    const std::string back = endpoint(watched.remote) + ">" + endpoint(watched.local);
    auto seen = [&](const std::string& direction) {
        for (const auto& p : packets) {
            if (endpoints(p.second) == direction)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return seen(out) && seen(back); }, 2000)) << packets.size();
    waitUntil([] { return false; }, 200);
    for (const auto& p : packets) {
        const std::string e = endpoints(p.second);
        EXPECT_TRUE(e == out || e == back) << e;
        EXPECT_EQ(p.first.filterId(), 7u);
        // Each record's length is 16 more than the captured content. The timestamp must be a
        // wall-clock seconds value after 1600000000.
        EXPECT_EQ(p.first.length(), p.second.size() + 16);
        EXPECT_GT(p.first.seconds(), 1600000000u);
    }
    // The kernel's filter already chose: every packet it let through became a record.
    kiv::PacketDeviceStatistics stats;
    ASSERT_EQ(socket->getHandle()->statistics(stats), 0);
    // The driver's packet count equals the records delivered, and nothing was dropped.
    EXPECT_EQ(stats.packets, static_cast<uint64_t>(packets.size()));
    EXPECT_EQ(stats.drops, 0u);

    // Refusals of the driver, then the filter goes and its packets with it.
    EXPECT_EQ(kiv::addDriverFlowFilter(socket->getHandle(), filter), -2);
    EXPECT_EQ(kiv::addDriverFlowFilter(socket->getHandle(), filter.left(264)), -2);
    EXPECT_EQ(kiv::removeDriverFlowFilter(socket->getHandle(), kiv::buildDriverFlowFilterRecord(8, watched.local,
                                                                                                watched.remote)),
              -3);
    EXPECT_EQ(kiv::addDriverFlowFilter(socket->getHandle(),
                                       kiv::buildDriverFlowFilterRecord(8, other.local, other.remote)),
              1);
    EXPECT_EQ(kiv::addDriverFlowFilter(socket->getHandle(),
                                       kiv::buildDriverFlowFilterRecord(9, other.remote, other.local)),
              -2); // the open argument allows two filters
    // After this only filter 8, on the other connection, remains, so every packet captured next
    // must carry id 8.
    EXPECT_EQ(kiv::removeDriverFlowFilter(socket->getHandle(), filter), 1);
    packets.clear();
    exchange(watched, 2000);
    exchange(other, 2000);
    ASSERT_TRUE(waitUntil([&] { return !packets.isEmpty(); }, 2000));
    waitUntil([] { return false; }, 200);
    for (const auto& p : packets)
        EXPECT_EQ(p.first.filterId(), 8u);
}

// Runs every FlowCaptureTest once for IPv4 and once for IPv6, named by family.
INSTANTIATE_TEST_SUITE_P(Families, FlowCaptureTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
                         });

} // namespace
