/*
 * Drives LldpController over a veth pair in a namespace of its own, with FakeDriver standing in
 * for the packet layer and counting the controls issued, the devices opened and the frames
 * written. Each test loads its configuration, creates the interface controller, and then checks
 * its state, the driver counters and the captured log. With ODP disabled, LLDP starts at once.
 * With ODP enabled, the start waits suppress_time seconds. After that wait, a missing hello
 * switches ODP off for the interface, a hello reported as not received keeps LLDP stopped, and a
 * received hello starts LLDP alongside ODP.
 */
#include "DriverTestSupport.h"
#include "LldpConf.h"
#include "OutputCapture.h"
#include "l2/lldp/LldpController.h"

#include "log/Logger.h"
#include "runtime/MainEventLoop.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kiv;
using kivtest::FakeDriver;
using kivtest::Netns;
using kivtest::OutputCapture;
using kivtest::waitUntil;
using l2test::LldpConf;

namespace {

// A veth pair in a namespace of its own: interfaces the discovery protocols select, while the
// fake driver stands in for the packet layer.
class LldpIfControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creating an interface controller runs in the event-loop thread: this one.
        MainEventLoop::switchToUsingMainThread(true);
        // The skips come after the thread switch and before any link is made. Both veth ends are
        // brought up so that kl0 reaches IsRunning, which is polled for up to 3 s.
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (!ns.ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        ASSERT_TRUE(ns.ip({"link", "add", "kl0", "type", "veth", "peer", "name", "kl1"}));
        ASSERT_TRUE(ns.ip({"link", "set", "kl0", "up"}));
        ASSERT_TRUE(ns.ip({"link", "set", "kl1", "up"}));
        in = std::make_unique<Netns::Enter>(ns);
        ASSERT_TRUE(in->ok());
        ASSERT_TRUE(waitUntil([&] {
            return QNetworkInterface::interfaceFromName(QStringLiteral("kl0")).flags().testFlag(QNetworkInterface::IsRunning);
        }, 3000));
        interface = QNetworkInterface::interfaceFromName(QStringLiteral("kl0"));
        DefaultLogBackendFactory factory;
        // Info level lets the tests find the LLDP info lines. TearDown sets warn again for later
        // tests.
        LoggerRepository::configure("server.protocols.lldp", "stdout;info", factory);
    }
    void TearDown() override
    {
        // Let the last writes complete: a pending one keeps its device open past the fake driver.
        waitUntil([] { return false; }, 100);
        DefaultLogBackendFactory factory;
        LoggerRepository::configure("server.protocols.lldp", "stdout;warn", factory);
    }

    Netns ns;
    std::unique_ptr<Netns::Enter> in;
    QNetworkInterface interface;
    // Constructed with the fixture, so it is in place before any controller is created.
    FakeDriver driver;
};

TEST_F(LldpIfControllerTest, WithoutOdpLldpStartsAtOnce)
{
    LldpConf conf("[ODP]\nenabled = false\n[LLDP]\nsuppress_time = 1\n");
    LldpController controller(nullptr);
    OutputCapture capture;
    ASSERT_TRUE(controller.createIfController(interface));
    LldpIfController* c = controller.ifController(interface);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isStarted());
    EXPECT_FALSE(c->isSuppressed());
    EXPECT_TRUE(driver.controls.contains(0x122040));
    EXPECT_TRUE(driver.controls.contains(0x12204C));
    // The first frame within a second.
    EXPECT_TRUE(waitUntil([&] { return driver.written >= 1; }, 1100));
    EXPECT_TRUE(capture.contains("Adding LLDP to interface <kl0>"));
    EXPECT_FALSE(capture.contains("Suppressing"));
    EXPECT_FALSE(capture.contains("Disabling ODP"));
    // A second create on the same interface is refused, and a line naming the interface is logged.
    EXPECT_FALSE(controller.createIfController(interface));
    EXPECT_TRUE(capture.contains("Layer2: interface: kl0"));

    // The shutdown frame goes out when the controller is removed with it.
    const int before = driver.written;
    // The true argument asks for the shutdown frame. driver.written rising past its earlier value
    // shows that the frame went out.
    EXPECT_TRUE(controller.removeIfController(interface, true));
    EXPECT_EQ(controller.ifController(interface), nullptr);
    EXPECT_TRUE(waitUntil([&] { return driver.written > before; }, 1000));
    EXPECT_TRUE(capture.contains("Stopped the LLDP interface <kl0>"));
    EXPECT_TRUE(capture.contains("Deleted the LLDP interface <kl0>"));
}

