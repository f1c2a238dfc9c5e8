// The layer-2 adapter base: the SysObjectId codec, the per-interface settings, the departure
// reports and the interface-controller map.
#include "L2ServiceFixture.h"
#include "OutputCapture.h"

#include "l2/Layer2Controller.h"
#include "l2/RecordFilling.h"

using namespace l2test;
using kivtest::OutputCapture;

namespace {

// Empty text gives an empty array, which the decode table uses for the "no bytes at all" case.
QByteArray bytes(const char* hexText) { return QByteArray::fromHex(hexText); }

TEST(SysObjectId, EncodesAndDecodesTheBerForm)
{
    struct Case {
        std::vector<uint32_t> ids;
        const char* ber; // null: refused
    };
    // Each 32-bit arc is written in base-128 groups, as the 0xFFFFFFFF case shows. {6,1} and
    // {1,40} are refused, because BER allows a first arc of only 0 to 2 and, below 2, a second arc
    // under 40. A single arc and a list of 130 arcs are refused as well.
    const std::vector<Case> encodeCases = {
        {{1, 3, 6, 1, 4, 1, 9}, "06062b0601040109"},
        {{1, 3, 6, 1, 4, 1, 200}, "06072b060104018148"},
        {{1, 3, 0xFFFFFFFFu}, "06062b8fffffff7f"},
        {{6, 1}, nullptr},
        {{1, 40}, nullptr},
        {{1}, nullptr},
        {std::vector<uint32_t>(130, 1), nullptr},
    };
    for (const Case& c : encodeCases) {
        QByteArray out;
        // The return value must match whether the case expects bytes; on a mismatch, the arc count
        // printed identifies the case.
        EXPECT_EQ(Layer2Adapter::encodeSysObjectId(c.ids, out), c.ber != nullptr) << c.ids.size();
        if (c.ber) {
            EXPECT_EQ(out.toHex(), QByteArray(c.ber));
        }
    }

    struct Decode {
        const char* ber;
        const char* text; // null: refused
    };
    // Empty input and zero-length content both read as "0.0". The largest 32-bit arc comes back
    // unchanged. The remaining inputs are malformed and must be refused.
    const std::vector<Decode> decodeCases = {
        {"06062b0601040109", "1.3.6.1.4.1.9"},
        {"", "0.0"},
        {"0600", "0.0"},
        {"06062b8fffffff7f", "1.3.4294967295"},
        {"06052b", nullptr},
        {"06022b81", nullptr},
        {"07012b", nullptr},
        // A sub-identifier beyond 32 bits is refused, not wrapped.
        {"06072b9080808000", nullptr},
    };
    for (const Decode& c : decodeCases) {
        SCOPED_TRACE(c.ber);
        QString text;
        EXPECT_EQ(Layer2Adapter::sysObjectIdToText(bytes(c.ber), text), c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(text, QString::fromLatin1(c.text));
        }
    }

    QByteArray out;
    EXPECT_TRUE(Layer2Adapter::sysObjectIdFromText(QStringLiteral("1.3.6"), out));
    // A non-numeric arc, empty text, an empty arc and a trailing dot are all refused. The capture
    // keeps the log lines they produce out of the test output.
    for (const char* bad : {"1.3.x", "", "1..3", "1.3."}) {
        OutputCapture capture;
        EXPECT_FALSE(Layer2Adapter::sysObjectIdFromText(QString::fromLatin1(bad), out)) << bad;
    }
    // "1.3.x" is checked again on its own, so the log line naming the piece that failed can be
    // read.
    OutputCapture capture;
    EXPECT_FALSE(Layer2Adapter::sysObjectIdFromText(QStringLiteral("1.3.x"), out));
    EXPECT_TRUE(capture.contains("Cannot decode 'x' as integer"));
}

TEST(Layer2Identity, SystemNameAndDescriptions)
{
    EXPECT_FALSE(Layer2Adapter::systemName().isEmpty());
    // The system name is non-empty and at most 15 characters long.
    EXPECT_LE(Layer2Adapter::systemName().size(), 15);
    EXPECT_EQ(Layer2Adapter::productDescription(), QStringLiteral("KIV on Linux"));
    EXPECT_FALSE(Layer2Adapter::osDescription().isEmpty());
    Logger& logger = LoggerRepository::getLogger("server.protocols.odp");
    const QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    // Loopback is never offered as a selectable interface.
    EXPECT_FALSE(Layer2Adapter::isInterfaceSelectable(lo, logger));
    for (const QNetworkInterface& i : Layer2Adapter::ipEnabledInterfaces(logger))
        EXPECT_NE(i.name(), QStringLiteral("lo")); // no hardware address
}

// The empty SetUp leaves the fixture unstarted, so each case below writes and starts its own
// configuration.
class InterfaceSettingsTest : public L2ServiceFixture {
protected:
    void SetUp() override {}
};

TEST_F(InterfaceSettingsTest, FirstKeyPresentDecidesInLookupOrder)
{
    const QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    const QByteArray index = QByteArray::number(lo.index());
    struct Case {
        QByteArray ini;
        bool listenOnly;
    };
    // The lookup order is interface name, then interface index, then `*`; the first key present
    // decides. For example, in the fourth case the index key says true, so the `*` key's false is
    // never read. In the fifth case the name's true beats the index's false.
    const std::vector<Case> cases = {
        {"", false},
        {"interface[*].listen_only=true\n", true},
        {"interface[lo].listen_only=false\ninterface[*].listen_only=true\n", false},
        {"interface[" + index + "].listen_only=true\ninterface[*].listen_only=false\n", true},
        {"interface[lo].listen_only=true\ninterface[" + index + "].listen_only=false\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini.toStdString());
        // The "[ODP]" header puts the keys under the same protocol name that is passed to
        // isInterfaceListenOnly.
        start(("[ODP]\n" + c.ini).constData());
        EXPECT_EQ(Layer2Adapter::isInterfaceListenOnly(lo, QStringLiteral("ODP")), c.listenOnly);
        // Tearing down between cases lets DynConf start again with the next file.
        TearDown();
    }
}

// A protocol adapter of the base alone.
class BareAdapter : public Layer2Adapter {
public:
    // Takes the fixture's dispatchers, so everything this adapter reports reaches the fixture's
    // services.
    explicit BareAdapter(ProtocolManager& m)
        : Layer2Adapter(QStringLiteral("ODP"), m.getServiceDispatcher(), m.getProtocolDispatcher())
    {
    }
    bool isRunning() override { return false; }
    int start() override { return 0; }
    int stop() override { return 0; }
    // Reports are tagged with the ODP protocol id.
    uint64_t protocolId() const override { return protocolIdOf(QStringLiteral("ODP")); }
};

class DepartureTest : public L2ServiceFixture {};

TEST_F(DepartureTest, DepartureReportsWhatWasReported)
{
    BareAdapter bare(*protocols);
    // Never reported: nothing is sent and no state stays.
    bare.peerDepartedSlot(QStringLiteral("eth0"), QStringLiteral("sw"), QStringLiteral("p"));
    EXPECT_FALSE(bare.hasPeerState(QStringLiteral("eth0"), QStringLiteral("sw"), QStringLiteral("p")));
    EXPECT_TRUE(client->events.empty());

    XdrRecord<kiv_psb_nghbr_t> n;
    ASSERT_TRUE(initPsbNeighbor(n.value, QStringLiteral("eth0"), QStringLiteral("sw"), QStringLiteral("p")));
    // The neighbour carries the same protocol id the departure will report under.
    n.value.nghbr.proto_id = bare.protocolId();
    bare.reportNeighbor(fid::service::NeighborArrived, n.value);
    XdrRecord<kiv_psb_loc_t> l;
    ASSERT_TRUE(initPsbLocation(l.value, QStringLiteral("eth0"), QStringLiteral("sw"), QStringLiteral("p"), bare.protocolId()));
    // Gives the location content, so it is stored.
    l.value.location.elin = kivDup(utf8("911"));
    bare.reportLocation(fid::service::LocationArrived, l.value);
    PeerState& state = bare.peerState(QStringLiteral("eth0"), QStringLiteral("sw"), QStringLiteral("p"));
    // Reporting alone does not set these flags. The test sets both, and with both set the
    // departure withdraws the neighbour and the location; with no state, the earlier departure
    // sent nothing.
    state.neighbourReported = state.locationReported = true;
    ASSERT_EQ(neighbors->cachedNeighbors(), 1u);
    ASSERT_EQ(locations->storedLocations(), 1u);

    // Events from the arrivals are dropped, so only those caused by the departure are counted.
    client->events.clear();
    bare.peerDepartedSlot(QStringLiteral("eth0"), QStringLiteral("sw"), QStringLiteral("p"));
    EXPECT_EQ(neighbors->cachedNeighbors(), 0u);
    EXPECT_EQ(locations->storedLocations(), 0u);
    ASSERT_EQ(client->events.size(), 3u);
    EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_NGHBR_DEPARTED));
    EXPECT_EQ(client->events[1].code, uint32_t(KIV_EVENT_LOCATION_CHANGED));
    // The departure also removes the peer's state.
    EXPECT_FALSE(bare.hasPeerState(QStringLiteral("eth0"), QStringLiteral("sw"), QStringLiteral("p")));
}

