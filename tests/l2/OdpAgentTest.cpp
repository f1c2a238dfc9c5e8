// One ODP interface agent over the fake packet driver on the loopback interface: the fast start
// with its Trigger TLV and spacing, the neighbour table and its limits, identity changes,
// goodbyes and listen-only mode. Frames are read back with our own decoder.
#include "DriverTestSupport.h"
#include "OdpTestFrames.h"
#include "OutputCapture.h"

#include "l2/odp/OdpController.h"

#include "config/DynConf.h"
#include "runtime/MainEventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kiv;
using namespace l2test;
using kivtest::FakeDriver;
using kivtest::OutputCapture;
using kivtest::waitUntil;

namespace {

// The sender address that deliver() uses unless it is given another.
const QByteArray peerMac = QByteArray::fromHex("0a0000000002");

// One driver record: the 16-byte header (length in its last two bytes), then the frame.
QByteArray record(const QByteArray& frame)
{
    // Example: a 60-byte frame gives a length of 76 (0x4c), so byte 14 holds 0x4c and byte 15
    // holds 0. The length counts the header, and its low byte comes first.
    QByteArray r(16, '\0');
    const int length = frame.size() + 16;
    r[14] = char(length & 0xff);
    r[15] = char(length >> 8);
    return r + frame;
}

// The peer signals a controller forwarded: (device id, port id) per signal.
struct PeerSignals {
    explicit PeerSignals(OdpController& c)
    {
        // Each lambda stores the second string argument, the device id. hello stores the flag, and
        // down counts the signals.
        QObject::connect(&c, &Layer2ControllerBase::peerArrived, [this](const QString&, const QString& d, const QString&) { arrived.append(d); });
        QObject::connect(&c, &Layer2ControllerBase::peerModified, [this](const QString&, const QString& d, const QString&) { modified.append(d); });
        QObject::connect(&c, &Layer2ControllerBase::peerDeparted, [this](const QString&, const QString& d, const QString&) { departed.append(d); });
        QObject::connect(&c, &OdpController::odpHelloLldp, [this](const QString&, bool lldp) { hello.append(lldp); });
        QObject::connect(&c, &Layer2ControllerBase::lastInterfaceDown, [this] { ++down; });
    }
    QStringList arrived, modified, departed;
    QList<bool> hello;
    int down = 0;
};

// Agents on interfaces that are not selectable (loopback) for the test's sake.
class TestController : public OdpController {
public:
    TestController() : OdpController(5, nullptr) {}
    // Builds the agent in the event loop thread. It returns the agent registered for the
    // interface, or nullptr when creation failed.
    OdpIfController* add(const QNetworkInterface& i, bool listenOnly)
    {
        OdpIfControllerCreator creator(i, _map, *this, _logger, listenOnly);
        MainEventLoop::runInEventLoopThread(creator);
        return creator.result() ? ifController(i) : nullptr;
    }
};

class OdpAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Written with an empty [ODP] section, the configuration leaves every setting at its
        // default.
        MainEventLoop::switchToUsingMainThread(true);
        const QString file = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[ODP]\n");
        f.close();
        ASSERT_EQ(DynConf::init(file, LoggerRepository::getLogger("server.services")), 0);
        // The template with device id "me" is in place before any agent starts, so every frame
        // sent carries "me".
        OdpPacket t;
        t.addTlv(new DeviceIdTlv(QStringLiteral("me")));
        controller = std::make_unique<TestController>();
        controller->update(t);
    }
    void TearDown() override
    {
        controller.reset();
        // Writes still completing hold their device: let them finish while the driver lives.
        settle(100);
        // Deletes the objects scheduled with deleteLater before the configuration they may read is
        // shut down.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        DynConf::shutdown();
        MainEventLoop::switchToUsingMainThread(false);
    }
    OdpIfController* startAgent(bool listenOnly = false)
    {
        OdpIfController* agent = controller->add(lo, listenOnly);
        EXPECT_NE(agent, nullptr);
        return agent;
    }
    void deliver(OdpPacket& packet, const QByteArray& source = peerMac) { driver.deliver(record(odpFrame(packet, source))); }
    // Runs the event loop for the given time; the condition is never met.
    void settle(int ms = 50) { waitUntil([] { return false; }, ms); }

    QTemporaryDir _dir;
    FakeDriver driver;
    QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    std::unique_ptr<TestController> controller;
};

