/*
 * Tests the Windows interface notifier's polling logic with fakes registered in a GlobalsLocator.
 * FakeIpHelper supplies each adapter table, and FakeServiceManager counts driver service stops.
 * Tests drive polls through explicit poll() calls and power events through injectPowerEvent, and
 * capture the resulting events with record. Each reading's events reflect its difference from the
 * table kept from the reading before.
 */
#include "DriverTestSupport.h"
#include "driver/NetworkInterfaceNotifier.h"

#include "runtime/GlobalsLocator.h"
#include "platform/MessageWindow.h"
#include "platform/WinIpHelper.h"
#include "platform/WindowsServiceManager.h"

#include <QElapsedTimer>
#include <QHostAddress>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using kiv::IFConfData;
using kiv::NetworkInterfaceNotifier;
using kivtest::waitUntil;
using ::testing::HasSubstr;

namespace {

using Events = QList<NetworkInterfaceNotifier::EventType>;
// Short aliases for the event values used in the case tables.
constexpr auto NEW_LINK = NetworkInterfaceNotifier::NEW_LINK;
constexpr auto DEL_LINK = NetworkInterfaceNotifier::DEL_LINK;
constexpr auto NEW_ADDR = NetworkInterfaceNotifier::NEW_ADDR;
constexpr auto DEL_ADDR = NetworkInterfaceNotifier::DEL_ADDR;
constexpr auto IF_UP = NetworkInterfaceNotifier::IF_UP;
constexpr auto IF_DOWN = NetworkInterfaceNotifier::IF_DOWN;
constexpr auto IF_RUNNING = NetworkInterfaceNotifier::IF_RUNNING;
constexpr auto FORCE_UNBIND = NetworkInterfaceNotifier::FORCE_UNBIND;

// Joins event names with spaces so that a mismatch prints as readable text.
std::string names(const Events& events)
{
    std::string text;
    for (auto e : events)
        text += std::string(text.empty() ? "" : " ") + NetworkInterfaceNotifier::eventTypeName(e);
    return text;
}

// Hands out whatever adapters holds, or throws while fail is set, standing in for an unreadable
// adapter table.
class FakeIpHelper : public kiv::WinIpHelper {
public:
    QList<IFConfData> adapters;
    bool fail = false;

    QList<IFConfData> getAdapters() override
    {
        if (fail)
            throw std::runtime_error("adapter table unreadable");
        return adapters;
    }
    // One hour, far longer than any test here runs.
    int getPollInterval() override { return 3600000; }
};

class FakeService : public kiv::WindowsService {
public:
    explicit FakeService(int& stops, bool fails)
        : _stops(stops)
        , _fails(fails)
    {
    }
    bool start(uint32_t) override { return true; }
    // Every stop counts in the manager's shared counter, and it fails when stopFails was set at
    // the service's creation.
    bool stop(uint32_t) override
    {
        ++_stops;
        return !_fails;
    }
    const std::string& getErrorText() const override { return _text; }
    uint32_t getLastError() const override { return _fails ? 5 : 0; }

private:
    int& _stops;
    bool _fails;
    std::string _text = "the service did not stop";
};

class FakeServiceManager : public kiv::WindowsServiceManager {
public:
    int stops = 0;
    bool stopFails = false;
    std::vector<std::string> opened;
    // Records every service name asked for and hands out a new FakeService bound to stops and the
    // current stopFails.
    std::unique_ptr<kiv::WindowsService> getService(const std::string& name) override
    {
        opened.push_back(name);
        return std::make_unique<FakeService>(stops, stopFails);
    }
    bool isInstalled(const std::string&) override { return true; }
};

// An adapter reading; "lo" is a name the host knows.
IFConfData adapter(bool up, const QStringList& addresses, const QString& name = QStringLiteral("lo"))
{
    IFConfData d;
    d.name = name;
    d.operStatus = up ? IFConfData::Up : IFConfData::Down;
    for (const QString& a : addresses) {
        QNetworkAddressEntry e;
        e.setIp(QHostAddress(a));
        // All entries share prefix 24, so the cases differ only in addresses and status.
        e.setPrefixLength(24);
        d.addresses.push_back(e);
    }
    return d;
}

class NotifierFixture : public ::testing::Test {
protected:
    NotifierFixture()
    {
        // The locator resolves each interface through these lambdas to the fixture's members, so
        // tests can change the fakes in place between polls.
        globals.registerGlobal<kiv::WinIpHelper>([this]() -> kiv::WinIpHelper& { return ipHelper; });
        globals.registerGlobal<kiv::WindowsServiceManager>([this]() -> kiv::WindowsServiceManager& { return services; });
        // The message window factory is the real one.
        globals.registerGlobal<kiv::MessageWindowFactory>(&kiv::getMessageWindowFactory);
    }