// Interface controllers whose start and stop the test decides.
struct FakeTypes;
class FakeController;

// start returns the result chosen by the test. stop records the goodbye flag and returns false
// while holdsOn is set, which keeps the entry in the map as if it were still sending its goodbye.
class FakeIfController {
public:
    FakeIfController(FakeController& c, const QNetworkInterface& i, bool startResult);
    ~FakeIfController();
    bool start() { return _startResult; }
    bool stop(bool goodbye)
    {
        stoppedWithGoodbye = goodbye;
        return !holdsOn;
    }
    FakeController& controller;
    QString name;
    bool _startResult;
    bool holdsOn = false;
    bool stoppedWithGoodbye = false;
    // Counts live instances across all creations, so a test can prove that failed or removed
    // controllers were deleted.
    static int alive;
};
int FakeIfController::alive = 0;

class FakeCreator : public IfControllerCreator<FakeIfController> {
public:
    FakeCreator(const QNetworkInterface& i, QMap<QString, FakeIfController*>& map, Layer2ControllerBase& c, Logger& l,
                bool startResult = true)
        : IfControllerCreator(i, map, c, l), _startResult(startResult)
    {
    }
    FakeIfController* create() override;

private:
    bool _startResult;
};

struct FakeTypes {
    using IfController = FakeIfController;
    using Creator = FakeCreator;
};

