// The Tech and Session services of a real kivd, driven by wire-level clients: the version check,
// handle types, the session limit, the address rules of flows, view flows told when the flow
// they watch goes, and handles that belong to another client.
#include "KivdProcess.h"

#include "xdr/CppXdrDtor.h"
#include "runtime/MainEventLoop.h"
#include "xdr/Tuple.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

using namespace e2e;

namespace {

using FlowCreate = kiv::Tuple<uint64_t, kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol, kiv_flow_attr_t, bool>;
using FlowAttr = kiv::Tuple<uint64_t, kiv_flow_attr_t>;

kiv_netaddr_t address(const char* text, uint16_t port)
{
    kiv_netaddr_t a;
    // Zeroed first so the bytes that the chosen sockaddr does not cover are zero, not stack
    // leftovers.
    std::memset(&a, 0, sizeof a);
    if (std::strchr(text, ':')) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, text, &in->sin_addr);
    }
    return a;
}

// Zeroed flow attributes: the default of createFlow, and what the attribute-change call is sent
// for a view.
kiv_flow_attr_t noAttributes()
{
    kiv_flow_attr_t attr;
    std::memset(&attr, 0, sizeof attr);
    return attr;
}

// One client connection with the calls these tests make.
class Client {
public:
    // Connects at once; the connection lives as long as the Client, and the last test lets a
    // Client leave scope before it waits for the daemon's "Client closed the connection".
    explicit Client(quint16 port)
        : _endpoint(connectTo(port))
    {
    }

    // Returns the daemon's result code; the tests compare negative codes as plain numbers, such as
    // -5 for an unknown handle and -13 for a refused one.
    int call(uint16_t id, const QByteArray& in, QByteArray* out = nullptr) { return _endpoint->call(id, in, out); }

    int createSession(uint64_t& handle)
    {
        kiv_session_attr_t attr;
        std::memset(&attr, 0, sizeof attr);
        // Sessions are opened with all-zero attributes on call 0x0401, and the reply carries the
        // new handle.
        return callForHandle(0x0401, encode(attr), handle);
    }
    int createFlow(uint64_t session, const char* local, uint16_t localPort, const char* remote, uint16_t remotePort,
                   int protocol, bool readWrite, uint64_t& flow, const kiv_flow_attr_t& attr = noAttributes())
    {
        // The tuple order is session, local address, remote address, protocol, attributes,
        // read/write flag; with readWrite false the daemon makes a view, which the tests show
        // fails with -13 unless a read/write flow of the same 5-tuple exists.
        const FlowCreate params(session, address(local, localPort), address(remote, remotePort),
                                kiv_ip_protocol(protocol), attr, readWrite);
        return callForHandle(0x0406, encode(params), flow);
    }
    // For the calls whose only parameter is one 64-bit handle.
    int withHandle(uint16_t id, uint64_t handle, QByteArray* out = nullptr) { return call(id, encode(handle), out); }
    // Events for this subscription come back tagged with subId, as the view test checks for 9.
    int subscribe(uint32_t subId, uint32_t code) { return call(0xFD01, subscription(subId, code)); }
    bool waitForEvent(ClientEndpoint::Event& event, int ms) { return _endpoint->waitForEvent(event, ms); }

private:
    int callForHandle(uint16_t id, const QByteArray& in, uint64_t& handle)
    {
        QByteArray out;
        // Reset before the call, so a failed call leaves 0; FlowAddressesAreValidated relies on
        // this to destroy only the flows that were made.
        handle = 0;
        const int rc = call(id, in, &out);
        // The reply is decoded only on success, since a failed call has no handle to read.
        if (rc >= 0) {
            EXPECT_TRUE(decode(out, handle));
        }
        return rc;
    }

    std::unique_ptr<ClientEndpoint> _endpoint;
};

class ServicesProcess : public ::testing::Test {
protected:
    // The event loop thread runs once for the whole suite, before any Client connects, while each
    // test gets its own daemon with an empty configuration that must exit with 0.
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }

    void SetUp() override { ASSERT_TRUE(_daemon.startServing("")) << _daemon.output().toStdString(); }
    void TearDown() override { EXPECT_EQ(_daemon.stop(), 0) << _daemon.output().toStdString(); }

    Daemon _daemon;
};

