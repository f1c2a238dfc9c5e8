// The protocol LLDP between its interfaces and the Neighbor and Location services of this
// process: reports as peers come, change and go, the applications' needs, the configuration.
#include "DriverTestSupport.h"
#include "L2ServiceFixture.h"
#include "LldpAgentSupport.h"
#include "l2/lldp/LldpAdapter.h"

#include <unistd.h>

using namespace kiv;
using kivtest::FakeDriver;
using kivtest::Netns;
using kivtest::waitUntil;
using l2test::hex;
using l2test::lldpFrame;

namespace {

const QByteArray medCap = hex("fe07 0012bb 01 0033 03");
const QByteArray civic = hex("fe11 0012bb 03 02 0b02555301024341 0302534a");

class LldpAdapterTest : public l2test::L2ServiceFixture {
protected:
    void SetUp() override
    {
        // Needs root and working `ip netns`; otherwise the test is skipped rather than failed.
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (!ns.ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        // A veth pair with addresses, both brought up, so both ends count as IP-enabled
        // interfaces.
        ASSERT_TRUE(ns.ip({"link", "add", "kl0", "type", "veth", "peer", "name", "kl1"}));
        ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.10/24", "dev", "kl0"}));
        ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.11/24", "dev", "kl1"}));
        ASSERT_TRUE(ns.ip({"link", "set", "kl0", "up"}));
        ASSERT_TRUE(ns.ip({"link", "set", "kl1", "up"}));
        in = std::make_unique<Netns::Enter>(ns);
        // The namespace is entered after it is configured and stays entered for the whole test, so
        // interface lookups and LLDP sockets see kl0 and kl1.
        ASSERT_TRUE(in->ok());
        // Waits up to three seconds for both links to run before the adapter starts, so it finds
        // them.
        ASSERT_TRUE(waitUntil([&] {
            return QNetworkInterface::interfaceFromName(QStringLiteral("kl0")).flags().testFlag(QNetworkInterface::IsRunning)
                   && QNetworkInterface::interfaceFromName(QStringLiteral("kl1")).flags().testFlag(QNetworkInterface::IsRunning);
        }, 3000));
        // ODP is disabled so that LLDP starts at once, and kl1 is listen-only.
        start("[ODP]\nenabled = false\n[LLDP]\ninterface[kl1].listen_only = true\n");
        lldp = std::make_unique<LldpAdapter>(protocols->getServiceDispatcher(), protocols->getProtocolDispatcher());
        ASSERT_EQ(lldp->start(), 0);
    }
    void TearDown() override
    {
        // After stopping, waits 100 ms with a condition that never holds, then destroys the
        // adapter before the fixture releases the dispatchers it uses.
        if (lldp) {
            lldp->stop();
            waitUntil([] { return false; }, 100);
            lldp.reset();
        }
        L2ServiceFixture::TearDown();
    }

    void receive(const QByteArray& frame)
    {
        LldpIfController* c = lldp->controller().ifController(QStringLiteral("kl0"));
        ASSERT_NE(c, nullptr);
        // The frame is handed to kl0's receiver as if it had been read from the socket; bytes 6 to
        // 11, right after the destination address, are the source.
        c->receiver().packetReceived(frame, frame.mid(6, 6));
    }
    std::vector<uint32_t> codes() const
    {
        std::vector<uint32_t> out;
        for (const auto& e : client->events)
            out.push_back(e.code);
        return out;
    }

    Netns ns;
    std::unique_ptr<Netns::Enter> in;
    FakeDriver driver;
    std::unique_ptr<LldpAdapter> lldp;
};

TEST_F(LldpAdapterTest, PeersAreReportedAsTheyComeChangeAndGo)
{
    EXPECT_TRUE(lldp->isRunning());
    EXPECT_NE(lldp->controller().ifController(QStringLiteral("kl0")), nullptr);
    // Listen-only: no LLDP at all on that interface.
    EXPECT_EQ(lldp->controller().ifController(QStringLiteral("kl1")), nullptr);

    // A peer with a TTL of 120 and location TLVs brings three events in this order.
    receive(lldpFrame("sw1", "p1", 120, medCap + civic));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KIV_EVENT_NGHBR_ARRIVED, KIV_EVENT_LOCATION_CHANGED,
                                              KIV_EVENT_BEST_LOCATION_CHANGED}));
    ASSERT_FALSE(client->events.empty());
    EXPECT_EQ(client->events[0].chassis, QStringLiteral("sw1"));
    EXPECT_TRUE(client->events[1].hasCivic);

    // The location goes: the neighbour changes and the location departs.
    client->events.clear();
    receive(lldpFrame("sw1", "p1", 120, hex("0a03 737731")));
    ASSERT_GE(client->events.size(), 2u);
    EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_NGHBR_CHANGED));
    EXPECT_EQ(client->events[1].code, uint32_t(KIV_EVENT_LOCATION_CHANGED));

    client->events.clear();
    // A TTL of 0 brings only the neighbour's departure.
    receive(lldpFrame("sw1", "p1", 0));
    EXPECT_EQ(codes(), (std::vector<uint32_t>{KIV_EVENT_NGHBR_DEPARTED}));
}

TEST_F(LldpAdapterTest, ApplicationNeedsAndConfigurationReachTheInterfaces)
{
    LldpIfController* c = lldp->controller().ifController(QStringLiteral("kl0"));
    ASSERT_NE(c, nullptr);
    // Device class 1 is used until an application need is pushed; the need below changes it to 3.
    EXPECT_EQ(c->transmitter().currentPacket()->deviceClass, 1);
    kiv_sub_app_t apps[1] = {{1, false, true, 100, 5, 46}};
    kiv_app_info_impl_t info{l2test::utf8("phone"), {1, apps}};
    ClientSessionInfo app(true);
    EXPECT_EQ(neighbors->setAppInfo(app, info), 0);
    EXPECT_EQ(c->transmitter().currentPacket()->deviceClass, 3);

    // The new system name reaches the packet being sent within the same call.
    DynConf::instance().setValue(QStringLiteral("Neighbor"), QStringLiteral("sys_name"), QStringLiteral("renamed"), false);
    EXPECT_EQ(c->transmitter().currentPacket()->getTlv<SysNameLldpTlv>()->value, QStringLiteral("renamed"));

    // Disabled on the interface while running: removed, with the shutdown frame.
    const int written = driver.written;
    // The written count is noted first, so the shutdown frame shows up as a later write.
    DynConf::instance().setValue(QStringLiteral("LLDP"), QStringLiteral("interface[kl0].enabled"), false, false);
    EXPECT_EQ(lldp->controller().ifController(QStringLiteral("kl0")), nullptr);
    EXPECT_TRUE(waitUntil([&] { return driver.written > written; }, 1000));
    // Enabling the interface again recreates its controller.
    DynConf::instance().setValue(QStringLiteral("LLDP"), QStringLiteral("interface[kl0].enabled"), true, false);
    EXPECT_NE(lldp->controller().ifController(QStringLiteral("kl0")), nullptr);

    // Stopping removes every interface controller.
    EXPECT_EQ(lldp->stop(), 0);
    EXPECT_FALSE(lldp->isRunning());
    EXPECT_EQ(lldp->controller().ifController(QStringLiteral("kl0")), nullptr);
}

} // namespace
