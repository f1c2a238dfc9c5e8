/*
 * Tests the real interface notifier against kernel changes. The test creates a veth pair in the
 * host namespace, moves its peer into a scratch Netns, and drives the host end through `ip`
 * commands, checking after each step the exact events reported for that end. The receiver drops
 * events for every other interface, so unrelated host activity does not disturb the sequences.
 * Without root or namespace support, the fixture skips.
 */
#include "DriverTestSupport.h"
#include "driver/NetworkInterfaceNotifier.h"

#include <QElapsedTimer>
#include <QObject>

#include <gtest/gtest.h>

#include <unistd.h>

using kiv::NetworkInterfaceNotifier;
using kivtest::Netns;
using kivtest::waitUntil;

// Collects, in arrival order, only the events whose interface name equals watched.
class InterfaceEventReceiver : public QObject {
    Q_OBJECT

public:
    QString watched;
    QList<NetworkInterfaceNotifier::EventType> events;

public Q_SLOTS:
    void onChanged(NetworkInterfaceNotifier::EventType ev, const QString& netifName)
    {
        if (netifName == watched)
            events.append(ev);
    }
};

namespace {

using Events = QList<NetworkInterfaceNotifier::EventType>;

// Joins event names with spaces so that a mismatch prints as readable text.
std::string names(const Events& events)
{
    std::string text;
    for (auto e : events)
        text += std::string(text.empty() ? "" : " ") + NetworkInterfaceNotifier::eventTypeName(e);
    return text;
}

// Connecting and disconnecting with no notifier running must neither fail nor deliver anything.
TEST(InterfaceEventsGlobal, ConnectingWithoutANotifierDoesNothing)
{
    InterfaceEventReceiver receiver;
    kiv::connectNetworkInterfaceChanged(&receiver, SLOT(onChanged(NetworkInterfaceNotifier::EventType, QString)));
    kiv::disconnectNetworkInterfaceChanged(&receiver, SLOT(onChanged(NetworkInterfaceNotifier::EventType, QString)));
    kiv::disconnectNetworkInterfaceChanged(&receiver);
    kiv::stopNetworkInterfaceNotifier();
    EXPECT_TRUE(receiver.events.isEmpty());
}

// The host's own interfaces change with `ip`; the kernel's change messages wake the notifier, so
// each step's events arrive well before its ten-second poll.
class InterfaceEventsNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "changing interfaces needs root";
        peer = std::make_unique<Netns>();
        if (!peer->ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        // With pid 123456 and the first test, 123456 % 100000 gives "kvn23456x1". The modulo keeps
        // the name within Linux's 15-character interface name limit.
        name = QStringLiteral("kvn%1x%2").arg(::getpid() % 100000).arg(++counter);
        receiver.watched = name;
        kiv::startNetworkInterfaceNotifier();
        kiv::connectNetworkInterfaceChanged(&receiver, SLOT(onChanged(NetworkInterfaceNotifier::EventType, QString)));
    }

    void TearDown() override
    {
        // Disconnects before stopping, then pumps the loop for 20 ms so queued deliveries run
        // before the link is removed.
        kiv::disconnectNetworkInterfaceChanged(&receiver);
        kiv::stopNetworkInterfaceNotifier();
        waitUntil([] { return false; }, 20);
        if (created)
            kivtest::run(QStringLiteral("ip"), {"link", "del", name});
    }

    // Runs one `ip` command and checks the events it brings, in order and within a second.
    void step(const QStringList& args, const Events& expected)
    {
        SCOPED_TRACE(args.join(' ').toStdString());
        receiver.events.clear();
        QString out;
        ASSERT_EQ(kivtest::run(QStringLiteral("ip"), args, &out), 0) << out.toStdString();
        QElapsedTimer timer;
        timer.start();
        // Waits for at least the expected count. The 300 ms wait below then catches any surplus
        // events, which the comparison reports.
        waitUntil([&] { return receiver.events.size() >= expected.size(); }, 1000);
        const qint64 elapsed = timer.elapsed();
        // Anything more that would follow.
        waitUntil([] { return false; }, 300);
        EXPECT_EQ(names(receiver.events), names(expected));
        // Under a second shows the events came from the kernel's messages, not from the ten-second
        // poll.
        EXPECT_LT(elapsed, 1000);
    }

    static int counter;
    std::unique_ptr<Netns> peer;
    QString name;
    bool created = false;
    InterfaceEventReceiver receiver;
};

int InterfaceEventsNetnsTest::counter = 0;

TEST_F(InterfaceEventsNetnsTest, IpLinkAndAddrProduceTheirEventSequences)
{
    using N = NetworkInterfaceNotifier;
    step({"link", "add", name, "type", "veth", "peer", "name", "kvp", "netns", peer->name()}, {N::NEW_LINK, N::IF_DOWN});
    // Set only after creation succeeds, so TearDown deletes the link only when it exists.
    created = true;
    // Turning off address generation keeps kernel-made IPv6 addresses from adding NEW_ADDR events
    // to later steps.
    step({"link", "set", name, "addrgenmode", "none"}, {});
    // Only the peer changes, in the other namespace, so the watched name sees nothing.
    step({"-n", peer->name(), "link", "set", "kvp", "up"}, {});
    // With both ends now up, the link reports up and then running.
    step({"link", "set", name, "up"}, {N::IF_UP, N::IF_RUNNING});
    step({"addr", "add", "10.78.0.1/24", "dev", name}, {N::NEW_ADDR});
    step({"addr", "add", "10.78.0.2/24", "dev", name}, {N::NEW_ADDR});
    step({"addr", "del", "10.78.0.2/24", "dev", name}, {N::DEL_ADDR});
    // One address remains after the delete above, so going down removes just that one.
    step({"link", "set", name, "down"}, {N::DEL_ADDR, N::IF_DOWN});
    step({"link", "set", name, "up"}, {N::IF_UP, N::NEW_ADDR, N::IF_RUNNING});
    step({"link", "del", name}, {N::DEL_ADDR, N::IF_DOWN, N::DEL_LINK});
    // The link is gone, so TearDown must not delete it again.
    created = false;
}

} // namespace

#include "InterfaceEventsNetnsTest.moc"
