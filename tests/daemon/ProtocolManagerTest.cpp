// The protocol manager over protocols of the test's own: creation from the configuration,
// run-time switching by `enabled`, the administrator check, and the bounded stop.
#include "core/FunctionFactory.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"

#include "config/DynConf.h"
#include "platform/AdminPrivileges.h"

#include "../rpc/LogCapture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kiv;

namespace {

// Counters shared by every FakeProtocol and read by the tests; start() resets them. startResult is
// what start() returns, and a negative value leaves the instance not running. stuck makes stop()
// leave the instance running.
struct ProtocolLog {
    int created = 0;
    int started = 0;
    int stopped = 0;
    int deleted = 0;
    int startResult = 0;
    bool stuck = false;
} g_log;

class FakeProtocol : public ProtocolInstance {
public:
    FakeProtocol(const QString& name, CallDispatcher& service, CallDispatcher& protocol)
        : ProtocolInstance(name, service, protocol)
    {
        ++g_log.created;
        // Each instance adds 0x0201 to the protocol dispatcher, so the number of handlers there
        // equals the number of live instances: 2 with both enabled, none after LLDP is switched
        // off.
        _functions.add(0x0201, this, &FakeProtocol::appInfo);
    }
    ~FakeProtocol() override { ++g_log.deleted; }
    bool isRunning() override { return _running; }
    int start() override
    {
        ++g_log.started;
        _running = g_log.startResult >= 0;
        return g_log.startResult;
    }
    int stop() override
    {
        ++g_log.stopped;
        // stop reports success either way. Only isRunning tells the manager whether the protocol
        // really stopped, which is how the stuck case forces a timeout.
        _running = g_log.stuck;
        return 0;
    }
    int appInfo(ClientSessionInfo&) { return 0; }

private:
    bool _running = false;
};

// Admin chooses the protocol name. The descriptors below pair LLDP with true and DNS_SD with
// false, and the administrator test shows that only LLDP is refused without rights.
template <bool Admin>
ProtocolInstance* createFake(CallDispatcher& service, CallDispatcher& protocol)
{
    return new FakeProtocol(Admin ? QStringLiteral("LLDP") : QStringLiteral("DNS_SD"), service, protocol);
}

const ProtocolDescriptor* lldpSource()
{
    static const ProtocolDescriptor d{"LLDP", true, &createFake<true>};
    return &d;
}
const ProtocolDescriptor* dnsSdSource()
{
    static const ProtocolDescriptor d{"DNS_SD", false, &createFake<false>};
    return &d;
}
// A source that yields no descriptor. It is registered in every test next to the real ones, and
// startEnabledProtocols still returns true with it present.
const ProtocolDescriptor* absentSource()
{
    return nullptr;
}

// Hears 0xFF01 on the service dispatcher like a service would.
struct ProtoStartedListener : FunctionsImplementation {
    QString name() const override { return QStringLiteral("listener"); }
    int started(ClientSessionInfo& session)
    {
        // Reads the ProtoInfo attached to the session of the 0xFF01 call and records its name, or
        // "?" when none is attached.
        auto* info = session.getData<ProtoInfo>(ProtoInfo::clientDataKey);
        names.append(info ? info->getName() : QStringLiteral("?"));
        return 0;
    }
    QStringList names;
};

// Put into check_admin_privileges by the administrator test, so every rights check fails.
bool alwaysNoAdmin()
{
    return false;
}

class Protocols : public ::testing::Test {
protected:
    void start(const QByteArray& ini)
    {
        // Counters are reset before anything can create an instance. The configuration is written
        // and loaded into DynConf, the sources are registered, and the manager is built last, once
        // all of those exist.
        g_log = ProtocolLog();
        _path = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ini);
        file.close();
        ASSERT_EQ(DynConf::init(_path, LoggerRepository::getLogger("server.services")), 0);
        ProtocolRegistry::instance().add(&lldpSource);
        ProtocolRegistry::instance().add(&dnsSdSource);
        ProtocolRegistry::instance().add(&absentSource);
        _manager = std::make_unique<ProtocolManager>(_factory);
    }
    void TearDown() override
    {
        // The manager goes first, deleting its instances while the registry entries and the
        // configuration still exist. Then the sources are removed, the configuration is shut down
        // and the original admin check is restored.
        _manager.reset();
        ProtocolRegistry::instance().remove(QStringLiteral("LLDP"));
        ProtocolRegistry::instance().remove(QStringLiteral("DNS_SD"));
        DynConf::shutdown();
        check_admin_privileges = _savedAdmin;
    }
    void set(const char* section, bool enabled)
    {
        DynConf::instance().setValue(QString::fromLatin1(section), QStringLiteral("enabled"), QVariant(enabled), false);
    }

    QTemporaryDir _dir;
    QString _path;
    ServerFactoryImpl _factory;
    std::unique_ptr<ProtocolManager> _manager;
    // Captured when the fixture is built, before any test replaces the function pointer.
    bool (*_savedAdmin)() = check_admin_privileges;
};

TEST_F(Protocols, NothingEnabledNothingCreated)
{
    // There is no protocol section at all, so neither protocol is enabled. Both are logged as not
    // started, and stopAll and startAll over no instances return 0.
    start("[Loggers]\n");
    LogCapture log;
    EXPECT_TRUE(_manager->startEnabledProtocols());
    EXPECT_TRUE(_manager->getInstances().empty());
    EXPECT_TRUE(log.contains("Not starting DNS_SD"));
    EXPECT_TRUE(log.contains("Not starting LLDP"));
    EXPECT_EQ(_manager->stopAll(), 0) << "nothing was started yet";
    EXPECT_EQ(_manager->startAll(), 0);
    EXPECT_EQ(g_log.stopped, 0);
}