TEST_F(ServicesProcess, VersionIsToldAndChecked)
{
    Client client(_daemon.port());
    QByteArray out;
    ASSERT_EQ(client.call(0x0301, QByteArray(), &out), 0);
    kiv_version_t version{};
    ASSERT_TRUE(decode(out, version));
    EXPECT_EQ(version.major, 4);
    EXPECT_EQ(version.minor, 1);
    EXPECT_EQ(version.service_pack, 6);
    EXPECT_EQ(version.hot_fix, 0);
    EXPECT_EQ(version.build, 0u);

    // Same major and a minor up to the server's pass: 4.1 and 4.0 give 0, while 4.2, 5.0 and 3.1
    // give -18; only 4.2 is checked in the log.
    const struct {
        uint8_t major, minor;
        int expected;
    } cases[] = {{4, 1, 0}, {4, 0, 0}, {4, 2, -18}, {5, 0, -18}, {3, 1, -18}};
    for (const auto& c : cases) {
        kiv_version_t v{};
        v.major = c.major;
        v.minor = c.minor;
        v.service_pack = 9; // never looked at
        EXPECT_EQ(client.call(0x0302, encode(v)), c.expected) << int(c.major) << '.' << int(c.minor);
    }
    EXPECT_TRUE(_daemon.waitForOutput("Client version 4.2 is incompatible with server version 4.1", 5000));
    // Reconfiguring the daemon is single-client business.
    kiv_logger_config_t config{const_cast<char*>("server"), const_cast<char*>("off")};
    EXPECT_EQ(client.call(0xFD03, encode(config)), -11);
}

TEST_F(ServicesProcess, HandlesCarryTheirTypeAndTheSessionLimitHolds)
{
    Client client(_daemon.port());
    std::vector<uint64_t> sessions(10);
    for (uint64_t& s : sessions) {
        ASSERT_EQ(client.createSession(s), 0);
        // The top byte of a handle gives its type: 1 for sessions here and 2 for flows below.
        EXPECT_EQ(s >> 56, 1u);
    }
    uint64_t flow = 0;
    ASSERT_EQ(client.createFlow(sessions[0], "10.0.0.1", 5000, "10.0.0.2", 6000, 17, true, flow), 0);
    EXPECT_EQ(flow >> 56, 2u);
    // The low 56 bits come from one counter shared by all types, so a flow made after ten sessions
    // numbers above the tenth session.
    EXPECT_GT(flow & 0x00FFFFFFFFFFFFFFull, sessions[9] & 0x00FFFFFFFFFFFFFFull) << "one counter for every type";

    uint64_t eleventh = 0;
    // The default configuration allows 10 sessions; the eleventh gets -6 until one is destroyed on
    // 0x0402, which frees the slot.
    EXPECT_EQ(client.createSession(eleventh), -6);
    EXPECT_TRUE(_daemon.waitForOutput("Reached the limit of 10 sessions (Now:#10)", 5000));
    EXPECT_EQ(client.withHandle(0x0402, sessions[9]), 0);
    EXPECT_EQ(client.createSession(eleventh), 0);

    // The session's flows in creation order; a flow handle is no session handle.
    QByteArray out;
    ASSERT_EQ(client.withHandle(0x0405, sessions[0], &out), 0);
    kiv_flow_list_t list{};
    ASSERT_TRUE(decode(out, list));
    ASSERT_EQ(list.num_handles, 1u);
    EXPECT_EQ(list.handles[0], flow);
    // The decoded list is handed to kiv::freeXdrRecord once read, as are the other decoded records
    // below.
    kiv::freeXdrRecord(list);
    EXPECT_EQ(client.withHandle(0x0403, flow), -5);
    // QByteArray::number with base 16 gives lowercase hex without leading zeros, the form the log
    // line uses.
    EXPECT_TRUE(_daemon.waitForOutput("MediaSession with handle 0x" + QByteArray::number(qulonglong(flow), 16) + " not found",
                                      5000));
    EXPECT_EQ(client.withHandle(0x0402, sessions[9]), -5) << "a destroyed session's handle is gone for good";
}

