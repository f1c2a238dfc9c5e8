// Two kivd in network namespaces A and B joined by a veth pair, RSVP on raw IP with a refresh
// period of 2 s. A client of A's C API signals metadata on a UDP flow A -> B; a capture in B
// sees the Paths, their metadata block and the PathTears. Crafted messages from the codec play
// the other peers: an unknown object class, a sender that dies, PathTears from anyone and a
// flood of Paths for made-up flows.
#include "DriverTestSupport.h"
#include "NetnsCapture.h"
#include "KivdProcess.h"
#include "RsvpTestSupport.h"

#include "rsvp/RsvpWire.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <poll.h>
#include <unistd.h>

using namespace kiv;
using namespace rsvptest;
using kivtest::Netns;

namespace {

const char* const addressA = "10.47.0.1";
const char* const addressB = "10.47.0.2";
const QByteArray rsvpConfig = "[RSVP]\nenabled = true\nrefresh_period = 2\n";

// One RSVP message of the capture.
struct Frame {
    double time;
    QByteArray source;
    bool routerAlert;
    Bytes message;
    uint8_t type() const { return message.size() > 1 ? message[1] : 0; }
    // The payload of the first object of that class, empty when there is none.
    Bytes payloadOf(uint8_t classNum) const
    {
        for (size_t p = 8; p + 4 <= message.size();) {
            const size_t length = size_t(message[p] << 8 | message[p + 1]);
            if (length < 4 || p + length > message.size())
                break;
            if (message[p + 2] == classNum && length >= 8) {
                const size_t n = size_t(message[p + 4] << 8 | message[p + 5]);
                return Bytes(message.begin() + long(p + 8), message.begin() + long(std::min(p + 8 + n, p + length)));
            }
            p += length;
        }
        return {};
    }
};

// The IPv4 RSVP frames of a pcap file of Ethernet frames.
std::vector<Frame> readPcap(const QString& path)
{
    QFile file(path);
    std::vector<Frame> frames;
    if (!file.open(QIODevice::ReadOnly))
        return frames;
    const QByteArray all = file.readAll();
    const auto* d = reinterpret_cast<const uint8_t*>(all.constData());
    auto le32 = [&](size_t at) { return uint32_t(d[at] | d[at + 1] << 8 | d[at + 2] << 16 | uint32_t(d[at + 3]) << 24); };
    for (size_t at = 24; at + 16 <= size_t(all.size());) {
        const double time = le32(at) + le32(at + 4) / 1e6;
        const size_t length = le32(at + 8);
        const uint8_t* f = d + at + 16;
        at += 16 + length;
        if (at > size_t(all.size()) || length < 34 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 46)
            continue;
        const size_t header = size_t(f[14] & 0x0f) * 4;
        const size_t total = size_t(f[16] << 8 | f[17]);
        if (14 + total > length || header > total)
            continue;
        Frame frame;
        frame.time = time;
        frame.source = QByteArray::number(f[26]) + '.' + QByteArray::number(f[27]) + '.' + QByteArray::number(f[28]) + '.'
                       + QByteArray::number(f[29]);
        frame.routerAlert = header > 20 && f[34] == 0x94;
        frame.message.assign(f + 14 + header, f + 14 + total);
        frames.push_back(std::move(frame));
    }
    return frames;
}

Bytes dataObject(uint8_t classNum, const Bytes& payload)
{
    std::vector<uint8_t> o;
    rsvp_build_data_object(classNum, payload.data(), payload.size(), o);
    return o;
}

// A flow session of the codec's own build: destination and source with their ports.
rsvp_session flowSession(const char* source, uint16_t sourcePort, const char* destination, uint16_t destinationPort)
{
    rsvp_session s{};
    s.id.sid_ctype = 1;
    s.id.sid_protocol = 17;
    s.id.sid_src_addr = addr(source, sourcePort);
    s.id.sid_dest_addr = addr(destination, destinationPort);
    return s;
}

// A Path of that session with a TIME_VALUES of its own and extra objects at the end.
Bytes pathMessage(const rsvp_session& s, uint32_t refreshMs, const std::vector<Bytes>& tail)
{
    const auto session = [&](auto& io) { rsvpwire::sessionBody(io, s.id, 1); };
    Bytes sessionObject(size_t(rsvpwire::objectLength(session)));
    rsvpwire::Writer w(sessionObject.data());
    rsvpwire::writeObject(w, RSVP_CLASS_SESSION, 1, session);
    Bytes hop = hex({"000c 0301 00000000 00000000"});
    std::memcpy(hop.data() + 4, rsvpwire::addressField(s.id.sid_src_addr), 4);
    Bytes time = hex({"0008 0501 00000000"});
    rsvpwire::put32(time.data() + 4, refreshMs);
    Bytes templ = hex({"000c 0b01 00000000 0000 0000"});
    std::memcpy(templ.data() + 4, rsvpwire::addressField(s.id.sid_src_addr), 4);
    std::memcpy(templ.data() + 10, rsvpwire::portField(s.id.sid_src_addr), 2);
    std::vector<Bytes> objects{sessionObject, hop, time, templ};
    objects.insert(objects.end(), tail.begin(), tail.end());
    return message(RSVP_MSG_PATH, objects);
}

// Raw RSVP from inside a namespace, through the codec's socket layer.
class Peer {
public:
    explicit Peer(const Netns& ns) : _ns(ns), _layer(rsvp_ip_sender_receiver_new(false))
    {
        Netns::Enter in(_ns);
        _ok = in.ok() && _layer->init();
    }
    ~Peer() { _layer->cleanup(); }
    bool ok() const { return _ok; }
    bool send(const Bytes& m, const char* from, const char* to, bool routerAlert = true)
    {
        Netns::Enter in(_ns);
        return _layer->send(m.data(), int(m.size()), routerAlert, addr(from), addr(to));
    }
    bool sendTear(const rsvp_session& s, const char* from, const char* to)
    {
        Netns::Enter in(_ns);
        rsvp_set_sender_receiver(_layer.get());
        const bool sent = create_send_free_rsvp(s, addr(from), addr(to), RSVP_MSG_PATH_TEAR, true);
        rsvp_set_sender_receiver(nullptr);
        return sent;
    }
    // Reads what arrives until `count` messages were handed on or the time is up.
    void receiveUntil(size_t count, int timeoutMs)
    {
        kivtest::waitUntil(
            [&] {
                for (const auto& s : _layer->sockets()) {
                    pollfd p{s.first, POLLIN, 0};
                    if (::poll(&p, 1, 0) > 0)
                        _layer->receive(s.first);
                }
                return received().size() >= count;
            },
            timeoutMs);
    }

private:
    const Netns& _ns;
    std::unique_ptr<RsvpSenderReceiver> _layer;
    bool _ok = false;
};

class RsvpKivdNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "raw sockets and network namespaces need root";
        if (!a.ok() || !b.ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        if (QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty())
            GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(a.ip({"link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", b.name()}));
        ASSERT_TRUE(a.ip({"addr", "add", QStringLiteral("%1/24").arg(addressA), "dev", "kva"}));
        ASSERT_TRUE(b.ip({"addr", "add", QStringLiteral("%1/24").arg(addressB), "dev", "kvb"}));
        for (Netns* ns : {&a, &b})
            ASSERT_TRUE(ns->ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(a.ip({"link", "set", "kva", "up"}));
        ASSERT_TRUE(b.ip({"link", "set", "kvb", "up"}));
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(capture.start(b, QStringLiteral("kvb"), pcap(), true));
    }
    QString pcap() const { return dir.filePath(QStringLiteral("b.pcap")); }
    void startKivd(e2e::Daemon& kivd, const Netns& ns)
    {
        Netns::Enter in(ns);
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(kivd.startServing(rsvpConfig)) << kivd.output().toStdString();
        ASSERT_TRUE(kivd.waitForOutput("Started protocol RSVP", 5000)) << kivd.output().toStdString();
    }
    // Waits for a line of kivd's output after `from`; its time since `since` in seconds, or -1.
    static double waitForLine(e2e::Daemon& kivd, const QByteArray& text, int from, const QElapsedTimer& since, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            kivd.waitForOutput("\x01never", 50);
            if (kivd.output().indexOf(text, from) >= 0)
                return since.elapsed() / 1000.0;
        }
        return -1;
    }

