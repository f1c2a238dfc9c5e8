// The socket layer on real sockets: raw IP between two network namespaces joined by a veth
// pair (as root), and the UDP testing mode.
#include "DriverTestSupport.h"
#include "NetnsCapture.h"
#include "RsvpTestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

using namespace kiv;
using namespace rsvptest;
using kivtest::Netns;

namespace {

int raised = 0;
int reduced = 0;

// Sends through the real layer and keeps a copy of every message handed to it.
struct Tee : RsvpSenderReceiver {
    RsvpSenderReceiver& real;
    // Copies are kept in send order and taken before `real.send` runs, so a message the layer
    // refuses is still recorded; the oversized IPv6 check reads its length from `sent.back()`.
    std::vector<Bytes> sent;
    explicit Tee(RsvpSenderReceiver& r) : real(r) { rsvp_set_sender_receiver(this); }
    ~Tee() override { rsvp_set_sender_receiver(nullptr); }
    bool init() override { return real.init(); }
    void cleanup() override { real.cleanup(); }
    bool send(const uint8_t* m, int length, bool ra, const sockaddr_storage& s, const sockaddr_storage& d) override
    {
        sent.emplace_back(m, m + length);
        return real.send(m, length, ra, s, d);
    }
    bool receive(int socket) override { return real.receive(socket); }
    std::vector<std::pair<int, int>> sockets() const override { return real.sockets(); }
};

// Reads what becomes readable on the layer's sockets until `count` messages were handed on.
void receiveUntil(RsvpSenderReceiver& layer, size_t count, int timeoutMs = 3000)
{
    // `waited` adds 50 ms per round whether poll waited or returned at once, so the loop is
    // bounded by rounds, not by exact time. It stops as soon as `received()` holds `count`
    // messages. The socket list is read again on each round.
    for (int waited = 0; received().size() < count && waited < timeoutMs; waited += 50) {
        std::vector<pollfd> fds;
        for (const auto& s : layer.sockets())
            fds.push_back({s.first, POLLIN, 0});
        // A timeout or a poll error both just start the next round; only sockets reporting POLLIN
        // are read.
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (const pollfd& p : fds)
            if (p.revents & POLLIN)
                layer.receive(p.fd);
    }
}

struct Frame {
    sockaddr_storage sender;
    Bytes bytes;
};

// B opens the receiving layer and A sends through a Tee, so each message B gets can be compared
// byte for byte with what A handed over. This is done for IPv4 and for IPv6, and tshark's reading
// of B's capture is checked when tshark is present.
TEST(RsvpSocketNetnsTest, RawMessagesCrossAVethPairWithSenderAndHopLimit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "raw sockets and network namespaces need root";
    Netns a;
    Netns b;
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    ASSERT_TRUE(a.ip({"link", "add", "rsa", "type", "veth", "peer", "name", "rsb", "netns", b.name()}));
    ASSERT_TRUE(a.ip({"addr", "add", "10.46.0.1/24", "dev", "rsa"}));
    ASSERT_TRUE(b.ip({"addr", "add", "10.46.0.2/24", "dev", "rsb"}));
    // nodad skips duplicate address detection, so the IPv6 addresses can be used at once instead
    // of staying tentative.
    ASSERT_TRUE(a.ip({"-6", "addr", "add", "fd46::1/64", "dev", "rsa", "nodad"}));
    ASSERT_TRUE(b.ip({"-6", "addr", "add", "fd46::2/64", "dev", "rsb", "nodad"}));
    ASSERT_TRUE(a.ip({"link", "set", "rsa", "up"}));
    ASSERT_TRUE(b.ip({"link", "set", "rsb", "up"}));

    // Without tshark the socket checks still run, and the test is skipped only at the end, before
    // the dissection.
    const bool haveTshark = !QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pcap = dir.filePath(QStringLiteral("rsvp.pcapng"));
    kivtest::NetnsCapture capture;
    if (haveTshark) {
        ASSERT_TRUE(capture.start(b, QStringLiteral("rsb"), pcap));
    }

    LogCapture log;
    raised = reduced = 0;
    // The hooks only count. Every raise must be matched by a reduce, which the totals below
    // compare.
    rsvp_ep_api_set_privilege_hooks([] { ++raised; }, [] { ++reduced; });
    const auto receiverB = rsvp_ip_sender_receiver_new(false);
    const auto senderA = rsvp_ip_sender_receiver_new(false);
    {
        Netns::Enter in(b);
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(receiverB->init()) << log.all();
    }
    // B's layer opens one IPv4 socket and one IPv6 socket, in that order, and each opening ran
    // inside one raise/reduce pair.
    ASSERT_EQ(receiverB->sockets().size(), 2u);
    EXPECT_EQ(receiverB->sockets()[0].second, AF_INET);
    EXPECT_EQ(receiverB->sockets()[1].second, AF_INET6);
    EXPECT_EQ(raised, 2);
    EXPECT_EQ(reduced, 2);

    ReceiveRecorder recorder;
    Tee tee(*senderA);
    // `flow` and `transport` are the SESSION C-types of the flow form and the transport form: 1
    // and 19 for IPv4, 2 and 25 for IPv6.
    struct Family {
        const char *src, *dst;
        uint8_t flow, transport;
    } families[] = {{"10.46.0.1", "10.46.0.2", 1, 19}, {"fd46::1", "fd46::2", 2, 25}};
    for (const Family& f : families) {
        SCOPED_TRACE(f.src);
        Netns::Enter in(a);
        ASSERT_TRUE(in.ok());
        auto session = [&](uint8_t ctype) {
            rsvp_session s = golden::session(ctype);
            s.id.sid_src_addr = addr(f.src, 6000);
            s.id.sid_dest_addr = addr(f.dst, 5004);
            return s;
        };
        const rsvp_session flow = session(f.flow);
        rsvp_session transport = session(f.transport);
        const uint8_t payload[] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(rsvp_build_data_object(RSVP_TRANSPORT_DATA, payload, sizeof payload, transport.transport_data));
        const sockaddr_storage source = addr(f.src), destination = addr(f.dst);
        // `received()` and `tee.sent` both start empty and grow one entry per message, so the same
        // index `i` pairs each received message with the one that was sent.
        const size_t before = received().size();
        // Four messages per family: the flow Path, the transport Path, the flow PathTear, and a
        // TransportNotify without router alert. The PathErr below makes five.
        ASSERT_TRUE(create_send_free_rsvp(flow, source, destination, RSVP_MSG_PATH, true)) << log.all();
        ASSERT_TRUE(create_send_free_rsvp(transport, source, destination, RSVP_MSG_PATH, true));
        ASSERT_TRUE(create_send_free_rsvp(flow, source, destination, RSVP_MSG_PATH_TEAR, true));
        ASSERT_TRUE(create_send_free_rsvp(transport, source, destination, RSVP_MSG_TRANSPORT_NOTIFY, false));
        // The PathErr goes out on the same cached socket right after router-alert messages.
        const Bytes& path = tee.sent[tee.sent.size() - 4];
        // The pointers come from the flow Path. Its SESSION starts after the 8-byte common header.
        // The second pointer skips SESSION, RSVP_HOP and TIME_VALUES, which are 12+12+8 bytes for
        // IPv4 and 24+24+8 for IPv6. The third counts 84+36 bytes back from the end. Error value
        // 0xc801 is 200×256+1.
        ASSERT_TRUE(rsvp_sig_path_err_send(path.data() + 8, source, destination,
                                           path.data() + 8 + (f.flow == 1 ? 12 + 12 + 8 : 24 + 24 + 8),
                                           path.data() + path.size() - 84 - 36, 13, 0xc801));
        receiveUntil(*receiverB, before + 5);
        ASSERT_EQ(received().size(), before + 5) << log.all();
        for (size_t i = before; i < received().size(); ++i) {
            EXPECT_EQ(received()[i].bytes, tee.sent[i]);
            // Every message, whatever its type, arrives with hop limit 255.
            EXPECT_EQ(received()[i].ttl, 255);
            char text[64] = "";
            inet_ntop(received()[i].sender.ss_family,
                      received()[i].sender.ss_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(received()[i].sender).sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(received()[i].sender).sin_addr),
                      text, sizeof text);
            EXPECT_STREQ(text, f.src);
        }
    }
    {
        // An IPv6 message that its router-alert header would push past the 16-bit payload length
        // is refused, never sent with a wrapped one.
        Netns::Enter in(a);
        rsvp_session big = golden::session(2);
        big.id.sid_src_addr = addr("fd46::1", 6000);
        big.id.sid_dest_addr = addr("fd46::2", 5004);
        // The resulting Path is 65528 bytes long. The 8-byte hop-by-hop header, holding a router
        // alert and two Pad1, would make the IPv6 payload 65536, one more than its 16-bit length
        // field can hold.
        const std::vector<uint8_t> payload(65312, 'm');
        ASSERT_TRUE(rsvp_build_data_object(RSVP_METADATA, payload.data(), payload.size(), big.metadata));
        EXPECT_FALSE(create_send_free_rsvp(big, addr("fd46::1"), addr("fd46::2"), RSVP_MSG_PATH, true));
        // The Tee still recorded the message, which shows it was refused inside the real layer.
        EXPECT_EQ(tee.sent.back().size(), 65528u);
        EXPECT_TRUE(log.has(1, "Bad input parameters"));
    }
    // Raw sockets were created between the hooks, and every IPv6 send ran inside them.
    EXPECT_EQ(raised, reduced);
    // The total allows two pairs for B's sockets, two for A's, and one for each of the five IPv6
    // messages of the loop. So the refused message must be turned down before any raise.
    EXPECT_EQ(raised, 2 + 2 + 5);
    rsvp_ep_api_set_privilege_hooks(nullptr, nullptr);
    senderA->cleanup();
    receiverB->cleanup();
    // After cleanup the layer lists no sockets.
    EXPECT_TRUE(receiverB->sockets().empty());
    if (!haveTshark)
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it): the frames were not dissected";
    capture.stop();
    if (qEnvironmentVariableIsSet("KIV_RSVP_KEEP_PCAP"))
        QFile::copy(pcap, qEnvironmentVariable("KIV_RSVP_KEEP_PCAP"));

    // What a third party makes of the frames.
    QString out;
    ASSERT_EQ(kivtest::run(QStringLiteral("tshark"), {"-r", pcap, "-Y", "rsvp", "-T", "fields", "-e", "rsvp.msg",
                                                      "-e", "ip.opt.type", "-e", "ipv6.opt.type", "-e", "ipv6.plen",
                                                      "-e", "ipv6.opt.router_alert"},
                              &out, 30000),
              0);
    // Only lines that begin with a message type are kept; any other output tshark prints is
    // dropped.
    QStringList rows;
    for (const QString& line : out.split('\n'))
        if (!line.isEmpty() && line[0].isDigit())
            rows << line;
    // Message type, IPv4 option type, IPv6 payload length, IPv6 router-alert value: the router
    // alert rides on Path and PathTear only.
    const QStringList expected = {"1 148  ", "1 148  ", "5 148  ", "22   ", "3   ",
                                  "1  216 1", "1  252 1", "5  88 1", "22  92 ", "3  116 "};
    ASSERT_EQ(rows.size(), expected.size()) << out.toStdString();
    for (int i = 0; i < rows.size(); ++i) {
        const QStringList f = rows[i].split('\t');
        ASSERT_EQ(f.size(), 5) << rows[i].toStdString();
        EXPECT_EQ(QStringList({f[0], f[1], f[3], f[4]}).join(' '), expected[i]) << rows[i].toStdString();
        // Only IPv6 rows that carry a router-alert value also have option types to check.
        if (i >= 5 && !f[4].isEmpty()) {
            EXPECT_EQ(f[2], QStringLiteral("0x05,0x00,0x00")); // router alert and two Pad1
        }
    }

    QString verbose;
    ASSERT_EQ(kivtest::run(QStringLiteral("tshark"), {"-r", pcap, "-Y", "rsvp", "-V"}, &verbose, 30000), 0);
    auto count = [&](const QString& pattern) { return verbose.count(QRegularExpression(pattern)); };
    // All ten frames, five per family, must have a checksum tshark accepts.
    EXPECT_EQ(count(QStringLiteral("Message Checksum: 0x[0-9a-f]{4} \\[correct\\]")), 10) << verbose.toStdString();
    // The one expert note is the warning on the transport SESSION C-types (19 and 25), which
    // tshark does not know: two Path and two TransportNotify frames.
    EXPECT_EQ(count(QStringLiteral("\\[Expert Info \\(Warning/Protocol\\): Unknown session type\\]")), 4);
    // The four unknown-session-type warnings must be the only warnings or errors in the whole
    // dissection.
    EXPECT_EQ(count(QStringLiteral("\\[Expert Info \\((Warning|Error)")), 4);
    EXPECT_EQ(count(QStringLiteral("[Mm]alformed")), 0);
    const struct {
        const char* text;
        int times;
    } values[] = {
        {"Sending TTL: 255", 10},
        // The flow forms (C-types 1 and 2) of Path, PathTear and PathErr; tshark leaves the
        // transport forms undissected.
        {"(Destination port|Port number): 5004", 6},
        {"(Source port|Sender port number): 6000", 6},
        {"Refresh interval: 30000 ms", 4},
        {"Neighbor address: 10.46.0.1", 3},
        {"Neighbor address: fd46::1", 3},
        {"Logical interface: 0", 6},
        {"Minimum policed unit \\[m\\]: 20", 6},
        {"Maximum packet size \\[M\\]: 512", 6},
        {"Path b/w estimate: inf", 4},
        {"Composed MTU: 4294967295", 4},
        {"Error code: Unknown object class \\(13\\)", 2},
        {"Error Node: 10.46.0.1", 1},
    };
    for (const auto& v : values)
        EXPECT_EQ(count(QString::fromLatin1(v.text)), v.times) << v.text;
}