TEST_F(ServicesProcess, FlowAddressesAreValidated)
{
    Client client(_daemon.port());
    uint64_t session = 0;
    ASSERT_EQ(client.createSession(session), 0);
    // Remote port is 7000 in every case; expected 0 means the flow is made, -3 that the addresses
    // are refused.
    const struct {
        const char* local;
        uint16_t localPort;
        const char* remote;
        int protocol;
        int expected;
    } cases[] = {
        {"10.0.0.1", 5000, "239.1.1.1", 17, 0},       // UDP may be multicast
        {"10.0.0.1", 5000, "239.1.1.1", 6, -3},       // TCP may not
        {"10.0.0.1", 5001, "10.0.0.2", 1, -3},        // neither TCP nor UDP
        {"0.1.2.3", 5000, "10.0.0.2", 17, -3},        // 0.0.0.0/8
        {"10.0.0.1", 5000, "240.0.0.9", 17, -3},      // reserved
        {"fe80::1", 5000, "2001:db8::1", 17, -3},     // link-local proper
        {"fe80:0:0:1::1", 5000, "2001:db8::1", 17, 0}, // outside fe80::/64
        {"2001:db8::2", 5000, "ff02::1", 17, 0},
        {"2001:db8::2", 5000, "ff02::1", 6, -3},
        {"10.0.0.1", 5002, "2001:db8::1", 17, -3},    // families differ
        {"10.0.0.1", 0, "10.0.0.3", 6, 0},            // no condition on ports
    };
    for (const auto& c : cases) {
        uint64_t flow = 0;
        EXPECT_EQ(client.createFlow(session, c.local, c.localPort, c.remote, 7000, c.protocol, true, flow), c.expected)
            << c.local << " -> " << c.remote << " protocol " << c.protocol;
        // Each accepted flow is destroyed at once so no later case meets a flow left by an earlier
        // one.
        if (flow) {
            EXPECT_EQ(client.withHandle(0x0407, flow), 0);
        }
    }
    // Refused addresses are logged as "invalid" (here TCP to multicast), a family mismatch as
    // "incompatible".
    EXPECT_TRUE(_daemon.waitForOutput("Flow addresses are invalid: local=10.0.0.1 remote=239.1.1.1", 5000));
    EXPECT_TRUE(_daemon.waitForOutput("Flow addresses are incompatible: local=10.0.0.1 remote=2001:db8::1", 5000));
}

