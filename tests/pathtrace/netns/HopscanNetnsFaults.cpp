// What a running trace A -> R -> B meets besides its rounds: the router reporting a route change
// with a PathErr, RSVP turned off at A, the flow or the client going away; and the flows and
// daemons a trace cannot be made on.
#include "HopscanNetnsSupport.h"

#include "rsvp/RsvpMessage.h"
#include "rsvp/RsvpSenderReceiver.h"

#include "PcapReader.h"
#include "TestAddresses.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

using namespace hopscan_e2e;

namespace {

// The objects of a Path that the router forwards.
struct PathObjects {
    // The whole SESSION object as it sits in the packet, its 4-byte object header included;
    // readForwardedPath leaves a field empty when the Path did not carry that class.
    QByteArray session;
    QByteArray senderTemplate;
    QByteArray tspec;
};

// Reads the first Path from `from` arriving on the namespace's interface, as the router sees it
// on its way through.
bool readForwardedPath(const Netns& ns, const char* interface, const char* from, PathObjects& out, int ms)
{
    // The packet socket is made while inside the namespace, so it keeps receiving that namespace's
    // traffic after `in` goes out of scope and the thread returns to its own namespace.
    int fd = -1;
    {
        Netns::Enter in(ns);
        if (!in.ok())
            return false;
        // SOCK_DGRAM on an AF_PACKET socket strips the link-layer header, so every buffer read
        // below starts at the IPv4 header; ETH_P_IP limits it to IPv4.
        fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd < 0)
            return false;
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        // if_nametoindex gives 0 for an unknown interface name; that case is refused before bind.
        link.sll_ifindex = int(if_nametoindex(interface));
        if (link.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
            ::close(fd);
            return false;
        }
    }
    in_addr source{};
    inet_pton(AF_INET, from, &source);
    QElapsedTimer clock;
    clock.start();
    bool found = false;
    uint8_t packet[4096];
    // Polls in 100 ms slices until `ms` runs out; a Path that lacks SESSION or SENDER_TEMPLATE
    // does not end the loop, so the next Path is tried.
    while (!found && clock.elapsed() < ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
        // Byte 9 is the IP protocol, 46 being RSVP, and bytes 12 to 15 are the source address;
        // anything shorter than a minimal 20-byte header is skipped.
        if (n < 20 || packet[9] != 46 || std::memcmp(packet + 12, &source, 4) != 0)
            continue;
        // The IHL nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes of IP
        // header.
        const size_t header = size_t(packet[0] & 0x0f) * 4;
        // The RSVP common header is 8 bytes and its second byte is the message type, so the packet
        // must hold at least that much past the IP header.
        if (size_t(n) < header + 8 || packet[header + 1] != kiv::RSVP_MSG_PATH)
            continue;
        const uint8_t* m = packet + header;
        // The RSVP length sits big-endian in bytes 6 and 7, clamped to what was received: a stated
        // 200 with only 150 bytes after the IP header parses 150.
        const size_t length = std::min(size_t(m[6] << 8 | m[7]), size_t(n) - header);
        out = PathObjects{};
        // Objects follow the 8-byte common header, each opening with a 2-byte length and then its
        // class number at offset 2.
        for (size_t at = 8; at + 4 <= length;) {
            const size_t objectLength = size_t(m[at] << 8 | m[at + 1]);
            // A length under 4 would never advance `at`, and one past the end would read beyond
            // the message, so either ends the walk.
            if (objectLength < 4 || at + objectLength > length)
                break;
            const QByteArray object(reinterpret_cast<const char*>(m + at), int(objectLength));
            if (m[at + 2] == kiv::RSVP_CLASS_SESSION)
                out.session = object;
            else if (m[at + 2] == kiv::RSVP_CLASS_SENDER_TEMPLATE)
                out.senderTemplate = object;
            else if (m[at + 2] == kiv::RSVP_CLASS_SENDER_TSPEC)
                out.tspec = object;
            at += objectLength;
        }
        // TSPEC is optional here; sendRouteChange passes a missing one as a null pointer.
        found = !out.session.isEmpty() && !out.senderTemplate.isEmpty();
    }
    ::close(fd);
    return found;
}