    Netns a;
    Netns b;
    QTemporaryDir dir;
    kivtest::NetnsCapture capture;
};

// The client at A: commands in, "<command> <result>" lines out.
class MetadataClient {
public:
    // `answer` is the first set's expected result; `source` the flow's source address.
    bool start(const Netns& ns, quint16 port, const char* source = addressA, const QByteArray& answer = "set 0")
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
        _process.setProcessEnvironment(env);
        _process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns.name(),
                                              QStringLiteral(RSVP_MD_CLIENT), QString::fromLatin1(source),
                                              QStringLiteral("6000"), QString::fromLatin1(addressB), QStringLiteral("5004")});
        return _process.waitForStarted(10000) && expect(answer);
    }
    bool command(const char* c)
    {
        _process.write(QByteArray(c) + '\n');
        return expect(QByteArray(c) + " 0");
    }
    bool expect(const QByteArray& line)
    {
        QElapsedTimer clock;
        clock.start();
        while (!_output.contains(line + '\n') && clock.elapsed() < 10000) {
            _process.waitForReadyRead(50);
            _output += _process.readAll();
        }
        return _output.contains(line + '\n');
    }
    QByteArray output() const { return _output; }
    ~MetadataClient()
    {
        _process.write("quit\n");
        if (!_process.waitForFinished(5000))
            _process.kill();
    }