// `add` runs FakeCreator through the event loop, which goes around the selectability check that
// createIfController makes, so loopback can be used.
class FakeController : public Layer2Controller<FakeTypes> {
public:
    FakeController() : Layer2Controller(LoggerRepository::getLogger("server.protocols.odp"), nullptr) {}
    QString protocolName() const override { return QStringLiteral("ODP"); }
    // The selectable check needs a real interface; the map logic does not.
    bool add(const QNetworkInterface& i, bool startResult)
    {
        FakeCreator creator(i, _map, *this, _logger, startResult);
        MainEventLoop::runInEventLoopThread(creator);
        return creator.result();
    }
};

FakeIfController::FakeIfController(FakeController& c, const QNetworkInterface& i, bool startResult)
    : controller(c), name(i.name()), _startResult(startResult)
{
    ++alive;
}
// Tells the controller to drop this name from its map, keeping the map consistent whenever an
// instance is deleted.
FakeIfController::~FakeIfController()
{
    --alive;
    controller.interfaceGone(name);
}
FakeIfController* FakeCreator::create()
{
    return new FakeIfController(static_cast<FakeController&>(_controller), _interface, _startResult);
}

TEST(Layer2ControllerMap, CreateRemoveStopAll)
{
    MainEventLoop::switchToUsingMainThread(true);
    const QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    {
        FakeController controller;
        int lastDown = 0;
        QObject::connect(&controller, &Layer2ControllerBase::lastInterfaceDown, [&] { ++lastDown; });
        // createIfController checks selectability first and refuses loopback before anything is
        // created.
        EXPECT_FALSE(controller.createIfController(lo)); // loopback is never selectable
        // A controller that fails to start is neither kept nor left alive.
        EXPECT_FALSE(controller.add(lo, false));
        EXPECT_EQ(FakeIfController::alive, 0);
        ASSERT_TRUE(controller.add(lo, true));
        FakeIfController* first = controller.ifController(lo);
        // A second add for the same interface fails and keeps the first controller.
        EXPECT_FALSE(controller.add(lo, true));
        EXPECT_EQ(controller.ifController(lo), first);
        EXPECT_EQ(FakeIfController::alive, 1);
        // holdsOn makes stop return false. Removal still reports success, but the entry stays
        // until the goodbye is finished.
        first->holdsOn = true;
        EXPECT_TRUE(controller.removeIfController(lo, true));
        EXPECT_TRUE(first->stoppedWithGoodbye);
        EXPECT_TRUE(controller.hasIfController(lo)); // still sending its goodbye
        first->holdsOn = false;
        // With holdsOn cleared, stopAll stops and deletes every controller, and lastInterfaceDown
        // fires exactly once.
        EXPECT_TRUE(controller.stopAll());
        EXPECT_EQ(FakeIfController::alive, 0);
        EXPECT_EQ(lastDown, 1);
        // Removing an interface that has no controller returns false.
        EXPECT_FALSE(controller.removeIfController(lo, false));
        // This controller is left in the map on purpose; the alive count after the block shows the
        // destructor deleted it.
        ASSERT_TRUE(controller.add(lo, true));
        // Deleting the controller takes what is left with it.
    }
    EXPECT_EQ(FakeIfController::alive, 0);
    MainEventLoop::switchToUsingMainThread(false);
}

} // namespace