TEST_F(OdpAgentTest, FastStartSendsTriggersOneSecondApartAndANewPeersTriggerIsAnswered)
{
    QElapsedTimer clock;
    clock.start();
    OdpIfController* agent = startAgent();
    // The first frame must come within a second, plus a margin.
    ASSERT_TRUE(waitUntil([&] { return driver.frames.size() >= 1; }, 1200));
    EXPECT_LT(clock.elapsed(), 1100);
    const qint64 first = clock.elapsed();
    ASSERT_TRUE(waitUntil([&] { return driver.frames.size() >= 2; }, 1500));
    // The second Trigger frame follows about a second after the first.
    EXPECT_NEAR(double(clock.elapsed() - first), 1000.0, 150.0);
    for (const QByteArray& frame : driver.frames) {
        DecodedFrame d = decodeFrame(frame);
        ASSERT_TRUE(d.packet);
        EXPECT_TRUE(d.hasTrigger());
        EXPECT_EQ(d.device(), QStringLiteral("me"));
        // The default group address and SNAP OUI.
        EXPECT_EQ(d.header.destination, 0x034b49560001ull);
        EXPECT_EQ(d.header.snapOui, 0x0a4b49u);
    }

    // A new neighbour with a Trigger TLV ends the fast start and is answered once the second
    // since the last frame is over; its known successor's trigger is not answered.
    const int before = driver.frames.size();
    clock.restart();
    auto peer = peerPacket(QStringLiteral("sw"), QStringLiteral("p1"));
    peer->addTlv(new TriggerTlv(QByteArray::fromHex("20020001")));
    deliver(*peer);
    ASSERT_TRUE(waitUntil([&] { return driver.frames.size() > before; }, 1200));
    // The answer to the new peer must come within about a second of its frame, plus a margin.
    EXPECT_LE(clock.elapsed(), 1150);
    EXPECT_EQ(agent->sendState(), int(OdpIfController::Steady));
    EXPECT_FALSE(decodeFrame(driver.frames.last()).hasTrigger());
    EXPECT_EQ(agent->peerCount(), 1u);
    deliver(*peer);
    // The same peer's trigger is delivered again and the test waits past a second; no frame beyond
    // the answer may follow.
    settle(1300);
    EXPECT_EQ(driver.frames.size(), before + 1);
}