// Copies the kiv_netaddr_t byte for byte into a zeroed sockaddr_storage, with port 0; the min
// keeps the copy inside both objects.
sockaddr_storage socketAddress(const char* text)
{
    const kiv_netaddr_t a = testaddr::v4(text, 0);
    sockaddr_storage out{};
    std::memcpy(&out, &a, std::min(sizeof out, sizeof a));
    return out;
}

// The router's PathErr "route changed" (code 25, value 20) for that Path, to its sender,
// built and sent by the RSVP codec from inside the router's namespace.
bool sendRouteChange(const Netns& router, const PathObjects& path, const char* errorNode, const char* to)
{
    // The Enter stays in scope for the whole function, so the layer's socket is opened and used
    // inside the router's namespace.
    Netns::Enter in(router);
    std::unique_ptr<kiv::RsvpSenderReceiver> layer = kiv::rsvp_ip_sender_receiver_new(false);
    if (!in.ok() || !layer->init())
        return false;
    const auto bytes = [](const QByteArray& o) { return o.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(o.constData()); };
    // The send call goes through this process-wide sender/receiver, which is reset to null
    // afterwards so nothing points at the layer once it is destroyed on return.
    kiv::rsvp_set_sender_receiver(layer.get());
    const bool sent = kiv::rsvp_sig_path_err_send(bytes(path.session), socketAddress(errorNode), socketAddress(to),
                                                  bytes(path.senderTemplate), bytes(path.tspec), 25, 20);
    kiv::rsvp_set_sender_receiver(nullptr);
    layer->cleanup();
    return sent;
}

// The PathTears from `from` in a pcap file, by the destination port of their session.
std::map<int, int> pathTearsByPort(const QString& file, const char* from)
{
    // Keyed by session destination port, counting tears per port; a port with no tear has no
    // entry.
    std::map<int, int> out;
    in_addr source{};
    inet_pton(AF_INET, from, &source);
    kivtest::PcapReader reader(file);
    packet_t header;
    const uint8_t* ip = nullptr;
    while (reader.next(header, ip)) {
        const size_t length = header.length();
        // Same filter as readForwardedPath: at least an IP header, protocol 46, source `from`.
        if (length < 20 || ip[9] != 46 || std::memcmp(ip + 12, &source, 4) != 0)
            continue;
        const size_t at = size_t(ip[0] & 0x0f) * 4;
        // The SESSION object comes first: destination address, protocol, flags, port.
        if (length < at + 8 + 12 || ip[at + 1] != kiv::RSVP_MSG_PATH_TEAR || ip[at + 8 + 2] != kiv::RSVP_CLASS_SESSION)
            continue;
        // The port is big-endian at object offsets 10 and 11: bytes 0x1B 0x64 count toward port
        // 7012.
        ++out[ip[at + 8 + 10] << 8 | ip[at + 8 + 11]];
    }
    return out;
}

QByteArray reportXml(const QByteArray& line)
{
    return line.mid(line.indexOf('<'));
}

TEST_F(HopscanNetns, RouteChangeFromTheRouterShowsInTheNextReport)
{
    e2e::Daemon kivdA, kivdB;
    TraceClient client;
    ASSERT_NO_FATAL_FAILURE(startTrace(kivdA, kivdB, client));
    ASSERT_TRUE(client.command("create -1", "create ").startsWith("create 0 "));
    std::vector<QByteArray> got = client.reports(1, 8000);
    ASSERT_FALSE(got.empty()) << client.all().toStdString();
    // Sets the baseline that the first report carries no route index at all.
    EXPECT_FALSE(got.back().contains("<RouteIndex>")) << "no route change yet";

    // The trace's refreshed Path passes R within one refresh period.
    PathObjects path;
    // hsra is R's side facing A, and 8000 ms covers several 2-second refresh periods of the
    // config.
    ASSERT_TRUE(readForwardedPath(r, "hsra", addressA, path, 8000));
    ASSERT_TRUE(sendRouteChange(r, path, routerA, addressA));

    // The rounds go on; the one after the change names route 1.
    QByteArray changed;
    // At most five rounds of one report each, stopping at the first report that names route 1.
    for (int round = 0; round < 5 && changed.isEmpty(); ++round)
        for (const QByteArray& line : client.reports(1, 4000)) {
            if (line.contains("<RouteIndex>1</RouteIndex>")) {
                changed = line;
                break;
            }
            // Before the change shows, any route index a report carries must be 0.
            EXPECT_FALSE(line.contains("<RouteIndex>") && !line.contains("<RouteIndex>0</RouteIndex>")) << line.toStdString();
        }
    ASSERT_FALSE(changed.isEmpty()) << client.all().toStdString() << kivdA.output().right(6000).toStdString();
    EXPECT_EQ(client.all().count("\nroute 1\n"), 1) << "one KIV_EVENT_HS_ROUTE_CHANGE, activity 1";
    // The report of the round the change came in still shows route 0; the round after shows 1.
    const int event = client.all().indexOf("\nroute 1\n");
    const int shown = client.all().indexOf(changed);
    ASSERT_GE(event, 0);
    ASSERT_LT(event, shown);
    // The slice runs from the event line up to the start of the changed report, so only reports
    // wholly between them count; one is allowed, the round already under way.
    EXPECT_LE(client.all().mid(event, shown - event).count("\nreport "), 1) << client.all().toStdString();
    EXPECT_TRUE(changed.contains("<LastRouteChangeTimestamp>*")) << changed.toStdString();
    EXPECT_EQ(hops(QString::fromUtf8(changed)).size(), 2u) << changed.toStdString();
    QString complaint;
    EXPECT_TRUE(kivtest::wellFormed(reportXml(changed), &complaint)) << complaint.toStdString();
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");
    EXPECT_EQ(kivdA.stop(), 0);
    EXPECT_EQ(kivdB.stop(), 0);
}