    void record(NetworkInterfaceNotifier& n)
    {
        // Connected with the notifier as context, so recording stops when the notifier is
        // destroyed.
        QObject::connect(&n, &NetworkInterfaceNotifier::networkInterfaceChanged, &n,
                         [this](NetworkInterfaceNotifier::EventType ev, const QString& name) {
                             events.append(ev);
                             eventNames.append(name);
                         });
    }

    FakeIpHelper ipHelper;
    FakeServiceManager services;
    kiv::GlobalsLocator globals;
    Events events;
    QStringList eventNames;
};

struct TransitionCase {
    const char* name;
    QList<QList<IFConfData>> readings; // the first one is taken at construction
    Events expected;                   // after the last reading
};

TEST_F(NotifierFixture, ReadingsTurnIntoEvents)
{
    const QStringList two = {"10.1.0.1", "10.1.0.2"};
    // Going down removes every address first, even when the reading still lists them, and address
    // changes while down are ignored. Coming back up announces the addresses then current, and an
    // unknown host name gives nothing.
    const std::vector<TransitionCase> cases = {
        {"appears up", {{}, {adapter(true, two)}}, {NEW_LINK, IF_UP, NEW_ADDR, NEW_ADDR, IF_RUNNING}},
        {"appears down", {{}, {adapter(false, two)}}, {NEW_LINK, IF_DOWN}},
        {"gains an address", {{adapter(true, {"10.1.0.1"})}, {adapter(true, two)}}, {NEW_ADDR}},
        {"loses an address", {{adapter(true, two)}, {adapter(true, {"10.1.0.2"})}}, {DEL_ADDR}},
        {"trades one address for another", {{adapter(true, two)}, {adapter(true, {"10.1.0.1", "10.1.0.3"})}},
         {DEL_ADDR, NEW_ADDR}},
        {"same addresses in another order", {{adapter(true, two)}, {adapter(true, {"10.1.0.2", "10.1.0.1"})}}, {}},
        {"goes down without addresses", {{adapter(true, two)}, {adapter(false, {})}}, {DEL_ADDR, DEL_ADDR, IF_DOWN}},
        {"goes down keeping its addresses", {{adapter(true, two)}, {adapter(false, two)}},
         {DEL_ADDR, DEL_ADDR, IF_DOWN}},
        {"changes while down", {{adapter(false, two)}, {adapter(false, {"10.1.0.9"})}}, {}},
        {"comes back up with one address",
         {{adapter(true, two)}, {adapter(false, two)}, {adapter(true, {"10.1.0.1"})}},
         {IF_UP, NEW_ADDR, IF_RUNNING}},
        {"comes back up after being listed down with two",
         {{adapter(false, two)}, {adapter(true, {"10.1.0.1"})}},
         {IF_UP, NEW_ADDR, IF_RUNNING}},
        {"disappears while up", {{adapter(true, two)}, {}}, {DEL_ADDR, DEL_ADDR, IF_DOWN, DEL_LINK}},
        {"disappears while down", {{adapter(true, two)}, {adapter(false, two)}, {}}, {DEL_LINK}},
        {"a name the host does not know", {{}, {adapter(true, two, QStringLiteral("kivnosuch0"))}}, {}},
    };
    for (const TransitionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first reading is in place before construction, so it becomes the starting table
        // without events.
        ipHelper.adapters = c.readings.first();
        kiv::NetworkInterfaceNotifier_Win notifier(NetworkInterfaceNotifier::ALL_EVENTS, globals);
        record(notifier);
        for (int i = 1; i < c.readings.size(); ++i) {
            // Cleared before each poll, so only the last reading's transition is compared.
            events.clear();
            ipHelper.adapters = c.readings[i];
            notifier.poll();
        }
        EXPECT_EQ(names(events), names(c.expected));
        // Every event names the adapter of the last reading, or "lo" when that reading is empty.
        for (const QString& n : eventNames)
            EXPECT_EQ(n, c.readings.last().isEmpty() ? QStringLiteral("lo") : c.readings.last().first().name);
        events.clear();
        eventNames.clear();
    }
}

TEST_F(NotifierFixture, FirstReadingOnlyFillsTheTableAndFailuresKeepIt)
{
    ipHelper.adapters = {adapter(true, {"10.1.0.1"})};
    kiv::NetworkInterfaceNotifier_Win notifier(NetworkInterfaceNotifier::ALL_EVENTS, globals);
    record(notifier);
    // A poll that finds the same table reports nothing.
    notifier.poll();
    EXPECT_TRUE(events.isEmpty());

    ipHelper.fail = true;
    testing::internal::CaptureStderr();
    // A throwing helper is logged and the earlier table is kept, so the next good reading is
    // compared with it.
    notifier.poll();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("adapter table unreadable"));
    EXPECT_TRUE(events.isEmpty());

