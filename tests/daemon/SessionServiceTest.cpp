// The Session service's objects in one process, called directly with sessions of the test's
// own: handle tables and their owner checks, the 5-tuple registry and its views, the flow
// attributes and their acquisition rules, the limits, and what a departing client leaves.
#include "core/ClientManager.h"
#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/MediaSession.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/SessionService.h"
#include "TestAddresses.h"

#include "xdr/CppXdrSizer.h"
#include "xdr/XdrRecord.h"

#include "../rpc/LogCapture.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace kiv;

namespace {

using testaddr::v4;

// Renders a handle through handleText so the test can build the exact log text, such as
// "MediaSession with handle 0x<hex> not owned".
std::string hex(uint64_t handle)
{
    return handleText(handle).toStdString();
}

// Each test gets a fresh ClientManager and ProtocolManager on one factory, and a SessionService
// over both. _a and _b are built with true, unlike the pipe clients (built with false) that later
// tests exempt from the flow limit.
class SessionServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _clientManager = std::make_unique<ClientManager>(_factory);
        _protocolManager = std::make_unique<ProtocolManager>(_factory);
        _service = std::make_unique<SessionService>(*_clientManager, *_protocolManager);
    }
    // The clients are released first, while the service and managers still exist, so their
    // departure runs against live objects. The final check makes every test prove that all
    // 5-tuples it registered were freed by that teardown.
    void TearDown() override
    {
        _a.reset();
        _b.reset();
        _service.reset();
        _protocolManager.reset();
        _clientManager.reset();
        EXPECT_EQ(FlowTupleEntry::count(), 0u) << "every 5-tuple is free again";
    }

    // Creates a session with empty attributes; a failure is recorded by EXPECT and the returned
    // handle then stays 0.
    uint64_t session(ClientSessionInfo& client)
    {
        kiv_session_attr_t attr{};
        uint64_t handle = 0;
        EXPECT_EQ(_service->sessionCreate(client, attr, handle), 0);
        return handle;
    }
    int flow(ClientSessionInfo& client, uint64_t session, uint16_t port, bool readWrite, uint64_t& handle,
             int protocol = KIV_IP_PROTOCOL_UDP, const kiv_flow_attr_t& attr = kiv_flow_attr_t{})
    {
        const SessionInterface::FlowCreateParams params(session, v4("10.0.0.1", port), v4("10.0.0.2", 9000),
                                                        kiv_ip_protocol(protocol), attr, readWrite);
        return _service->sessionFlowCreate(client, params, handle);
    }
    int setAttr(ClientSessionInfo& client, uint64_t flow, const kiv_flow_attr_t& attr)
    {
        return _service->sessionFlowSetAttr(client, SessionInterface::FlowAttrParams(flow, attr));
    }

    ServerFactoryImpl _factory;
    std::unique_ptr<ClientManager> _clientManager;
    std::unique_ptr<ProtocolManager> _protocolManager;
    std::unique_ptr<SessionService> _service;
    std::unique_ptr<ClientSessionInfo> _a = std::make_unique<ClientSessionInfo>(true);
    std::unique_ptr<ClientSessionInfo> _b = std::make_unique<ClientSessionInfo>(true);
};