TEST_F(HopscanNetns, RsvpTurnedOffUnderARunningTraceFailsIt)
{
    e2e::Daemon kivdA, kivdB;
    // An application may switch protocols only when it is the daemon's one client.
    TraceClient client;
    // The appended section follows `config`, so startKivd still waits for RSVP to start.
    ASSERT_NO_FATAL_FAILURE(startTrace(kivdA, kivdB, client, config + "[MultiClient]\nenabled = false\n"));
    ASSERT_TRUE(client.command("create 5", "create ").startsWith("create 0 "));
    ASSERT_FALSE(client.reports(1, 8000).empty()) << client.all().toStdString();

    // The protocol switch of the management interface, as an application calls it.
    EXPECT_EQ(client.command("rsvp 0", "rsvp "), "rsvp 0 0");
    ASSERT_TRUE(kivdA.waitForOutput("Stopped protocol RSVP", 5000)) << kivdA.output().right(4000).toStdString();
    const QByteArray failure = "failed 2 Hopscan's transport session (VORP) failure";
    // Up to three rounds of 2.5 s each, stopping as soon as the failure line has arrived.
    for (int round = 0; round < 3 && !client.all().contains(failure); ++round)
        client.reports(1, 2500);
    EXPECT_TRUE(client.all().contains(failure)) << client.all().toStdString() << kivdA.output().right(6000).toStdString();
    EXPECT_EQ(client.command("status", "status "), "status 0 2 Hopscan's transport session (VORP) failure");
    // With RSVP off no trace can be made; turned on again, traces run again.
    EXPECT_EQ(client.command("create -1", "create "), "create -11 0");
    EXPECT_EQ(client.command("rsvp 1", "rsvp "), "rsvp 0 0");
    ASSERT_TRUE(kivdA.waitForOutput("Started protocol RSVP\n", 5000));
    ASSERT_TRUE(client.command("create -1", "create ").startsWith("create 0 "));
    const std::vector<QByteArray> again = client.reports(1, 8000);
    ASSERT_FALSE(again.empty()) << client.all().toStdString() << kivdA.output().right(6000).toStdString();
    EXPECT_EQ(hops(QString::fromUtf8(again.back())).size(), 2u) << again.back().toStdString();
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");
    EXPECT_EQ(kivdA.stop(), 0);
    EXPECT_EQ(kivdB.stop(), 0);
    EXPECT_FALSE(kivdA.output().contains("AddressSanitizer")) << kivdA.output().right(8000).toStdString();
}