TEST_F(Protocols, EnabledAtStartUpAreCreatedThenStarted)
{
    start("[LLDP]\nenabled=true\n[DNS_SD]\nenabled=true\n");
    ASSERT_TRUE(_manager->startEnabledProtocols());
    EXPECT_EQ(g_log.created, 2);
    EXPECT_EQ(g_log.started, 0) << "instances start with startAll";
    EXPECT_EQ(_manager->getProtocolDispatcher().getFunctions(0x0201).size(), 2u);
    EXPECT_EQ(_manager->startAll(), 0);
    EXPECT_EQ(g_log.started, 2);
    EXPECT_EQ(_manager->stopAll(), 0);
    EXPECT_EQ(g_log.stopped, 2);
    EXPECT_EQ(g_log.deleted, 0) << "stopped instances stay until the manager goes";
    _manager.reset();
    EXPECT_EQ(g_log.deleted, 2);
}

TEST_F(Protocols, EnabledKeySwitchesAtRunTime)
{
    start("[LLDP]\nenabled=false\n");
    ASSERT_TRUE(_manager->startEnabledProtocols());
    ProtoStartedListener listener;
    // Registers the listener for 0xFF01 on the service dispatcher, where the manager announces a
    // protocol it starts at run time.
    BasicCppFunctionsHolder<BasicFunctionFactory> holder(_manager->getServiceDispatcher());
    holder.add(0xFF01, &listener, &ProtoStartedListener::started);

    set("LLDP", true);
    // Turning enabled on at run time creates LLDP and starts it at once, and the listener hears
    // the start with LLDP's ProtoInfo.
    ASSERT_NE(_manager->getInstance(QStringLiteral("LLDP")), nullptr);
    EXPECT_EQ(g_log.started, 1);
    EXPECT_EQ(listener.names, QStringList{QStringLiteral("LLDP")});
    set("lldp", true);
    // The second call used the lower-case section "lldp". Whether that name is matched or ignored,
    // no second instance appears.
    EXPECT_EQ(g_log.created, 1) << "enabling again changes nothing";

    set("LLDP", false);
    // Switching off stops the instance, deletes it at once and removes it from the manager.
    EXPECT_EQ(_manager->getInstance(QStringLiteral("LLDP")), nullptr);
    EXPECT_EQ(g_log.stopped, 1);
    EXPECT_EQ(g_log.deleted, 1);
    EXPECT_TRUE(_manager->getProtocolDispatcher().getFunctions(0x0201).empty()) << "its functions went with it";
}

TEST_F(Protocols, AnInstanceThatCannotStartIsSwitchedOffAgain)
{
    start("[DNS_SD]\nenabled=false\n");
    ASSERT_TRUE(_manager->startEnabledProtocols());
    // From here start() returns KIV_ERR_FAILED.
    g_log.startResult = KIV_ERR_FAILED;
    set("DNS_SD", true);
    // The instance that failed to start is deleted and its enabled key is set back to false.
    // getBool's default of true means a missing key would also fail this check.
    EXPECT_EQ(_manager->getInstance(QStringLiteral("DNS_SD")), nullptr);
    EXPECT_EQ(g_log.deleted, 1);
    EXPECT_FALSE(DynConf::instance().getBool(QStringLiteral("DNS_SD"), QStringLiteral("enabled"), true));
}

TEST_F(Protocols, AdministratorRightsAreChecked)
{
    start("[LLDP]\nenabled=true\n[DNS_SD]\nenabled=true\n");
    check_admin_privileges = alwaysNoAdmin;
    LogCapture log;
    ASSERT_TRUE(_manager->startEnabledProtocols());
    // With the rights check failing, LLDP, whose descriptor is marked true, is not created and its
    // enabled key is switched off in the configuration held in memory.
    EXPECT_EQ(_manager->getInstance(QStringLiteral("LLDP")), nullptr);
    EXPECT_NE(_manager->getInstance(QStringLiteral("DNS_SD")), nullptr) << "DNS_SD needs no rights";
    EXPECT_TRUE(log.contains("LLDP enabled but not running as admin"));
    EXPECT_FALSE(DynConf::instance().getBool(QStringLiteral("LLDP"), QStringLiteral("enabled"), true));
    QFile file(_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("enabled=true")) << "the file keeps its value";
}

TEST_F(Protocols, StopGivesUpAfterTwoSecondsWithoutBlockingTheLoop)
{
    start("[LLDP]\nenabled=true\n");
    ASSERT_TRUE(_manager->startEnabledProtocols());
    ASSERT_EQ(_manager->startAll(), 0);
    // From here stop() leaves the instance running, so the manager waits for a stop that never
    // completes.
    g_log.stuck = true;
    bool timerRan = false;
    // The single-shot timer at 100 ms fires only if the event loop keeps running while the manager
    // waits.
    QTimer::singleShot(100, [&timerRan] { timerRan = true; });
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(_manager->stopAll(), KIV_ERR_TIMEOUT);
    // The wait lasts at least 2 s and less than 4 s before stopAll gives up with KIV_ERR_TIMEOUT.
    EXPECT_GE(clock.elapsed(), 2000);
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_TRUE(timerRan) << "events go on while the stop is awaited";
    EXPECT_TRUE(log.contains("Error: timed out when stopping protocol LLDP"));
}

} // namespace