// The testing mode needs no privilege; in a namespace of its own when one can be made, so that
// its fixed ports meet no other test.
TEST(RsvpSocketNetnsTest, UdpTestingModeReceivesOn1699AndSendsTo1698)
{
    // The namespace exists only when running as root. `in` is declared after `ns`, so it is
    // destroyed first and the process leaves the namespace before the namespace is removed.
    std::unique_ptr<Netns> ns;
    std::unique_ptr<Netns::Enter> in;
    if (::geteuid() == 0) {
        ns = std::make_unique<Netns>();
        if (ns->ok() && ns->ip({"link", "set", "lo", "up"}))
            in = std::make_unique<Netns::Enter>(*ns);
    }
    LogCapture log;
    raised = reduced = 0;
    rsvp_ep_api_set_privilege_hooks([] { ++raised; }, [] { ++reduced; });
    // With the testing mode on, init opens a single IPv4 UDP socket bound to RSVP_UDP_RECEIVE_PORT
    // and no raw socket.
    const auto layer = rsvp_ip_sender_receiver_new(true);
    ASSERT_TRUE(layer->init()) << log.all();
    ASSERT_EQ(layer->sockets().size(), 1u);
    EXPECT_EQ(layer->sockets()[0].second, AF_INET);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(layer->sockets()[0].first, reinterpret_cast<sockaddr*>(&bound), &size), 0);
    EXPECT_EQ(ntohs(bound.sin_port), RSVP_UDP_RECEIVE_PORT);

    // A peer on 1698 gets what the layer sends.
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    const sockaddr_storage peerAddress = addr("127.0.0.1", RSVP_UDP_SEND_PORT);
    // The peer is bound to the port the layer sends to, so the Path below lands on it.
    ASSERT_EQ(::bind(peer, reinterpret_cast<const sockaddr*>(&peerAddress), sizeof(sockaddr_in)), 0) << std::strerror(errno);
    Tee tee(*layer);
    rsvp_session s = golden::session(1);
    s.id.sid_dest_addr = addr("127.0.0.1", 5004);
    s.id.sid_src_addr = addr("127.0.0.1", 6000);
    ASSERT_TRUE(create_send_free_rsvp(s, addr("127.0.0.1"), addr("127.0.0.1"), RSVP_MSG_PATH, true)) << log.all();
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    uint8_t buffer[2048];
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    // 172 bytes is the size of the Path built from golden session 1 with these addresses,
    // unchanged by UDP.
    ASSERT_EQ(n, 172);
    EXPECT_EQ(Bytes(buffer, buffer + n), tee.sent.at(0));

    // What reaches 1699 is the message itself, from an unknown sender with TTL 255.
    ReceiveRecorder recorder;
    const sockaddr_storage layerAddress = addr("127.0.0.1", RSVP_UDP_RECEIVE_PORT);
    ASSERT_EQ(::sendto(peer, buffer, size_t(n), 0, reinterpret_cast<const sockaddr*>(&layerAddress), sizeof(sockaddr_in)), n);
    receiveUntil(*layer, 1);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].bytes, tee.sent.at(0));
    EXPECT_EQ(received()[0].ttl, 255);
    // A UDP message carries no RSVP sender address, so the recorded sender stays all zero, with
    // family 0.
    EXPECT_EQ(received()[0].sender.ss_family, 0);
    ::close(peer);

    // The UDP mode handles IPv4 only; an IPv6 message is refused and the reason is logged.
    EXPECT_FALSE(create_send_free_rsvp(golden::session(2), addr("::1"), addr("::1"), RSVP_MSG_PATH, true));
    EXPECT_TRUE(log.has(1, "rsvp over udp over ipv6 is not supported"));
    // Descriptor -1 and a descriptor the layer does not own are both rejected and logged, each
    // with its own message.
    EXPECT_FALSE(layer->receive(-1));
    EXPECT_TRUE(log.has(1, "Uninitialized IP socket"));
    EXPECT_FALSE(layer->receive(layer->sockets()[0].first + 1000));
    EXPECT_TRUE(log.has(1, "Invalid socket descriptor"));
    // No raw socket was opened in this mode, so the hooks never ran.
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(reduced, 0);
    rsvp_ep_api_set_privilege_hooks(nullptr, nullptr);
    layer->cleanup();
    EXPECT_TRUE(layer->sockets().empty());
}