private:
    QProcess _process;
    QByteArray _output;
};

// Paths from A to B between two times.
std::vector<const Frame*> from(const std::vector<Frame>& frames, uint8_t type, double begin, double end)
{
    std::vector<const Frame*> out;
    for (const Frame& f : frames)
        if (f.source == addressA && f.type() == type && f.time >= begin && f.time < end)
            out.push_back(&f);
    return out;
}

TEST_F(RsvpKivdNetns, SignalledMetadataTravelsFromAToB)
{
    e2e::Daemon kivdA, kivdB;
    startKivd(kivdA, a);
    startKivd(kivdB, b);
    // Wall-clock times around each step, the clock of the capture's time stamps.
    struct Step {
        double before, after;
    };
    auto now = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
    MetadataClient client;
    auto step = [&](const char* command) {
        Step s{now(), 0};
        EXPECT_TRUE(client.command(command)) << command << kivdA.output().toStdString();
        s.after = now();
        return s;
    };
    auto pause = [](int ms) { kivtest::waitUntil([] { return false; }, ms); };
    Step set{now(), 0};
    ASSERT_TRUE(client.start(a, kivdA.port())) << client.output().toStdString() << kivdA.output().toStdString();
    set.after = now();
    pause(6500);
    const Step changed = step("change");

    // A PathTear for A's own session, from anyone: A starts afresh at the next change.
    Peer fromB(b);
    ASSERT_TRUE(fromB.ok());
    pause(500);
    Step torn{now(), 0};
    ASSERT_TRUE(fromB.sendTear(flowSession(addressA, 6000, addressB, 5004), addressB, addressA));
    pause(500);
    torn.after = now();
    const Step fresh = step("set");

    // Paths for 1000 made-up flows towards A leave A's own signalling working.
    for (uint16_t i = 0; i < 1000; ++i) {
        const rsvp_session bogus = flowSession(addressB, uint16_t(10000 + i), addressA, uint16_t(20000 + i));
        fromB.send(pathMessage(bogus, 30000, {dataObject(RSVP_METADATA, {1, 2, 3})}), addressB, addressA);
        if (i % 50 == 49)
            pause(20);
    }
    pause(500);
    const Step afterFlood = step("change");
    pause(500);

    const Step cleared = step("clear");
    pause(3000);
    const Step setAgain = step("set");
    pause(500);
    const Step destroyed = step("destroy");
    pause(3000);
    capture.stop();
    EXPECT_EQ(kivdA.stop(), 0);
    EXPECT_EQ(kivdB.stop(), 0);
    EXPECT_FALSE(kivdA.output().contains("AddressSanitizer")) << kivdA.output().toStdString();
    EXPECT_FALSE(kivdB.output().contains("AddressSanitizer"));

    if (qEnvironmentVariableIsSet("KIV_RSVP_KEEP_PCAP"))
        QFile::copy(pcap(), qEnvironmentVariable("KIV_RSVP_KEEP_PCAP"));
    const std::vector<Frame> frames = readPcap(pcap());
    ASSERT_FALSE(frames.empty());
    auto window = [&](uint8_t type, double begin, double end) { return from(frames, type, begin, end); };
    // What a step sent: between its start and a moment after its answer.
    auto during = [&](uint8_t type, const Step& s) { return window(type, s.before - 0.05, s.after + 0.3); };

    // At once, then every 2 s, each with the metadata block. The tick right after a Path sent
    // on request skips its refresh, so the first refresh comes two to four seconds later.
    ASSERT_FALSE(during(RSVP_MSG_PATH, set).empty());
    const auto first = window(RSVP_MSG_PATH, set.before, changed.before);
    ASSERT_GE(first.size(), 3u) << "a Path at once and two refreshes";
    EXPECT_LE(first.size(), 4u);
    EXPECT_GT(first[1]->time - first[0]->time, 1.5);
    EXPECT_LT(first[1]->time - first[0]->time, 4.5);
    for (size_t i = 2; i < first.size(); ++i)
        EXPECT_NEAR(first[i]->time - first[i - 1]->time, 2.0, 0.6);
    const Bytes block = first.front()->payloadOf(RSVP_METADATA);
    for (const Frame* f : first) {
        EXPECT_EQ(f->payloadOf(RSVP_METADATA), block);
        EXPECT_TRUE(f->routerAlert);
    }
    ASSERT_GT(block.size(), 8u);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 5), (Bytes{'M', 'D', 1, 2, 1}));

    // A change sends a Path at once with the new block.
    // A refresh of the old block may fall in the same window, just before the change is taken.
    const auto afterChange = during(RSVP_MSG_PATH, changed);
    ASSERT_FALSE(afterChange.empty());
    EXPECT_TRUE(std::any_of(afterChange.begin(), afterChange.end(),
                            [&](const Frame* f) { return f->payloadOf(RSVP_METADATA) != block; }));

    // A answered the crafted PathTear with its own, and the next set sent a fresh Path.
    EXPECT_FALSE(during(RSVP_MSG_PATH_TEAR, torn).empty());
    EXPECT_FALSE(during(RSVP_MSG_PATH, fresh).empty());
    EXPECT_FALSE(during(RSVP_MSG_PATH, afterFlood).empty()) << "own signalling after the flood";

    // Clearing or destroying the flow sends a PathTear, and the refreshes stop.
    EXPECT_FALSE(during(RSVP_MSG_PATH_TEAR, cleared).empty());
    EXPECT_TRUE(window(RSVP_MSG_PATH, cleared.after, setAgain.before).empty());
    EXPECT_FALSE(during(RSVP_MSG_PATH, setAgain).empty());
    EXPECT_FALSE(during(RSVP_MSG_PATH_TEAR, destroyed).empty());
    EXPECT_TRUE(window(RSVP_MSG_PATH, destroyed.after, 1e18).empty());

    // The block's IPFIX message as a UDP/4739 datagram, read by tshark's IPFIX dissector.
    const QByteArray ipfix(reinterpret_cast<const char*>(block.data()) + 8, int(block.size() - 8));
    QString text;
    for (int i = 0; i < ipfix.size(); i += 16)
        text += QStringLiteral("%1 %2\n").arg(i, 6, 16, QLatin1Char('0')).arg(QString::fromLatin1(ipfix.mid(i, 16).toHex(' ')));
    QFile hexFile(dir.filePath(QStringLiteral("ipfix.txt")));
    ASSERT_TRUE(hexFile.open(QIODevice::WriteOnly));
    hexFile.write(text.toLatin1());
    hexFile.close();
    const QString ipfixPcap = dir.filePath(QStringLiteral("ipfix.pcap"));
    ASSERT_EQ(kivtest::run(QStringLiteral("text2pcap"), {"-u", "4739,4739", hexFile.fileName(), ipfixPcap}), 0);
    QString decoded;
    ASSERT_EQ(kivtest::run(QStringLiteral("tshark"), {"-r", ipfixPcap, "-V"}, &decoded, 30000), 0);
    for (const char* line : {"Version: 10", "Field Count: 2", "Type 1: Value (hex bytes): 73 74 75 64 69 6f 2d 37",
                             "Type 2: Value (hex bytes): 00 01 11 70"})
        EXPECT_TRUE(decoded.contains(QLatin1String(line))) << line << "\n" << decoded.toStdString();

    // Every RSVP frame A sent passes tshark's checks.
    QString verbose;
    ASSERT_EQ(kivtest::run(QStringLiteral("tshark"), {"-r", pcap(), "-Y", QStringLiteral("rsvp && ip.src == %1").arg(addressA), "-V"},
                           &verbose, 60000),
              0);
    const int fromA = verbose.count(QRegularExpression(QStringLiteral("(^|\n)Frame \\d+:")));
    EXPECT_GE(fromA, 8);
    EXPECT_EQ(verbose.count(QRegularExpression(QStringLiteral("Message Checksum: 0x[0-9a-f]{4} \\[correct\\]"))), fromA);
    EXPECT_EQ(verbose.count(QRegularExpression(QStringLiteral("[Mm]alformed"))), 0);
    EXPECT_EQ(verbose.count(QRegularExpression(QStringLiteral("Expert Info \\((Warning|Error)"))), 0) << verbose.toStdString();
    EXPECT_EQ(verbose.count(QStringLiteral("Sending TTL: 255")), fromA);
}