// Handles carry their type in the top byte and draw their low 56 bits from one shared counter:
// generating the next handle right after the session gives type 6 for HandleTypeThreshold and a
// counter exactly one above the session's.
TEST_F(SessionServiceTest, HandleTablesCheckTheOwner)
{
    const uint64_t mine = session(*_a);
    EXPECT_EQ(getHandleType(mine), HandleTypeMediaSession);
    const uint64_t next = generateHandle(HandleTypeThreshold);
    EXPECT_EQ(next >> 56, 6u);
    EXPECT_EQ((next & 0x00FFFFFFFFFFFFFFull), (mine & 0x00FFFFFFFFFFFFFFull) + 1) << "one counter for every type";

    // find does not create a table, so _b has none yet; of() creates it as a side effect, which
    // the lookup below shows.
    EXPECT_EQ(HandleManager<MediaSession>::find(*_b), nullptr);
    {
        LogCapture log;
        MediaSession* found = nullptr;
        // A handle that exists but belongs to another client gives -13 and a "not owned" log; an
        // unknown handle such as 0 gives -5 and "not found".
        EXPECT_EQ(HandleManager<MediaSession>::of(*_b).lookup(mine, found), -13);
        EXPECT_EQ(found, nullptr);
        EXPECT_TRUE(log.contains("MediaSession with handle 0x" + hex(mine) + " not owned")) << log.text();
        EXPECT_NE(HandleManager<MediaSession>::find(*_b), nullptr) << "a lookup creates the table";
        EXPECT_EQ(HandleManager<MediaSession>::of(*_b).lookup(0, found), -5);
        EXPECT_TRUE(log.contains("MediaSession with handle 0x0 not found"));
    }
    {
        LogCapture log;
        // get returns nullptr without logging, both for an unused counter value and for a real
        // handle asked of the wrong type's table.
        EXPECT_EQ(HandleManager<MediaSession>::of(*_a).get(mine + 1000), nullptr);
        EXPECT_EQ(HandleManager<Flow>::of(*_a).get(mine), nullptr) << "the type byte decides";
        EXPECT_EQ(log.text(), "") << "get is silent";
    }
    // A session of a client built with false is listed only when allHandles is asked with true.
    ClientSessionInfo pipe(false);
    const uint64_t internal = session(pipe);
    EXPECT_EQ(HandleManager<MediaSession>::allHandles(false), (std::vector<Handle>{mine}));
    EXPECT_EQ(HandleManager<MediaSession>::allHandles(true), (std::vector<Handle>{mine, internal}));

    // Once the owner is gone its handle is no longer known at all, so the answer is -5 rather than
    // -13.
    _a.reset();
    MediaSession* found = nullptr;
    EXPECT_EQ(HandleManager<MediaSession>::of(*_b).lookup(mine, found), -5) << "its owner is gone";
}

TEST_F(SessionServiceTest, SessionLimitAndPropertiesOfSessions)
{
    // Duplicate names keep the last value; the answer is in name order.
    kiv_map_item_t items[] = {{(unsigned char*)"z", (unsigned char*)"1"},
                              {(unsigned char*)"a", (unsigned char*)"2"},
                              {(unsigned char*)"z", (unsigned char*)"3"}};
    // Three items with "z" twice: the stored list has two entries, "a"->"2" then "z"->"3".
    kiv_session_attr_t attr{{3, items}};
    uint64_t handle = 0;
    ASSERT_EQ(_service->sessionCreate(*_a, attr, handle), 0);
    XdrRecord<kiv_session_attr_t> back;
    ASSERT_EQ(_service->sessionGetAttr(*_a, handle, back.value), 0);
    ASSERT_EQ(back.value.properties.num_items, 2u);
    EXPECT_STREQ((const char*)back.value.properties.items[0].key, "a");
    EXPECT_STREQ((const char*)back.value.properties.items[1].value, "3");

    // Nine more sessions make ten for _a; the eleventh is refused with -6. Starting the same
    // session twice returns 0 both times, and a session without flows lists zero handles with a
    // null array.
    for (int i = 1; i < 10; ++i)
        session(*_a);
    LogCapture log;
    uint64_t refused = 0;
    EXPECT_EQ(_service->sessionCreate(*_a, kiv_session_attr_t{}, refused), -6);
    EXPECT_TRUE(log.contains("Reached the limit of 10 sessions (Now:#10)"));
    EXPECT_EQ(_service->sessionStart(*_a, handle), 0);
    EXPECT_EQ(_service->sessionStart(*_a, handle), 0);
    XdrRecord<kiv_flow_list_t> flows;
    EXPECT_EQ(_service->sessionGetFlows(*_a, handle, flows.value), 0);
    EXPECT_EQ(flows.value.num_handles, 0u);
    EXPECT_EQ(flows.value.handles, nullptr);
}