// Run by the test below in a process without CAP_NET_RAW: no raw socket opens.
TEST(RsvpSocketNetnsTest, DISABLED_InitFailsWithoutRawSockets)
{
    LogCapture log;
    raised = reduced = 0;
    rsvp_ep_api_set_privilege_hooks([] { ++raised; }, [] { ++reduced; });
    const auto layer = rsvp_ip_sender_receiver_new(false);
    // Both raw sockets fail, so init fails and leaves no socket listed.
    EXPECT_FALSE(layer->init());
    EXPECT_TRUE(layer->sockets().empty());
    EXPECT_TRUE(log.has(5, "Failed to open socket"));
    // The line says which right is missing.
    EXPECT_TRUE(log.has(1, "create socket failed: Operation not permitted (raw IP sockets need root or CAP_NET_RAW)"));
    EXPECT_TRUE(log.has(1, "Could not initialize ipv4 or ipv6 socket, rsvp stack will not start"));
    // Both attempts ran between the hooks, failures included.
    EXPECT_EQ(raised, 2);
    EXPECT_EQ(reduced, 2);
    rsvp_ep_api_set_privilege_hooks(nullptr, nullptr);
}

TEST(RsvpSocketNetnsTest, WithoutRawSocketsInitFailsAndSaysSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dropping CAP_NET_RAW from a root process needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    QString output;
    // setpriv removes net_raw from the bounding set, so the child process, this same binary, runs
    // as root but without CAP_NET_RAW. The filter together with --gtest_also_run_disabled_tests
    // runs only the disabled test above.
    const int code = kivtest::run(QStringLiteral("setpriv"),
                                  {QStringLiteral("--bounding-set=-net_raw"), QCoreApplication::applicationFilePath(),
                                   QStringLiteral("--gtest_filter=RsvpSocketNetnsTest.DISABLED_InitFailsWithoutRawSockets"),
                                   QStringLiteral("--gtest_also_run_disabled_tests")},
                                  &output, 30000);
    EXPECT_EQ(code, 0) << output.toStdString();
    // Exit code 0 alone would also hold if the filter matched no test, so the pass line proves the
    // disabled test ran.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

} // namespace