TEST_F(RsvpKivdNetns, UnknownClassTimeOutAndPathTearAtB)
{
    e2e::Daemon kivdB;
    startKivd(kivdB, b);
    Peer sender(a);
    ASSERT_TRUE(sender.ok());
    ReceiveRecorder recorder;

    // A Path with a class-200 object: B answers PathErr 13, value 200 x 256 + C-type, to the
    // RSVP_HOP address.
    const rsvp_session flow = flowSession(addressA, 6000, addressB, 5004);
    ASSERT_TRUE(sender.send(pathMessage(flow, 1000, {hex({"0008 c807 01020304"})}), addressA, addressB));
    sender.receiveUntil(1, 5000);
    ASSERT_EQ(received().size(), 1u) << kivdB.output().toStdString();
    const Bytes& err = received()[0].bytes;
    EXPECT_EQ(err[1], RSVP_MSG_PATH_ERR);
    // SESSION (12 bytes), then ERROR_SPEC: node, flags, code, value.
    ASSERT_GE(err.size(), 8u + 12u + 12u);
    EXPECT_EQ(rsvpwire::get32(&err[8 + 12 + 4]), rsvpwire::get32(rsvpwire::addressField(addr(addressB))));
    EXPECT_EQ(err[8 + 12 + 9], 13);
    EXPECT_EQ(rsvpwire::get16(&err[8 + 12 + 10]), 200 * 256 + 7);

    // A sender that dies without a PathTear: B times its state out after 5R, within one tick
    // (and the whole second of its clock) more.
    const int mark = kivdB.output().size();
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(sender.send(pathMessage(flow, 1000, {dataObject(RSVP_METADATA, {4, 5})}), addressA, addressB));
    const double timedOut = waitForLine(kivdB, "is timing out", mark, since, 12000);
    EXPECT_GE(timedOut, 4.9) << kivdB.output().mid(mark).toStdString();
    EXPECT_LE(timedOut, 5.0 + 2.0 + 1.0 + 0.5);

    // A PathTear removes the state at once.
    const int mark2 = kivdB.output().size();
    const rsvp_session other = flowSession(addressA, 6002, addressB, 5004);
    ASSERT_TRUE(sender.send(pathMessage(other, 30000, {dataObject(RSVP_METADATA, {6})}), addressA, addressB));
    kivtest::waitUntil([] { return false; }, 300);
    QElapsedTimer tear;
    tear.start();
    ASSERT_TRUE(sender.sendTear(other, addressA, addressB));
    const double removed = waitForLine(kivdB, "is being removed", mark2, tear, 3000);
    EXPECT_GE(removed, 0.0) << kivdB.output().mid(mark2).toStdString();
    EXPECT_LT(removed, 1.0);
    EXPECT_EQ(kivdB.output().indexOf("is timing out", mark2), -1);

    capture.stop();
    EXPECT_EQ(kivdB.stop(), 0);
    EXPECT_FALSE(kivdB.output().contains("AddressSanitizer"));
    // The PathErr left B without router alert.
    const std::vector<Frame> frames = readPcap(pcap());
    int errors = 0;
    for (const Frame& f : frames)
        if (f.type() == RSVP_MSG_PATH_ERR) {
            ++errors;
            EXPECT_FALSE(f.routerAlert);
            EXPECT_EQ(f.source, QByteArray(addressB));
        }
    EXPECT_EQ(errors, 1);
}