TEST_F(HopscanNetns, FlowOrClientGoneTearsTheTraceDownAtB)
{
    // The PathTears are counted from a pcap that tshark writes, so nothing can be checked without
    // it.
    if (QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    e2e::Daemon kivdA, kivdB;
    startKivd(kivdA, a);
    startKivd(kivdB, b);
    const struct {
        const char* what;
        // Each case has its own port, so its tears can be told apart in one shared capture.
        quint16 port; // the flow's destination port, which names its trace's session
        std::function<void(TraceClient&)> end;
    } cases[] = {
        {"flow destroyed", 7012,
         [](TraceClient& c) { EXPECT_EQ(c.command("flowdestroy", "flowdestroy "), "flowdestroy 0"); }},
        {"client quits", 7022, [](TraceClient& c) { c.quit(); }},
        {"client killed", 7032, [](TraceClient& c) { c.kill(); }},
    };
    // A client and a running trace for each case, all at once.
    std::vector<std::unique_ptr<TraceClient>> clients;
    // All three clients are started before any is ended, so B holds three responders at once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clients.push_back(std::make_unique<TraceClient>());
        TraceClient& client = *clients.back();
        client.daemons = {&kivdA, &kivdB};
        // The source port is two below the destination: 7010 -> 7012 for the first case.
        ASSERT_TRUE(client.start(a, kivdA.port(), QStringLiteral("udp"), quint16(c.port - 2), c.port))
            << client.all().toStdString();
        ASSERT_TRUE(client.command("create -1", "create ").startsWith("create 0 "));
    }
    for (auto& client : clients)
        ASSERT_FALSE(client->reports(1, 8000).empty()) << client->all().toStdString();
    // B counts one responder session per running trace, found from its log.
    ASSERT_EQ(responders(kivdB), 3) << kivdB.output().right(4000).toStdString();

    QTemporaryDir dir;
    const QString pcap = dir.filePath(QStringLiteral("b.pcap"));
    Capture capture;
    // The capture starts only once all traces are running, so the tears it records come from the
    // endings below.
    ASSERT_TRUE(capture.start(b, QStringLiteral("hsb"), pcap));
    // `left` is how many responders B should still hold after each ending: 2, then 1, then 0.
    int left = 3;
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        cases[i].end(*clients[i]);
        --left;
        EXPECT_TRUE(kivtest::waitUntil([&] { return responders(kivdB) == left; }, 5000))
            << kivdB.output().right(4000).toStdString();
    }
    capture.stop();
    const std::map<int, int> tears = pathTearsByPort(pcap, addressA);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A port with no tears has no entry in the map, so count() guards it to 0 instead of
        // letting at() throw.
        EXPECT_GE(tears.count(c.port) ? tears.at(c.port) : 0, 1) << "the trace's PathTear";
    }
    EXPECT_EQ(kivdA.stop(), 0);
    EXPECT_EQ(kivdB.stop(), 0);
}

TEST_F(HopscanNetns, RefusedOnFlowsAndDaemonsThatCannotCarryATrace)
{
    e2e::Daemon kivd;
    startKivd(kivd, a);
    TraceClient client;
    client.daemons = {&kivd};
    ASSERT_TRUE(client.start(a, kivd.port())) << client.all().toStdString() << kivd.output().toStdString();
    const struct {
        const char* kind;
        const char* log;
    } flows[] = {
        {"v6", "HopscanService::createSession: can only be created for IPv4 flows"},
        {"multicast", "HopscanService::createSession: Hopscan on a multicast flow is not supported"},
    };
    for (const auto& f : flows) {
        SCOPED_TRACE(f.kind);
        // Both kinds get the same answer; only the daemon's log line tells which refusal was
        // taken.
        EXPECT_EQ(client.command(QByteArray("oddflow ") + f.kind, "oddflow "), "oddflow 0 -3");
        EXPECT_TRUE(kivd.waitForOutput(f.log, 2000));
    }
    client.quit();

    // A daemon whose RSVP is off.
    e2e::Daemon withoutRsvp;
    // This configuration does not start with `config`, so startKivd does not wait for RSVP to
    // start.
    startKivd(withoutRsvp, a, "[RSVP]\nenabled = false\n");
    TraceClient other;
    other.daemons = {&withoutRsvp};
    ASSERT_TRUE(other.start(a, withoutRsvp.port())) << other.all().toStdString() << withoutRsvp.output().toStdString();
    // Refused because RSVP is not registered, as the log line below confirms.
    EXPECT_EQ(other.command("create -1", "create "), "create -11 0");
    EXPECT_TRUE(withoutRsvp.waitForOutput("HopscanService::createSession: RSVP protocol is not registered", 2000));
    EXPECT_EQ(kivd.stop(), 0);
    EXPECT_EQ(withoutRsvp.stop(), 0);
}

} // namespace