TEST_F(LldpIfControllerTest, WhereOdpRunsTheStartWaitsAndThenSwitchesOdpOff)
{
    LldpConf conf("[ODP]\nenabled = true\n[LLDP]\nsuppress_time = 1\n");
    LldpController controller(nullptr);
    OutputCapture capture;
    ASSERT_TRUE(controller.createIfController(interface));
    LldpIfController* c = controller.ifController(interface);
    // With suppress_time 1, the controller is suppressed and not started at first, then started
    // within 2 s.
    EXPECT_TRUE(c->isSuppressed());
    EXPECT_FALSE(c->isStarted());
    EXPECT_TRUE(capture.contains("Suppressing LLDP protocol for 1 seconds."));
    ASSERT_TRUE(waitUntil([&] { return c->isStarted(); }, 2000));
    EXPECT_TRUE(capture.contains("Did not receive any ODP packets on interface <kl0>: Disabling ODP"));
    // The per-interface ODP switch must read false. Because the default passed is true, only a
    // written false value passes this check.
    EXPECT_FALSE(DynConf::instance().getBool(QStringLiteral("ODP"), QStringLiteral("interface[kl0].enabled"), true));
    controller.stopAll();
}

TEST_F(LldpIfControllerTest, AnOdpHelloDecidesTheDeferredStart)
{
    LldpConf conf("[ODP]\nenabled = true\n[LLDP]\nsuppress_time = 1\n");
    LldpController controller(nullptr);
    OutputCapture capture;
    ASSERT_TRUE(controller.createIfController(interface));
    // A hello reported as not received: once the 1 s wait ends, LLDP stays stopped and no device
    // is ever opened.
    controller.setOdpHello(QStringLiteral("kl0"), false);
    ASSERT_TRUE(waitUntil([&] { return capture.contains("Will not start LLDP"); }, 2000));
    EXPECT_TRUE(capture.contains("Will not start LLDP on interface <kl0>: No ODP Protocol Hello TLV received"));
    EXPECT_FALSE(controller.ifController(interface)->isStarted());
    EXPECT_EQ(driver.opened, 0);
    EXPECT_TRUE(controller.removeIfController(interface, true));

    // Announced: both run, ODP stays on.
    ASSERT_TRUE(controller.createIfController(interface));
    // A fresh controller told that a hello was received starts LLDP and leaves ODP enabled for
    // kl0.
    controller.setOdpHello(QStringLiteral("kl0"), true);
    ASSERT_TRUE(waitUntil([&] { return controller.ifController(interface)->isStarted(); }, 2000));
    EXPECT_TRUE(DynConf::instance().getBool(QStringLiteral("ODP"), QStringLiteral("interface[kl0].enabled"), true));
    controller.stopAll();
}

TEST_F(LldpIfControllerTest, ADeferredStartDiesWithItsInterfaceController)
{
    LldpConf conf("[ODP]\nenabled = true\n[LLDP]\nsuppress_time = 1\n");
    LldpController controller(nullptr);
    ASSERT_TRUE(controller.createIfController(interface));
    // Removed during the 1 s wait. Waiting 1.5 s afterwards shows the pending start neither
    // switched ODP off nor opened a device.
    EXPECT_TRUE(controller.removeIfController(interface, true));
    OutputCapture capture;
    waitUntil([] { return false; }, 1500);
    EXPECT_FALSE(capture.contains("Disabling ODP"));
    EXPECT_EQ(driver.opened, 0);
}

TEST_F(LldpIfControllerTest, NeedsOfTheApplicationsReachTheFrames)
{
    LldpConf conf;
    LldpController controller(nullptr);
    ASSERT_TRUE(controller.createIfController(interface));
    LldpIfController* c = controller.ifController(interface);
    EXPECT_EQ(c->transmitter().currentPacket()->deviceClass, 1);
    kiv_sub_app_t apps[1] = {{1, false, true, 100, 5, 46}};
    kiv_app_info_impl_t info{nullptr, {1, apps}};
    // A tagged voice application turns the current packet into Class 3, carrying a policy for VLAN
    // 100.
    ASSERT_TRUE(controller.setAppInfo(info));
    EXPECT_EQ(c->transmitter().currentPacket()->deviceClass, 3);
    EXPECT_EQ(c->transmitter().currentPacket()->getTlv<LldpMedPolicyTlv>()->vlanId, 100);
    controller.stopAll();
}

} // namespace