TEST_F(OdpAgentTest, NeighbourTableArrivalsChangesDeparturesAndRefusals)
{
    OdpIfController* agent = startAgent();
    PeerSignals spy(*controller);
    const QStringList& arrived = spy.arrived;
    const QStringList& modified = spy.modified;
    const QStringList& departed = spy.departed;
    const QList<bool>& hello = spy.hello;

    auto a = peerPacket(QStringLiteral("sw"), QStringLiteral("p1"));
    // The hello signal reports true for this Protocol Hello TLV.
    a->addTlv(new ProtocolHelloTlv(QByteArray::fromHex("00000088cc")));
    deliver(*a);
    ASSERT_TRUE(waitUntil([&] { return arrived.size() == 1; }, 1000));
    EXPECT_EQ(arrived[0], QStringLiteral("sw"));
    ASSERT_EQ(hello.size(), 1);
    EXPECT_TRUE(hello[0]);
    ASSERT_NE(agent->peerPacket(QStringLiteral("sw"), QStringLiteral("p1")), nullptr);

    deliver(*a); // unchanged
    auto changed = peerPacket(QStringLiteral("sw"), QStringLiteral("p1"));
    changed->addTlv(new MtuTlv(1400));
    deliver(*changed);
    ASSERT_TRUE(waitUntil([&] { return modified.size() == 1; }, 1000));
    // Hello is signalled for each of the three packets, while only the one with an MTU TLV counts
    // as modified.
    EXPECT_EQ(hello.size(), 3);

    struct Refused {
        const char* name;
        QByteArray frame;
        const char* line;
    };
    // Each of these must leave the table and the signal counts as they were. They are a packet
    // with no PortId, a goodbye from an unknown peer, an older version from the known peer, a
    // frame shorter than its declared length, and a frame with another OUI.
    auto noPort = peerPacket(QStringLiteral("x"), QString());
    auto departedFirst = peerPacket(QStringLiteral("y"), QStringLiteral("p"), 0);
    auto older = peerPacket(QStringLiteral("sw"), QStringLiteral("p1"));
    older->version = 1;
    auto whole = peerPacket(QStringLiteral("z"), QStringLiteral("p"));
    QByteArray cutShort = odpFrame(*whole, peerMac);
    // Keeps only the first 30 bytes of the frame.
    cutShort.chop(cutShort.size() - 30); // the 802.3 length announces more
    QByteArray lastTlvCut = odpFrame(*peerPacket(QStringLiteral("z"), QStringLiteral("p")), peerMac);
    const std::vector<Refused> refused = {
        {"no PortId", odpFrame(*noPort, peerMac), "missing the PortId TLV"},
        {"goodbye first", odpFrame(*departedFirst, peerMac), ""},
        {"older version", odpFrame(*older, peerMac), ""},
        {"shorter than declared", cutShort, "smaller that the size declared"},
        {"another OUI", odpFrame(*whole, peerMac, QByteArray::fromHex("034b49560001"), 0x0a0b0c), ""},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        OutputCapture capture;
        driver.deliver(record(r.frame));
        settle();
        EXPECT_EQ(agent->peerCount(), 1u);
        EXPECT_EQ(arrived.size(), 1);
        EXPECT_EQ(modified.size(), 1);
        EXPECT_EQ(departed.size(), 0);
        // Only the refusals that carry a non-empty line have their log checked.
        if (*r.line) {
            EXPECT_TRUE(capture.contains(r.line));
        }
    }

    // A time to live of 0 from a known peer removes it at once.
    auto gone = peerPacket(QStringLiteral("sw"), QStringLiteral("p1"), 0);
    deliver(*gone);
    ASSERT_TRUE(waitUntil([&] { return departed.size() == 1; }, 1000));
    EXPECT_EQ(agent->peerCount(), 0u);

    // Expiry after the time to live.
    auto brief = peerPacket(QStringLiteral("short"), QStringLiteral("p"), 1);
    deliver(*brief);
    ASSERT_TRUE(waitUntil([&] { return arrived.size() == 2; }, 1000));
    ASSERT_TRUE(waitUntil([&] { return departed.size() == 2; }, 2500));
    EXPECT_EQ(departed[1], QStringLiteral("short"));
}

TEST_F(OdpAgentTest, AtMostAThousandNeighboursPerInterface)
{
    OdpIfController* agent = startAgent();
    OutputCapture capture;
    // The bound is inclusive, so one neighbour more than the limit is sent and must be refused.
    for (int i = 0; i <= OdpIfController::maxPeers; ++i) {
        auto p = peerPacket(QStringLiteral("dev%1").arg(i), QStringLiteral("p"));
        deliver(*p);
    }
    ASSERT_TRUE(waitUntil([&] { return agent->peerCount() == size_t(OdpIfController::maxPeers); }, 5000));
    settle(100);
    EXPECT_EQ(agent->peerCount(), size_t(OdpIfController::maxPeers));
    EXPECT_TRUE(capture.contains("ODP: too many neighbors (>1000) on a single interface"));
    EXPECT_TRUE(capture.contains("Suspecting DOS attack."));
    // One leaves, a new one is taken.
    deliver(*peerPacket(QStringLiteral("dev0"), QStringLiteral("p"), 0));
    deliver(*peerPacket(QStringLiteral("newcomer"), QStringLiteral("p")));
    ASSERT_TRUE(waitUntil([&] { return agent->peerPacket(QStringLiteral("newcomer"), QStringLiteral("p")) != nullptr; }, 2000));
}