// Grows the value one byte at a time until the XDR-encoded property list reaches 10240 bytes; the
// assert fails if padding jumps past that size, so the boundary is hit exactly and the create at
// that size must succeed.
TEST_F(SessionServiceTest, PropertyListSizeLimitIsInclusive)
{
    // A value long enough for the encoded list to be exactly 10 KiB.
    kiv_map_item_t item{(unsigned char*)"k", nullptr};
    kiv_map_t list{1, &item};
    std::string value;
    for (;;) {
        // c_str is taken again on each pass because appending may move the string's buffer.
        item.value = (unsigned char*)value.c_str();
        CppXdrSizer sizer;
        sizer.handle(CppXdr::PRINT_TYPENAME, list);
        if (sizer.getSize() >= 10240) {
            ASSERT_EQ(sizer.getSize(), 10240u);
            break;
        }
        value += 'v';
    }
    uint64_t handle = 0;
    EXPECT_EQ(_service->sessionCreate(*_a, kiv_session_attr_t{list}, handle), 0);
    // The next encoded size up (strings are padded to four bytes).
    value += "vvvv";
    // Four more bytes raise the padded encoding from 10240 to 10244, one step over the limit; the
    // pointer is refreshed because the string may have been reallocated.
    item.value = (unsigned char*)value.c_str();
    int refused = 0;
    bool logged = false;
    {
        LogCapture log;
        refused = _service->sessionSetAttr(*_a, SessionInterface::HandleAttrParams(handle, kiv_session_attr_t{list}));
        logged = log.contains("Cannot set session attributes. Property list is too large in memory");
    }
    EXPECT_EQ(refused, -25);
    EXPECT_TRUE(logged);
    uint64_t flow = 0;
    kiv_flow_attr_t attr{};
    attr.properties = list;
    // The same oversized list as flow properties is refused with the same -25.
    EXPECT_EQ(this->flow(*_a, handle, 5000, true, flow, KIV_IP_PROTOCOL_UDP, attr), -25);
    EXPECT_EQ(HandleManager<Flow>::of(*_a).size(), 0u) << "a refused flow leaves nothing behind";
}

// The first accepted acquisition type and interval are fixed for a flow: repeating them succeeds,
// changing either gives -13, and KIV_FLOW_NONE clears a UDP flow. A type that does not fit the
// protocol, or RTP raw with an interval, gives -3.
TEST_F(SessionServiceTest, AcquisitionTypeIsSetOnce)
{
    const uint64_t s = session(*_a);
    // Builds flow attributes with only the acquisition type and interval set.
    auto attr = [](int type, uint16_t interval) {
        kiv_flow_attr_t a{};
        a.vm_type = kiv_flow_stats_acquisition_type(type);
        a.rtp_cooked_interval = interval;
        return a;
    };
    uint64_t udp = 0, tcp = 0;
    ASSERT_EQ(flow(*_a, s, 5000, true, udp), 0);
    ASSERT_EQ(flow(*_a, s, 5001, true, tcp, KIV_IP_PROTOCOL_TCP), 0);
    // A TCP flow already has KIV_FLOW_TCP_RAW right after creation, and resetting it with
    // KIV_FLOW_NONE keeps that type.
    EXPECT_EQ(HandleManager<Flow>::of(*_a).get(tcp)->getEntry().getAttributes().vm_type, KIV_FLOW_TCP_RAW)
        << "a TCP flow is captured from its creation on";

    const struct {
        const char* what;
        uint64_t* flow;
        kiv_flow_attr_t attributes;
        int expected;
    } steps[] = {
        {"UDP with TCP raw", &udp, attr(KIV_FLOW_TCP_RAW, 0), -3},
        {"RTP raw with an interval", &udp, attr(KIV_FLOW_RTP_RAW, 5), -3},
        {"RTP cooked every 5", &udp, attr(KIV_FLOW_RTP_COOKED, 5), 0},
        {"the same again", &udp, attr(KIV_FLOW_RTP_COOKED, 5), 0},
        {"another interval", &udp, attr(KIV_FLOW_RTP_COOKED, 10), -13},
        {"another type", &udp, attr(KIV_FLOW_RTP_RAW, 0), -13},
        {"type none resets", &udp, attr(KIV_FLOW_NONE, 0), 0},
        {"TCP with RTP cooked", &tcp, attr(KIV_FLOW_RTP_COOKED, 1), -3},
        {"TCP none stays TCP raw", &tcp, attr(KIV_FLOW_NONE, 0), 0},
    };
    for (const auto& step : steps)
        EXPECT_EQ(setAttr(*_a, *step.flow, step.attributes), step.expected) << step.what;
    const FlowTupleEntry& udpEntry = HandleManager<Flow>::of(*_a).get(udp)->getEntry();
    const FlowTupleEntry& tcpEntry = HandleManager<Flow>::of(*_a).get(tcp)->getEntry();
    EXPECT_EQ(udpEntry.getAttributes().vm_type, KIV_FLOW_NONE);
    EXPECT_EQ(tcpEntry.getAttributes().vm_type, KIV_FLOW_TCP_RAW);
    EXPECT_TRUE(isCapturedAcquisition(tcpEntry));
    // A TCP raw flow counts as captured and reports its interval reached at 7.
    EXPECT_TRUE(isAcquisitionIntervalReached(tcpEntry, 7));

    // RTP cooked with interval 0 is accepted after the reset, but is not captured and its interval
    // is never reached.
    ASSERT_EQ(setAttr(*_a, udp, attr(KIV_FLOW_RTP_COOKED, 0)), 0);
    EXPECT_FALSE(isAcquisitionIntervalReached(udpEntry, 0)) << "interval 0 never ticks";
    EXPECT_FALSE(isCapturedAcquisition(udpEntry));
    uint64_t other = 0;
    // With interval 4 given at creation, the interval is reached at 8 but not at 9.
    ASSERT_EQ(flow(*_a, s, 5002, true, other, KIV_IP_PROTOCOL_UDP, attr(KIV_FLOW_RTP_COOKED, 4)), 0);
    const FlowTupleEntry& cooked = HandleManager<Flow>::of(*_a).get(other)->getEntry();
    EXPECT_EQ(getAcquisitionInterval(cooked), 4);
    EXPECT_TRUE(isAcquisitionIntervalReached(cooked, 8));
    EXPECT_FALSE(isAcquisitionIntervalReached(cooked, 9));
}