// A flow whose source is not an address of this host: the send socket cannot be bound, so the
// signalling fails at once, the session is gone, and no refresh tries again.
TEST_F(RsvpKivdNetns, NonLocalSourceEndsAtOnceAndStaysQuiet)
{
    e2e::Daemon kivdA;
    startKivd(kivdA, a);
    const int mark = kivdA.output().size();
    {
        MetadataClient client;
        ASSERT_TRUE(client.start(a, kivdA.port(), "10.47.0.9", "set -1")) << client.output().toStdString()
                                                                         << kivdA.output().toStdString();
        kivdA.waitForOutput("Failed to bind socket", 2000);
        const int afterSet = kivdA.output().size();
        // Three refresh periods of 2 s with the client still there.
        kivdA.waitForOutput("\x01never", 6500);
        const QByteArray later = kivdA.output().mid(afterSet);
        EXPECT_FALSE(later.contains("Failed to bind socket")) << later.toStdString();
        EXPECT_FALSE(later.contains("NoRoute")) << later.toStdString();
    }
    capture.stop();
    EXPECT_EQ(kivdA.stop(), 0);
    const QByteArray all = kivdA.output().mid(mark);
    EXPECT_EQ(all.count("Failed to bind socket"), 1) << all.toStdString();
    EXPECT_TRUE(kivdA.output().contains("RSVP sessions held at stop: 0")) << kivdA.output().mid(mark).toStdString();
    EXPECT_FALSE(kivdA.output().contains("AddressSanitizer"));
    for (const Frame& f : readPcap(pcap()))
        EXPECT_NE(f.type(), RSVP_MSG_PATH) << "no Path leaves A for the refused flow";
}

} // namespace
