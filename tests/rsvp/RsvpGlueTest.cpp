// The protocol instance "RSVP" over real dispatchers, its stack on the recording socket layer:
// the five functions, the broadcasts of what the stack receives, its lifecycle and its registry
// entry.
#include "RsvpTestSupport.h"

#include "rsvp/RsvpGlue.h"
#include "rsvp/RsvpStack.h"
#include "rsvp/RsvpWire.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/CallDispatcher.h"
#include "core/FunctionsImplementation.h"

#include "kiv/FunctionIds.h"
#include "kiv_results.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>

using namespace kiv;
using namespace rsvptest;

namespace {

// The path-trace transport's side of the service dispatcher: records 0x0504 to 0x0507.
struct Transport : FunctionsImplementation {
    QString name() const override { return QStringLiteral("transport"); }
    struct Call {
        uint16_t id;
        kiv_psb_onflowtp_sessionid session;
        uint32_t msgType;
        Bytes data;
        uint8_t ttl;
    };
    int received(ClientSessionInfo&, const kiv_psb_onflowtp_msg_info& m)
    {
        calls.push_back({0x0504, m.session, m.msg_type, Bytes(m.data, m.data + m.data_len), m.ip_ttl});
        return 0;
    }
    int created(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& s)
    {
        calls.push_back({0x0505, s, 0, {}, 0});
        return createdResult;
    }
    int down(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& s)
    {
        calls.push_back({0x0506, s, 0, {}, 0});
        return 0;
    }
    int routeChanged(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& s)
    {
        calls.push_back({0x0507, s, 0, {}, 0});
        return 0;
    }
    std::vector<uint16_t> ids() const
    {
        std::vector<uint16_t> out;
        for (const Call& c : calls)
            out.push_back(c.id);
        return out;
    }
    std::vector<Call> calls;
    int createdResult = 0;
};

kiv_psb_onflowtp_sessionid transportSession()
{
    kiv_psb_onflowtp_sessionid s{};
    s.ip_protocol = 17;
    s.src_addr = addr("192.0.2.1", 6000);
    s.dst_addr = addr("192.0.2.10", 5004);
    s.initiator_id = addr("192.0.2.99");
    s.client_id = 1;
    s.instance_id = 0x0102;
    return s;
}

kiv_psb_onflowmd_sessionid metadataSession()
{
    kiv_psb_onflowmd_sessionid s{};
    s.src_addr = addr("192.0.2.1", 6000);
    s.dst_addr = addr("192.0.2.10", 5004);
    s.ip_protocol = 17;
    return s;
}

Bytes dataObject(uint8_t classNum, const Bytes& payload)
{
    std::vector<uint8_t> o;
    rsvp_build_data_object(classNum, payload.data(), payload.size(), o);
    return o;
}

// The golden transport form with client id 1, as the path trace's peer would send it.
Bytes transportSessionObject()
{
    Bytes s = golden::session19();
    s[15] = 1;
    return s;
}
Bytes transportPath(const Bytes& payload)
{
    return message(1, {transportSessionObject(), golden::hop4(), golden::timeValues30000(), golden::template14(),
                       dataObject(233, payload)});
}
Bytes transportTear() { return message(5, {transportSessionObject(), golden::hop4(), golden::template14()}); }

void receive(const Bytes& m, uint8_t ttl = 254)
{
    EXPECT_TRUE(handle_rsvp_packet(m.data(), int(m.size()), addr("192.0.2.1"), ttl));
}

bool contains(const Bytes& b, const Bytes& part) { return std::search(b.begin(), b.end(), part.begin(), part.end()) != b.end(); }

class RsvpGlue_ : public ::testing::Test {
protected:
    void SetUp() override
    {
        rsvp_ep_api_use_layer(&layer);
        glue.reset(static_cast<RsvpGlue*>(createRsvpGlue(service, protocol)));
        ASSERT_TRUE(glue);
        holder.add(fid::service::TransportMessageReceived, &transport, &Transport::received);
        holder.add(fid::service::TransportSessionCreated, &transport, &Transport::created);
        holder.add(fid::service::TransportSessionDown, &transport, &Transport::down);
        holder.add(fid::service::TransportRouteChanged, &transport, &Transport::routeChanged);
        ASSERT_EQ(glue->start(), 0);
    }
    void TearDown() override
    {
        glue.reset();
        rsvp_ep_api_use_layer(nullptr);
    }
    int call(uint16_t id, const kiv_psb_onflowtp_sessionid& s) { return protocol.broadcast(client, id, s); }
    int send(uint32_t type, const Bytes& data, const sockaddr_storage& remote = {})
    {
        kiv_psb_onflowtp_msg_info m{};
        m.session = transportSession();
        m.msg_type = type;
        m.remote_ip = remote;
        m.data = const_cast<uint8_t*>(data.data());
        m.data_len = uint32_t(data.size());
        return protocol.broadcast(client, fid::protocol::TransportSend, m);
    }
    int signal(const Bytes& data)
    {
        kiv_psb_onflowmd_msg_info m{};
        m.session = metadataSession();
        m.data = const_cast<uint8_t*>(data.data());
        m.data_len = uint32_t(data.size());
        return protocol.broadcast(client, fid::protocol::MetadataSignal, m);
    }