// A client built with true may hold 40 read-write flows; the 41st, on a new port, gives -6.
TEST_F(SessionServiceTest, FlowLimitCountsReadWriteFlowsOnly)
{
    const uint64_t s = session(*_a);
    for (uint16_t i = 0; i < 40; ++i) {
        uint64_t f = 0;
        ASSERT_EQ(flow(*_a, s, uint16_t(6000 + i), true, f), 0);
    }
    LogCapture log;
    uint64_t f = 0;
    EXPECT_EQ(flow(*_a, s, 7000, true, f), -6);
    EXPECT_TRUE(log.contains("Reached the limit of 40 flows"));
    // A view on an already registered tuple is not counted against the 40.
    EXPECT_EQ(flow(*_a, s, 6000, false, f), 0) << "views are not limited";
    ClientSessionInfo pipe(false);
    const uint64_t ps = session(pipe);
    // A pipe client creates 41 read-write flows without refusal.
    for (uint16_t i = 0; i < 41; ++i)
        ASSERT_EQ(flow(pipe, ps, uint16_t(8000 + i), true, f), 0) << "nor are clients on the pipe";
}

// Fills one pipe session with CppXdr::MAX_ARRAY flows; the next is refused with
// KIV_ERR_NO_RESOURCES, and the log reports the limit as 1024. The full list still encodes as one
// answer, and a new session on the same client accepts the same tuple.
TEST_F(SessionServiceTest, ASessionsFlowsFitOneListAnswer)
{
    // A client on the pipe has no flow limit: the session's list is what bounds it.
    ClientSessionInfo pipe(false);
    const uint64_t s = session(pipe);
    uint64_t f = 0;
    for (uint16_t i = 0; i < CppXdr::MAX_ARRAY; ++i)
        ASSERT_EQ(flow(pipe, s, uint16_t(10000 + i), true, f), 0) << i;
    LogCapture log;
    EXPECT_EQ(flow(pipe, s, 20000, true, f), KIV_ERR_NO_RESOURCES);
    EXPECT_TRUE(log.contains("Reached the limit of 1024 flows in one session"));
    XdrRecord<kiv_flow_list_t> flows;
    ASSERT_EQ(_service->sessionGetFlows(pipe, s, flows.value), 0);
    EXPECT_EQ(flows.value.num_handles, size_t(CppXdr::MAX_ARRAY));
    EXPECT_FALSE(encodeXdr(flows.value).isEmpty()) << "the answer encodes";
    EXPECT_EQ(flow(pipe, session(pipe), 20000, true, f), 0) << "another session has room";
}