TEST_F(ServicesProcess, AViewIsToldWhenTheFlowItWatchesGoes)
{
    Client owner(_daemon.port());
    Client watcher(_daemon.port());
    uint64_t ownerSession = 0, watcherSession = 0;
    ASSERT_EQ(owner.createSession(ownerSession), 0);
    ASSERT_EQ(watcher.createSession(watcherSession), 0);

    uint64_t view = 0;
    // A view before any read/write flow on its 5-tuple is refused with -13, and the log names
    // protocol, addresses and ports.
    EXPECT_EQ(watcher.createFlow(watcherSession, "10.1.1.1", 4000, "10.1.1.2", 4002, 17, false, view), -13)
        << "a view needs a flow to watch";
    EXPECT_TRUE(_daemon.waitForOutput("It needs to be created first in READ/WRITE MODE (UDP 10.1.1.1:4000 - 10.1.1.2:4002)",
                                      5000));

    // Cooked RTP, an interval of 5 and one property codec=opus, so the view's attributes read back
    // below can be told from zeroed ones.
    kiv_map_item_t item{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("codec")),
                        const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("opus"))};
    kiv_flow_attr_t attr = noAttributes();
    attr.vm_type = KIV_FLOW_RTP_COOKED;
    attr.rtp_cooked_interval = 5;
    attr.properties.num_items = 1;
    attr.properties.items = &item;
    uint64_t flow = 0;
    ASSERT_EQ(owner.createFlow(ownerSession, "10.1.1.1", 4000, "10.1.1.2", 4002, 17, true, flow, attr), 0);
    uint64_t second = 0;
    EXPECT_EQ(owner.createFlow(ownerSession, "10.1.1.1", 4000, "10.1.1.2", 4002, 17, true, second), -13)
        << "one read/write flow per 5-tuple";

    // Subscribed before the view exists so the destroy event of the view can reach this client.
    ASSERT_EQ(watcher.subscribe(9, KIV_EVENT_FLOW_DESTROYED), 0);
    ASSERT_EQ(watcher.createFlow(watcherSession, "10.1.1.1", 4000, "10.1.1.2", 4002, 17, false, view), 0);
    EXPECT_NE(view, flow);
    EXPECT_EQ(watcher.call(0x040A, encode(FlowAttr(view, noAttributes()))), -13) << "a view cannot change attributes";
    QByteArray out;
    // The view reports the attributes of the flow it watches.
    ASSERT_EQ(watcher.withHandle(0x040B, view, &out), 0);
    kiv_flow_attr_t seen{};
    ASSERT_TRUE(decode(out, seen));
    EXPECT_EQ(seen.vm_type, KIV_FLOW_RTP_COOKED);
    EXPECT_EQ(seen.rtp_cooked_interval, 5);
    ASSERT_EQ(seen.properties.num_items, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(seen.properties.items[0].value), "opus");
    kiv::freeXdrRecord(seen);

    // Handles of the other client are refused, its flow among them.
    EXPECT_EQ(watcher.withHandle(0x0407, flow), -13);
    EXPECT_EQ(watcher.withHandle(0x0409, flow), -13);
    EXPECT_EQ(watcher.withHandle(0x040D, ownerSession), -13);
    EXPECT_EQ(watcher.withHandle(0x0402, ownerSession), -13);
    EXPECT_TRUE(_daemon.waitForOutput("Flow with handle 0x" + QByteArray::number(qulonglong(flow), 16) + " not owned", 5000));
    // The owner can still query its flow, so the refused destroy removed nothing.
    EXPECT_EQ(owner.withHandle(0x0409, flow), 0) << "the refused destroy left the flow alone";

    // Destroying the watched flow takes the view with it and sends the watcher one event, carrying
    // the view's handle rather than the flow's.
    EXPECT_EQ(owner.withHandle(0x0407, flow), 0);
    ClientEndpoint::Event event;
    ASSERT_TRUE(watcher.waitForEvent(event, 5000));
    EXPECT_EQ(event.subscription, 9u);
    kiv_event_notification notification{};
    ASSERT_TRUE(decode(event.payload, notification));
    EXPECT_EQ(uint32_t(notification.event), uint32_t(KIV_EVENT_FLOW_DESTROYED));
    ASSERT_NE(notification.u.handle, nullptr);
    EXPECT_EQ(*notification.u.handle, view) << "the view's own handle";
    kiv::freeXdrRecord(notification);
    EXPECT_EQ(watcher.withHandle(0x0409, view), -5) << "the view went with the flow";
    // A further 200 ms brings no second event.
    EXPECT_FALSE(watcher.waitForEvent(event, 200)) << "one event only";
}

// The client holds a read/write TCP flow and a view of it and is subscribed to destroy events when
// it leaves scope.
TEST_F(ServicesProcess, AClientLeavingWithViewsOfItsOwnFlowsEndsCleanly)
{
    {
        Client client(_daemon.port());
        uint64_t session = 0, flow = 0, view = 0;
        ASSERT_EQ(client.createSession(session), 0);
        ASSERT_EQ(client.subscribe(3, KIV_EVENT_FLOW_DESTROYED), 0);
        ASSERT_EQ(client.createFlow(session, "10.3.3.1", 4000, "10.3.3.2", 4002, 6, true, flow), 0);
        ASSERT_EQ(client.createFlow(session, "10.3.3.1", 4000, "10.3.3.2", 4002, 6, false, view), 0);
    }
    EXPECT_TRUE(_daemon.waitForOutput("Client closed the connection", 5000));
    Client next(_daemon.port());
    uint64_t session = 0, flow = 0;
    ASSERT_EQ(next.createSession(session), 0);
    // A new client can take the same 5-tuple read/write, so the disconnect removed the old flow
    // and its view.
    EXPECT_EQ(next.createFlow(session, "10.3.3.1", 4000, "10.3.3.2", 4002, 6, true, flow), 0) << "the 5-tuple is free";
}

} // namespace