    Logger& logger = LoggerRepository::getLogger("server.protocols");
    CallDispatcher service{true, logger};
    CallDispatcher protocol{true, logger};
    ClientSessionInfo client{false};
    RecordingSenderReceiver layer;
    Transport transport;
    BasicCppFunctionsHolder<BasicFunctionFactory> holder{service};
    std::unique_ptr<RsvpGlue> glue;
};

TEST_F(RsvpGlue_, LifecycleAndRegistryEntry)
{
    EXPECT_EQ(createRsvpGlue(service, protocol), nullptr) << "one instance at most";
    EXPECT_EQ(rsvpProtocolDescriptor()->name, QByteArray("RSVP"));
    EXPECT_EQ(rsvpProtocolDescriptor()->creator, &createRsvpGlue);
    EXPECT_EQ(glue->name(), QStringLiteral("RSVP"));

    EXPECT_TRUE(glue->isRunning());
    EXPECT_EQ(glue->start(), KIV_ERR_INVALID_SEQUENCE);
    EXPECT_EQ(glue->stop(), 0);
    EXPECT_FALSE(glue->isRunning());
    EXPECT_EQ(glue->stop(), KIV_ERR_INVALID_SEQUENCE);
    EXPECT_EQ(call(fid::protocol::TransportInit, transportSession()), KIV_ERR_INVALID_SEQUENCE);
    EXPECT_EQ(signal({1}), KIV_ERR_INVALID_SEQUENCE);

    // A failed stack start leaves it stopped, and a later start works.
    layer.initResult = false;
    EXPECT_EQ(glue->start(), KIV_ERR_FAILED);
    EXPECT_FALSE(glue->isRunning());
    layer.initResult = true;
    EXPECT_EQ(glue->start(), 0);

    // Without settings the period is 30 s; the refresh timer follows the stack's period.
    timeval tv{};
    rsvp_ep_api_get_refresh_interval(&tv);
    EXPECT_EQ(tv.tv_sec, 30);
    EXPECT_EQ(glue->refreshIntervalMs(), 30000);

    // Deleting a running instance frees its place.
    glue.reset();
    glue.reset(static_cast<RsvpGlue*>(createRsvpGlue(service, protocol)));
    EXPECT_TRUE(glue);
}

TEST_F(RsvpGlue_, TransportFunctions)
{
    const auto s = transportSession();
    EXPECT_EQ(send(0, {1}), KIV_ERR_INVALID_PARAMETER) << "Path before 0x0501";
    EXPECT_EQ(send(1, {1}), KIV_ERR_INVALID_PARAMETER) << "notify before 0x0501";
    EXPECT_EQ(call(fid::protocol::TransportInit, s), 0);
    EXPECT_EQ(call(fid::protocol::TransportInit, s), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(layer.sent.empty()) << "0x0501 sends nothing";
    EXPECT_EQ(send(2, {1}), KIV_ERR_INVALID_PARAMETER);

    // The first Path initiates the session; the second goes on its handle.
    EXPECT_EQ(send(0, {0xAB}), 0);
    EXPECT_EQ(send(0, {0xCD}), 0);
    ASSERT_EQ(layer.sent.size(), 2u);
    EXPECT_EQ(layer.sent[0].bytes[1], RSVP_MSG_PATH);
    EXPECT_TRUE(contains(layer.sent[0].bytes, {233, 1, 0, 1, 0, 0, 0xAB}));
    EXPECT_TRUE(contains(layer.sent[1].bytes, {233, 1, 0, 1, 0, 0, 0xCD}));

    // A notify without target goes to the previous hop, which an own sender lacks; a directed
    // one goes where it is told.
    EXPECT_EQ(send(1, {5}), KIV_ERR_FAILED);
    EXPECT_EQ(send(1, {5}, addr("192.0.2.77")), 0);
    ASSERT_EQ(layer.sent.size(), 3u);
    EXPECT_EQ(layer.sent[2].bytes[1], RSVP_MSG_TRANSPORT_NOTIFY);
    EXPECT_EQ(rsvp_address_text(layer.sent[2].destination), "192.0.2.77");

    EXPECT_EQ(call(fid::protocol::TransportTerminate, s), 0);
    ASSERT_EQ(layer.sent.size(), 4u);
    EXPECT_EQ(layer.sent[3].bytes[1], RSVP_MSG_PATH_TEAR);
    EXPECT_EQ(call(fid::protocol::TransportTerminate, s), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(glue->transportSessionCount(), 0u);
}

TEST_F(RsvpGlue_, ReceivedTransportSessions)
{
    // A received Path creates the session (0x0505) and brings its data (0x0504) with its TTL.
    receive(transportPath({1, 2, 3}), 254);
    ASSERT_EQ(transport.ids(), (std::vector<uint16_t>{0x0505, 0x0504}));
    EXPECT_EQ(transport.calls[1].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(transport.calls[1].ttl, 254);
    EXPECT_EQ(transport.calls[1].msgType, 0u);
    receive(transportPath({4}));
    EXPECT_EQ(transport.ids(), (std::vector<uint16_t>{0x0505, 0x0504, 0x0504}));

    // A PathTear: 0x0506. The stack's session is gone: a send on it finds nothing (no freed
    // record is touched), and 0x0503 then removes the entry without the stack.
    receive(transportTear());
    EXPECT_EQ(transport.calls.back().id, 0x0506);
    EXPECT_EQ(rsvp_db_count(), 0u);
    layer.sent.clear();
    kiv_psb_onflowtp_sessionid s = transport.calls.back().session;
    kiv_psb_onflowtp_msg_info late{};
    late.session = s;
    const Bytes lateData{1};
    late.data = const_cast<uint8_t*>(lateData.data());
    late.data_len = 1;
    EXPECT_EQ(protocol.broadcast(client, fid::protocol::TransportSend, late), KIV_ERR_FAILED);
    late.msg_type = 1;
    EXPECT_EQ(protocol.broadcast(client, fid::protocol::TransportSend, late), KIV_ERR_FAILED);
    EXPECT_EQ(call(fid::protocol::TransportTerminate, s), 0);
    EXPECT_TRUE(layer.sent.empty());
    EXPECT_EQ(glue->transportSessionCount(), 0u);

    // A transport notify reaches 0x0504 though no session knows it.
    transport.calls.clear();
    receive(message(22, {transportSessionObject(), golden::template14(), dataObject(233, {9})}));
    ASSERT_EQ(transport.ids(), (std::vector<uint16_t>{0x0504}));
    EXPECT_EQ(transport.calls[0].msgType, 1u);

    // A refused 0x0505 leaves no entry, and the next Path is offered again.
    transport.calls.clear();
    transport.createdResult = -1;
    receive(transportPath({1}));
    EXPECT_EQ(glue->transportSessionCount(), 0u);
    receive(transportPath({2}));
    EXPECT_EQ(transport.ids(), (std::vector<uint16_t>{0x0505, 0x0505}));
    transport.createdResult = 0;

    // No owner of 0x0506: the entry goes, since nobody would terminate it.
    receive(transportPath({3}));
    EXPECT_EQ(glue->transportSessionCount(), 1u);
    holder.unregisterAll();
    receive(transportTear());
    EXPECT_EQ(glue->transportSessionCount(), 0u);
}

TEST_F(RsvpGlue_, MetadataFunctions)
{
    EXPECT_EQ(signal(Bytes(801, 1)), KIV_ERR_PARAMETER_TOO_BIG);
    EXPECT_TRUE(layer.sent.empty());
    EXPECT_EQ(signal(Bytes(800, 1)), 0);
    ASSERT_EQ(layer.sent.size(), 1u);
    EXPECT_EQ(signal({1, 2}), 0);
    ASSERT_EQ(layer.sent.size(), 2u);
    EXPECT_EQ(glue->metadataSessionCount(), 1u);

    // A PathTear from anyone ends the stack's session: the entry goes (0x0703 has no receiver),
    // and the next change starts a fresh session with a Path.
    receive(message(5, {golden::session1(), golden::hop4(), golden::template1()}));
    EXPECT_EQ(glue->metadataSessionCount(), 0u);
    layer.sent.clear();
    EXPECT_EQ(signal({3}), 0);
    ASSERT_EQ(layer.sent.size(), 1u);
    EXPECT_EQ(layer.sent[0].bytes[1], RSVP_MSG_PATH);
    EXPECT_EQ(rsvp_db_count(), 1u);

    // Metadata another sender signals towards this host changes nothing of ours.
    Bytes other = golden::template1();
    rsvpwire::put16(other.data() + 10, 6001);
    receive(message(1, {golden::session1(), golden::hop4(), golden::timeValues30000(), other, dataObject(234, {7})}));
    EXPECT_EQ(glue->metadataSessionCount(), 1u);

    const auto md = metadataSession();
    EXPECT_EQ(protocol.broadcast(client, fid::protocol::MetadataTerminate, md), 0);
    EXPECT_EQ(protocol.broadcast(client, fid::protocol::MetadataTerminate, md), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(layer.sent.back().bytes[1], RSVP_MSG_PATH_TEAR);
}

} // namespace