    ipHelper.fail = false;
    ipHelper.adapters = {};
    notifier.poll();
    // The kept table had one address, so the adapter's disappearance gives one DEL_ADDR before
    // IF_DOWN and DEL_LINK.
    EXPECT_EQ(names(events), names({DEL_ADDR, IF_DOWN, DEL_LINK}));
}

TEST_F(NotifierFixture, ConstructionNeedsTheIpHelper)
{
    kiv::GlobalsLocator empty;
    // Without a registered WinIpHelper, the constructor must throw the locator's runtime_error.
    try {
        kiv::NetworkInterfaceNotifier_Win notifier(NetworkInterfaceNotifier::ALL_EVENTS, empty);
        FAIL() << "constructed without an IP helper";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("cannot find a global instance for type \""));
    }
}

TEST_F(NotifierFixture, SuspendUnbindsEverythingAndResumeAnnouncesAnew)
{
    ipHelper.adapters = {adapter(true, {"10.1.0.1", "10.1.0.2"})};
    kiv::PowerAwareNetworkInterfaceNotifier notifier(NetworkInterfaceNotifier::ALL_EVENTS, globals);
    record(notifier);

    // Suspend reports FORCE_UNBIND alone and stops no service.
    kiv::injectPowerEvent(kiv::KIV_PBT_APMSUSPEND);
    ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }, 2000));
    // An extra pump so that any later event would show in the comparison.
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(names(events), names({FORCE_UNBIND}));
    EXPECT_EQ(services.stops, 0);

    events.clear();
    services.stopFails = true;
    testing::internal::CaptureStderr();
    // Resume stops the "kivdriver" service once. Although that stop fails and is logged, the
    // notifier still announces the adapter anew with both addresses.
    kiv::injectPowerEvent(kiv::KIV_PBT_APMRESUMEAUTOMATIC);
    bool resumed = waitUntil([&] { return events.size() == 5; }, 2000);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resumed) << names(events);
    EXPECT_EQ(names(events), names({NEW_LINK, IF_UP, NEW_ADDR, NEW_ADDR, IF_RUNNING}));
    EXPECT_EQ(services.stops, 1);
    EXPECT_EQ(services.opened.back(), "kivdriver");
    EXPECT_THAT(log, HasSubstr("Couldn't stop the KIV driver after the system resumed from a low-power state: "
                               "the service did not stop"));
}

TEST(NetworkInterfaceNotifierNames, EventTypeNames)
{
    // Single flags have names, 0 is NONE and 0x3FFFFFFF is ALL_EVENTS. A combination such as 3, or
    // a value past the last flag such as 256, gives UNKNOWN.
    const std::vector<std::pair<int, const char*>> table = {
        {0, "NONE"},        {1, "NEW_LINK"},    {2, "DEL_LINK"},        {4, "NEW_ADDR"},
        {8, "DEL_ADDR"},    {16, "IF_UP"},      {32, "IF_DOWN"},        {64, "IF_RUNNING"},
        {128, "FORCE_UNBIND"}, {0x3FFFFFFF, "ALL_EVENTS"}, {3, "UNKNOWN"}, {256, "UNKNOWN"},
    };
    for (const auto& [value, name] : table)
        EXPECT_STREQ(NetworkInterfaceNotifier::eventTypeName(static_cast<NetworkInterfaceNotifier::EventType>(value)),
                     name)
            << value;
}

} // namespace