// _a owns a flow on port 5000 and views it too; _b views that flow from its own session and owns a
// separate flow on 5001.
TEST_F(SessionServiceTest, DestroyingASessionTakesOtherClientsViewsAlong)
{
    const uint64_t sa = session(*_a);
    const uint64_t sb = session(*_b);
    uint64_t owned = 0, ownView = 0, view = 0, otherTuple = 0;
    ASSERT_EQ(flow(*_a, sa, 5000, true, owned), 0);
    ASSERT_EQ(flow(*_a, sa, 5000, false, ownView), 0) << "a client may view its own flow";
    ASSERT_EQ(flow(*_b, sb, 5000, false, view), 0);
    ASSERT_EQ(flow(*_b, sb, 5001, true, otherTuple), 0);

    uint64_t s = 0;
    EXPECT_EQ(_service->sessionFlowGetSession(*_b, view, s), 0);
    EXPECT_EQ(s, sb);
    int pendings = 0;
    // Counts deletion notices only for _b's view, checking they name _b and that view.
    QObject::connect(HandleManager<Flow>::of(*_b).get(view), &Flow::flowDeletionPending,
                     [&](ClientSessionInfo* client, Flow* f) {
                         EXPECT_EQ(client, _b.get());
                         EXPECT_EQ(f->getHandle(), view);
                         ++pendings;
                     });

    // Destroying _a's session removes its flow and both views of it: _b is notified once, and only
    // its own flow on 5001 remains in its table and its session's list.
    EXPECT_EQ(_service->sessionDestroy(*_a, sa), 0);
    EXPECT_EQ(pendings, 1);
    EXPECT_EQ(HandleManager<Flow>::of(*_a).size(), 0u);
    EXPECT_EQ(HandleManager<Flow>::of(*_b).getHandles(), (std::vector<Handle>{otherTuple}));
    XdrRecord<kiv_flow_list_t> flows;
    ASSERT_EQ(_service->sessionGetFlows(*_b, sb, flows.value), 0);
    ASSERT_EQ(flows.value.num_handles, 1u);
    EXPECT_EQ(flows.value.handles[0], otherTuple);
}

TEST_F(SessionServiceTest, ADepartingClientLeavesNoFlowBehind)
{
    // The flow table of _a is made before its session table, so the sessions go first and end
    // their flows through it; _b's tables go in the usual order.
    HandleManager<Flow>::of(*_a);
    const uint64_t sa = session(*_a);
    const uint64_t sb = session(*_b);
    uint64_t f = 0;
    // For ports 5000 and 5001, _a owns a flow and views it while _b views it; on 5002 _b owns,
    // views its own, and _a views it. Three tuples in all.
    for (uint16_t port : {5000, 5001}) {
        ASSERT_EQ(flow(*_a, sa, port, true, f), 0);
        ASSERT_EQ(flow(*_a, sa, port, false, f), 0);
        ASSERT_EQ(flow(*_b, sb, port, false, f), 0);
    }
    ASSERT_EQ(flow(*_b, sb, 5002, true, f), 0);
    ASSERT_EQ(flow(*_b, sb, 5002, false, f), 0);
    ASSERT_EQ(flow(*_a, sa, 5002, false, f), 0);
    EXPECT_EQ(FlowTupleEntry::count(), 3u);

    // Releasing _b removes its flows and _a's view on 5002, leaving _a its two owned flows and two
    // own views; _a's release then frees the rest for TearDown's count check.
    _b.reset();
    EXPECT_EQ(HandleManager<Flow>::of(*_a).size(), 4u) << "b's views went, a's view on b's flow too";
    _a.reset();
}

// Two IPv6 tuples differing only in scope id and flow info compare equal, and normalizing restores
// the source byte for byte to the one without them; the protocol still counts in the comparison.
TEST_F(SessionServiceTest, FiveTuplesCompareOnWhatTheCodecCarries)
{
    sockaddr_storage a{}, b{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(5000);
    inet_pton(AF_INET6, "2001:db8::1", &a6->sin6_addr);
    b = a;
    reinterpret_cast<sockaddr_in6*>(&b)->sin6_scope_id = 3;
    reinterpret_cast<sockaddr_in6*>(&b)->sin6_flowinfo = 7;
    const kiv::FiveTuple first(a, a, KIV_IP_PROTOCOL_UDP), second(b, b, KIV_IP_PROTOCOL_UDP);
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::memcmp(&kiv::FiveTuple::normalized(second).getSource(), &a, sizeof a), 0);
    EXPECT_NE(first, kiv::FiveTuple(a, a, KIV_IP_PROTOCOL_TCP));
    EXPECT_EQ(kiv::FiveTuple(v4("10.0.0.1", 5000), v4("239.1.1.1", 5000), KIV_IP_PROTOCOL_UDP).toString(),
              QStringLiteral("UDP 10.0.0.1:5000 - 239.1.1.1:5000"));
    EXPECT_TRUE(kiv::FiveTuple(v4("10.0.0.1", 1), v4("239.1.1.1", 2), KIV_IP_PROTOCOL_UDP).hasMulticastAddress());
    EXPECT_TRUE(kiv::FiveTuple(v4("10.0.0.1", 1), v4("10.0.0.2", 2), KIV_IP_PROTOCOL_UDP).isIpv4());
}

} // namespace
