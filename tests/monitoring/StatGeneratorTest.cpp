// The TCP flow capture: its filter table over a driver of the test's own (limits, ids, refusals,
// intervals), then the real capture in two namespaces under a bulk transfer, read and unread.
#include "StreamTransfer.h"
#include "TcpFigures.h"

#include "DriverTestSupport.h"
#include "LogCapture.h"

#include "monitoring/StatGenerator.h"
#include "monitoring/TCPFlowMonitoringSource.h"

#include "platform/PacketDriver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kiv;

namespace {

class OneAdapter : public WinIpHelper {
public:
    QList<IFConfData> getAdapters() override
    {
        IFConfData adapter;
        adapter.name = QStringLiteral("eth-test");
        QNetworkAddressEntry entry;
        entry.setIp(QHostAddress(QStringLiteral("10.0.0.1")));
        adapter.addresses.push_back(entry);
        return {adapter};
    }
    // A fixed poll interval of 1000 for the generator's adapter polling.
    int getPollInterval() override { return 1000; }
};

FiveTuple tuple(uint16_t localPort, const char* local = "10.0.0.1")
{
    return FiveTuple(tcpfig::socketAddress(local, localPort), tcpfig::socketAddress("10.0.0.2", 80),
                     KIV_IP_PROTOCOL_TCP);
}

class Generator : public ::testing::Test {
protected:
    // The tests read the controls this driver recorded and set refusals and drop counts on it.
    kivtest::FakeDriver driver;
    OneAdapter adapters;
};

TEST_F(Generator, FilterTableLimitsIdsAndRefusals)
{
    StatGenerator g(adapters);
    // The table holds 10 filters, the bound the loop below fills.
    ASSERT_EQ(g.maxFlows(), 10);
    LogCapture log;
    // An RTP acquisition type is refused before any adapter lookup.
    EXPECT_EQ(g.addfilter(tuple(1), KIV_FLOW_RTP_COOKED), StatGenerator::NotTcp);
    EXPECT_TRUE(log.contains("Cannot add a TCP filter on a non TCP acquisition type: 2"));
    EXPECT_EQ(g.addfilter(tuple(1, "10.9.9.9"), KIV_FLOW_TCP_RAW), StatGenerator::NoAdapter);
    EXPECT_TRUE(log.contains("Cannot add a filter: interface for local address 10.9.9.9 not found"));
    EXPECT_EQ(g.filterCount(), 0u);
    EXPECT_EQ(g.lastFilterId(), 1u) << "a refused installation consumes its id";

    for (uint16_t port = 1; port <= 10; ++port)
        ASSERT_EQ(g.addfilter(tuple(port), KIV_FLOW_TCP_RAW), StatGenerator::Success);
    // A snapshot after ten installations, so the check below counts only what the later steps
    // sent.
    const int controls = driver.controls.size();
    EXPECT_EQ(g.addfilter(tuple(11), KIV_FLOW_TCP_RAW), StatGenerator::TableFull);
    EXPECT_TRUE(log.contains("Cannot add a TCP filter: maximum number of filters reached"));
    EXPECT_EQ(g.lastFilterId(), 11u) << "a full table consumes no id";
    EXPECT_EQ(g.removeTcpFilter(tuple(3)), StatGenerator::Success);
    // Port 4 is still installed, so only the 5-tuple check refuses it.
    EXPECT_EQ(g.addfilter(tuple(4), KIV_FLOW_TCP_RAW), StatGenerator::AlreadyFiltered);
    EXPECT_TRUE(log.contains("Cannot add a filter: 5 tuple already filtered"));
    EXPECT_EQ(g.addfilter(tuple(3), KIV_FLOW_TCP_RAW), StatGenerator::Success);
    EXPECT_EQ(g.lastFilterId(), 12u) << "freed ids are not reused";
    // The two controls are the removal and re-addition of port 3. The refused additions never
    // reached the driver.
    EXPECT_EQ(driver.controls.size(), controls + 2) << "one removal and one addition reached the driver";

    log.take();
    EXPECT_EQ(g.removeTcpFilter(tuple(99)), StatGenerator::NoFilter);
    // take() returns the captured text and empties the capture, so only this removal's output is
    // compared.
    EXPECT_EQ(log.take(), "") << "an unknown flow's removal logs nothing";

    // A removal the driver refuses (its adapter went) still frees the slot and the 5-tuple.
    driver.refused.append(KIV_IOCTL_REMOVE_FLOW_FILTER);
    // The refused removal still drops the filter: the count falls from 10 to 9, and port 5 can be
    // added again.
    EXPECT_EQ(g.removeTcpFilter(tuple(5)), StatGenerator::DriverRefused);
    EXPECT_TRUE(log.contains("Cannot remove a filter: kernel refused to remove the filter from the NIC eth-test"));
    EXPECT_EQ(g.filterCount(), 9u);
    driver.refused.clear();
    EXPECT_EQ(g.addfilter(tuple(5), KIV_FLOW_TCP_RAW), StatGenerator::Success);

    // The refused addition leaves the count at 9, after port 6's removal, so a refused addition
    // holds no slot.
    driver.refused.append(KIV_IOCTL_ADD_FLOW_FILTER);
    EXPECT_EQ(g.removeTcpFilter(tuple(6)), StatGenerator::Success);
    EXPECT_EQ(g.addfilter(tuple(6), KIV_FLOW_TCP_RAW), StatGenerator::DriverRefused);
    EXPECT_TRUE(log.contains("Cannot add a filter: kernel refused to add the filter to the NIC eth-test"));
    EXPECT_EQ(g.filterCount(), 9u);
}

TEST_F(Generator, PacketsReachTheirEngineAndIntervalsFollowEachOther)
{
    StatGenerator g(adapters);
    SampleMap samples;
    // Without filters, a collection succeeds and returns no samples.
    EXPECT_EQ(g.getStatistics(samples), 0);
    EXPECT_TRUE(samples.empty());
    ASSERT_EQ(g.addfilter(tuple(40000), KIV_FLOW_TCP_RAW), 0);
    ASSERT_EQ(g.addfilter(tuple(40001), KIV_FLOW_TCP_RAW), 0);

    // A SYN of the first flow (id 1), and one with an id nobody has.
    uint8_t p[40] = {};
    // A 40-byte IPv4 and TCP header whose addresses and ports, set below, match tuple(40000).
    p[0] = 0x45, p[3] = 40, p[8] = 64, p[9] = 6, p[32] = 0x50, p[33] = 0x02;
    const uint32_t l = htonl(0x0A000001), r = htonl(0x0A000002);
    std::memcpy(p + 12, &l, 4);
    std::memcpy(p + 16, &r, 4);
    const uint16_t sp = htons(40000), dp = htons(80);
    std::memcpy(p + 20, &sp, 2);
    std::memcpy(p + 22, &dp, 2);
    const QByteArray syn(reinterpret_cast<const char*>(p), sizeof p);
    packet_t h;
    // The header's third word carries the filter id: 1 is the first flow, 77 is an id nobody has.
    h.words[2] = 1;
    h.setLength(9999); // replaced by the bytes' own length
    g.processPacketSlot(h, syn);
    h.words[2] = 77;
    g.processPacketSlot(h, syn);

    // The sleep makes the first interval at least 20 long, as checked below.
    QThread::msleep(20);
    ASSERT_EQ(g.getStatistics(samples), 0);
    ASSERT_EQ(samples.size(), 2u);
    const kiv_vm_statistics& first = *samples[tuple(40000)].at(0);
    EXPECT_EQ(first.stats_type, KIV_VM_STATS_TYPE_FLOW_TCP);
    EXPECT_EQ(first.u.flow_tcp.ip->pkt_count_out, 1u);
    // A filtered flow without packets still gets a sample, with zero counts.
    EXPECT_EQ(samples[tuple(40001)].at(0)->u.flow_tcp.ip->pkt_count_out, 0u);
    EXPECT_GE(first.interval_end - first.interval_start, 20u);
    EXPECT_FALSE(first.loss_of_confidence);
    const uint64_t end = first.interval_end;

    // The next interval starts where the last ended and counts afresh; drops flag the adapter.
    driver.statistics.drops = 3;
    LogCapture log;
    SampleMap next;
    ASSERT_EQ(g.getStatistics(next), 0);
    const kiv_vm_statistics& second = *next[tuple(40000)].at(0);
    // Consecutive intervals are contiguous, and counts restart at zero.
    EXPECT_EQ(second.interval_start, end);
    EXPECT_EQ(second.u.flow_tcp.ip->pkt_count_out, 0u);
    EXPECT_TRUE(second.loss_of_confidence);
    EXPECT_TRUE(next[tuple(40001)].at(0)->loss_of_confidence);
    EXPECT_TRUE(log.contains("the capture on eth-test dropped 3 packets"));
    ASSERT_EQ(g.getStatistics(next), 0);
    // The drop count has not changed since the last collection, so the sample is not flagged.
    // Drops are compared with the previous reading.
    EXPECT_FALSE(next[tuple(40000)].at(0)->loss_of_confidence) << "no new drops";
}

// ---- The real capture, two namespaces joined by a veth pair --------------------------------

using InNetns = kivtest::Netns::Enter;

bool ipCommand(const QStringList& args)
{
    // Succeeds only when the tool exits with status 0.
    return kivtest::runTool(QStringLiteral("ip"), args, nullptr) == 0;
}

struct Veth {
    // Unique names keep concurrent runs from colliding on namespaces.
    QString a = kivtest::uniqueName(QStringLiteral("kivga"));
    QString b = kivtest::uniqueName(QStringLiteral("kivgb"));
    bool ok = false;
    explicit Veth(bool oneSegmentPerPacket)
    {
        // The chain stops at the first failing command and leaves ok false. The destructor still
        // deletes both namespaces.
        ok = ipCommand({"netns", "add", a}) && ipCommand({"netns", "add", b})
             && ipCommand({"-n", a, "link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", b})
             && ipCommand({"-n", a, "addr", "add", "10.81.0.1/24", "dev", "kva"})
             && ipCommand({"-n", b, "addr", "add", "10.81.0.2/24", "dev", "kvb"})
             && ipCommand({"-n", a, "link", "set", "kva", "up"}) && ipCommand({"-n", b, "link", "set", "kvb", "up"});
        // One segment per packet only in the unread pass, giving more packets to overflow the
        // small ring.
        if (ok && oneSegmentPerPacket)
            ok = ipCommand({"-n", a, "link", "set", "kva", "gso_max_segs", "1"})
                 && ipCommand({"-n", b, "link", "set", "kvb", "gso_max_segs", "1"});
    }
    ~Veth()
    {
        // Deleting the namespaces also removes the veth pair created inside them.
        ipCommand({"netns", "del", a});
        ipCommand({"netns", "del", b});
    }
};

// One TCP connection from namespace a to b; send() pushes the bytes from a thread while the
// caller's loop runs (or not).
struct Transfer {
    int listener = -1, client = -1, accepted = -1;
    sockaddr_storage local{}, remote{};
    explicit Transfer(const Veth& veth)
    {
        {
            // The listener is created inside b and stays in b after the scope leaves it. Port 0
            // lets the kernel pick a free port.
            InNetns in(veth.b);
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_storage addr = tcpfig::socketAddress("10.81.0.2", 0);
            ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
            ::listen(listener, 1);
        }
        // getsockname learns the port the kernel picked, which connect() needs.
        socklen_t len = sizeof remote;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&remote), &len);
        // The client socket is bound in a and not connected yet, so its 5-tuple is known before
        // any packet.
        InNetns in(veth.a);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage addr = tcpfig::socketAddress("10.81.0.1", 0);
        ::bind(client, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
        // `local` holds the kernel-picked port, so the filter can be installed before the
        // connection opens.
        len = sizeof local;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    }
    ~Transfer()
    {
        // Only the sockets that were opened are closed; -1 marks one that never was.
        for (int fd : {listener, client, accepted})
            if (fd >= 0)
                ::close(fd);
    }
    bool connect()
    {
        // accept() follows connect() because the backlog of 1 holds the finished connection until
        // it is accepted.
        if (::connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof(sockaddr_in)) != 0)
            return false;
        accepted = ::accept(listener, nullptr, nullptr);
        return accepted >= 0;
    }
    // Sends `bytes` while `during` runs in this thread, until the transfer is done.
    void run(size_t bytes, const std::function<void()>& during)
    {
        // The receiver sets done once every byte has arrived, which ends the loop that calls
        // `during`.
        std::atomic<bool> done{false};
        std::thread receiver([&] {
            kivtest::receiveBytes(accepted, bytes);
            done = true;
        });
        // The sender runs in its own thread, so sending neither blocks the receiver nor the
        // caller's loop.
        std::thread sender([&] { kivtest::sendBytes(client, bytes); });
        while (!done)
            during();
        sender.join();
        receiver.join();
    }
};

class LiveCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Namespaces and raw capture need root, so other users skip rather than fail.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces and packet capture";
    }
};

// The capture keeps pace with a 64 MiB transfer when its loop runs, and reports and flags the
// drops when nobody reads it.
TEST_F(LiveCapture, DropsAreCountedAndFlagTheSamples)
{
    // Read pass first, then the unread pass, each on a fresh veth pair and generator.
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "read" : "left unread");
        // The unread pass limits the pair to one segment per packet.
        Veth veth(!read);
        if (!veth.ok)
            GTEST_SKIP() << "cannot create namespaces and a veth pair";
        Transfer transfer(veth);
        InNetns in(veth.a);
        ASSERT_TRUE(in.ok());
        StatGenerator g;
        // Left unread, a ring of the default size holds the whole transfer's headers: a small one
        // must overflow.
        if (!read)
            g.driver().setRingGeometry(RingGeometry{64u << 10, 4});
        const FiveTuple flow(transfer.local, transfer.remote, KIV_IP_PROTOCOL_TCP);
        // The filter is installed before connect(), so the connection's first packets are captured
        // too.
        ASSERT_EQ(g.addfilter(flow, KIV_FLOW_TCP_RAW), 0);
        ASSERT_TRUE(transfer.connect());
        uint64_t delivered = 0;
        // Counts every packet the driver delivers to the loop.
        QObject::connect(&g.driver(), &KivdriverInterface::newPacketReceived, [&delivered] { ++delivered; });
        auto log = std::make_unique<LogCapture>();
        // 64 MiB. The read pass serves events every few milliseconds; the unread pass only sleeps.
        transfer.run(64u << 20, [&] {
            if (read)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            else
                QThread::msleep(5);
        });
        // Until every packet the kernel took is delivered or counted as dropped.
        QElapsedTimer drain;
        drain.start();
        PacketDevice* device = g.driver().getSocket(QStringLiteral("kva"))->getHandle();
        PacketDeviceStatistics taken;
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            device->statistics(taken);
        } while (delivered + taken.drops < taken.packets && drain.elapsed() < 10000);
        SampleMap samples;
        ASSERT_EQ(g.getStatistics(samples), 0);
        const kiv_vm_statistics& s = *samples[flow].at(0);
        PacketDeviceStatistics stats;
        ASSERT_EQ(g.driver().getSocket(QStringLiteral("kva"))->getHandle()->statistics(stats), 0);
        // Checked before the capture is dropped, since the log is gone after reset().
        const bool logged = log->contains("the capture on kva dropped");
        log.reset();
        std::printf("[64 MiB %s] captured %llu packets, kernel drops %llu, data out %llu octets\n",
                    read ? "read" : "unread", (unsigned long long)stats.packets, (unsigned long long)stats.drops,
                    (unsigned long long)s.u.flow_tcp.tcp->data_octets_out);
        if (read) {
            EXPECT_EQ(stats.drops, 0u);
            EXPECT_FALSE(s.loss_of_confidence);
            // Every byte once, plus what was sent again.
            EXPECT_EQ(s.u.flow_tcp.tcp->data_octets_out - s.u.flow_tcp.tcp->octets_retrans, 64u << 20);
        } else {
            EXPECT_GT(stats.drops, 0u);
            EXPECT_TRUE(s.loss_of_confidence);
            EXPECT_TRUE(logged);
        }
    }
}

} // namespace