TEST_F(OdpAgentTest, ListenOnlyLearnsButNeverSends)
{
    // Listen-only mode: the agent must still learn the peer.
    OdpIfController* agent = startAgent(true);
    deliver(*peerPacket(QStringLiteral("sw"), QStringLiteral("p1")));
    ASSERT_TRUE(waitUntil([&] { return agent->peerCount() == 1; }, 1000));
    // Waiting longer than a fast start's first second proves nothing at all is written.
    settle(1300);
    EXPECT_EQ(driver.written, 0);
}

TEST_F(OdpAgentTest, IdentityChangeSendsAGoodbyeThenTheNewPacket)
{
    OdpIfController* agent = startAgent();
    ASSERT_TRUE(waitUntil([&] { return driver.frames.size() >= 1; }, 1200));
    const int before = driver.frames.size();
    OdpPacket renamed;
    renamed.addTlv(new DeviceIdTlv(QStringLiteral("me2")));
    controller->update(renamed);
    // The state changes as soon as the template is updated.
    EXPECT_EQ(agent->sendState(), int(OdpIfController::IdentityChange));
    ASSERT_TRUE(waitUntil([&] { return driver.frames.size() >= before + 2; }, 2500));
    DecodedFrame goodbye = decodeFrame(driver.frames[before]);
    DecodedFrame next = decodeFrame(driver.frames[before + 1]);
    ASSERT_TRUE(goodbye.packet && next.packet);
    EXPECT_EQ(goodbye.device(), QStringLiteral("me"));
    EXPECT_EQ(goodbye.packet->timeToLive, 0);
    EXPECT_EQ(next.device(), QStringLiteral("me2"));
    EXPECT_NE(next.packet->timeToLive, 0);
}

TEST_F(OdpAgentTest, StopSendsAGoodbyeOnlyAfterAFirstPacketAndAnUpdateKeepsIt)
{
    // Before the first packet: stopped at once, nothing sent.
    OdpIfController* early = startAgent();
    // Before its first frame the agent stops at once (true) and the caller deletes it. Nothing is
    // written and the controller no longer lists it.
    EXPECT_TRUE(early->stop(true));
    delete early;
    EXPECT_EQ(driver.written, 0);
    EXPECT_FALSE(controller->hasIfController(lo));

    OdpIfController* agent = startAgent();
    ASSERT_TRUE(waitUntil([&] { return driver.frames.size() >= 1; }, 1200));
    const int before = driver.frames.size();
    QPointer<OdpIfController> watch(agent);
    PeerSignals spy(*controller);
    // Once a frame has gone out, stop returns false. The agent then sends its goodbye and deletes
    // itself, which the QPointer watches for.
    EXPECT_FALSE(agent->stop(true));
    // A change of the template while the goodbye is pending does not hold it back.
    OdpPacket renamed;
    renamed.addTlv(new DeviceIdTlv(QStringLiteral("other")));
    controller->update(renamed);
    ASSERT_TRUE(waitUntil([&] { return watch.isNull(); }, 1500));
    // The controller signals lastInterfaceDown once, after the agent is gone.
    EXPECT_EQ(spy.down, 1);
    // Exactly one frame follows: the goodbye, still carrying the old name "me" despite the update.
    ASSERT_EQ(driver.frames.size(), before + 1);
    DecodedFrame goodbye = decodeFrame(driver.frames.last());
    ASSERT_TRUE(goodbye.packet);
    EXPECT_EQ(goodbye.packet->timeToLive, 0);
    EXPECT_EQ(goodbye.device(), QStringLiteral("me"));
}

} // namespace

namespace {

TEST_F(OdpAgentTest, AControllerGoingTakesEvenAnAgentOwingItsGoodbye)
{
    OdpIfController* agent = startAgent();
    ASSERT_TRUE(waitUntil([&] { return driver.frames.size() >= 1; }, 1200));
    const int before = driver.frames.size();
    QPointer<OdpIfController> watch(agent);
    // The agent owes a goodbye and is still waiting to send it.
    EXPECT_FALSE(agent->stop(true));
    controller.reset();
    // Destroying the controller destroys the waiting agent at once, and no goodbye is sent
    // afterwards.
    EXPECT_TRUE(watch.isNull());
    settle(1200);
    EXPECT_EQ(driver.frames.size(), before);
}

} // namespace
