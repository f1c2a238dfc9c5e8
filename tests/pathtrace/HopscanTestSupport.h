/*
 * Runs the path-trace (hopscan) service inside the test process on real client and protocol
 * managers built from one factory. HopscanFixtureBase builds the managers first and can register
 * an "RSVP" protocol through makeNamedInstance. It then creates the session and hopscan services
 * on top, and tearDown destroys everything in the reverse order once the two clients are gone.
 * Helpers open media sessions and flows and start a hopscan session in one of three reverse modes.
 * A collection round is driven by hand through runRequest and endRound. Answers are injected as
 * transport broadcasts through Broadcasts, addressed with the identity of the newest "init" call
 * that _rsvp recorded.
 */
#pragma once

// The path-trace service in this process over real dispatchers: a client manager and protocol
// manager of their own, the session service for flows, an "RSVP" protocol instance that only
// needs to exist, and the stand-in for its transport functions from the VORP tests.
#include "VorpTestSupport.h"

#include "pathtrace/HSSession.h"
#include "pathtrace/HopscanService.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/MetricTables.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/ResponseBlocks.h"

#include "core/ClientManager.h"
#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/ProtocolInstance.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/SessionService.h"

#include "TestAddresses.h"

#include <QCoreApplication>
#include <QPointer>
#include <QXmlStreamReader>

#include <memory>

namespace hstest {

using namespace kiv;
using vorptest::RsvpCall;
using vorptest::RsvpStandIn;

// Protocol instance registered under the name "RSVP" that always reports itself running and whose
// start and stop return 0 without doing anything, so the services find an RSVP protocol with no
// transport behind it.
class NamedInstance : public ProtocolInstance {
public:
    NamedInstance(CallDispatcher& service, CallDispatcher& protocol)
        : ProtocolInstance(QStringLiteral("RSVP"), service, protocol)
    {
    }
    bool isRunning() override { return true; }
    int start() override { return 0; }
    int stop() override { return 0; }
};

// Factory placed in the fixture's ProtocolDescriptor, through which
// ProtocolManager::createProtocol builds the "RSVP" instance.
inline ProtocolInstance* makeNamedInstance(CallDispatcher& service, CallDispatcher& protocol)
{
    return new NamedInstance(service, protocol);
}

// Every creation tuple has the same timings: 2 s response time-out, 30 s inactivity, 600 s
// duration and a 10 s collection period, so the inactivity is three times the period. Only the
// flow handle, profile and report cache size vary, and all other fields stay zero from the {}
// initialization.
inline kiv_hs_creation_tuple_t creation(uint64_t flow, kiv_hs_profile profile, uint32_t cache = 10)
{
    kiv_hs_creation_tuple_t t{};
    t.flow_handle = flow;
    t.session_conf.response_timeout_s = 2;
    t.session_conf.inactivity_timeout_s = 30;
    t.session_conf.session_duration_s = 600;
    t.session_conf.collect_period_s = 10;
    t.session_conf.hs_report_cache_size = cache;
    t.profile_conf.profile_type = profile;
    return t;
}

// Encodes one hop-information block for the address with interface "eth0" into a fresh array; the
// flag only selects the initiator variant of the block type.
inline QByteArray hopInfo(const char* address, bool initiatorFlag = false)
{
    QByteArray block;
    encodeHopInfoBlock(vorptest::addr(address), QStringLiteral("eth0"), false,
                       initiatorFlag ? RB_HOP_INFORMATION_INITIATOR : RB_HOP_INFORMATION, block);
    return block;
}

// An answer's blocks: hop information and every application-health metric.
inline QByteArray healthBlocks(int hop)
{
    // The hop's address is 10.0.<hop>.2, so hop 3 reports as 10.0.3.2.
    QByteArray blocks = hopInfo(QByteArray("10.0." + QByteArray::number(hop) + ".2").constData());
    QString ids;
    kiv::CollectedValues values;
    // Walks the application-health metric table up to its end marker, appending each row's id and
    // giving every metric the value 1000 plus the hop (1003 for hop 3), so a report shows which
    // hop each value came from.
    for (const kiv::MetricDescriptor* r = kiv::metricTableForProfile(KIV_HS_PROFILE_APPLICATION_HEALTH);
         r->valueType != kiv::metricTableEnd; ++r) {
        ids += QLatin1String(r->id);
        values.emplace_back(r, uint64_t(1000 + hop));
    }
    // The ids and values become one metric block appended after the hop-information block.
    kiv::encodeMetricBlock(PT_APPLICATION_HEALTH_REQUEST, ids, values, blocks);
    return blocks;
}

// Reads the whole text with a streaming XML reader and returns false if any parse error was met on
// the way.
inline bool wellFormed(const QString& text)
{
    QXmlStreamReader xml(text);
    while (!xml.atEnd())
        xml.readNext();
    return !xml.hasError();
}

// Member order matters: the initializer list uses _factory, _protocolManager and _clientCaller,
// and each is declared before the members built from it.
struct HopscanFixtureBase {
    explicit HopscanFixtureBase(bool withRsvp)
        : _clientManager(std::make_unique<ClientManager>(_factory))
        , _protocolManager(std::make_unique<ProtocolManager>(_factory))
        , _rsvp(std::make_unique<RsvpStandIn>(_protocolManager->getProtocolDispatcher()))
        , _bench{_protocolManager->getServiceDispatcher(), _clientCaller}
    {
        // RSVP is registered before the services are constructed; a fixture built with false has
        // no such protocol at all.
        if (withRsvp) {
            // The descriptor is a member, so the pointer handed to createProtocol stays valid for
            // the fixture's whole life.
            _descriptor = ProtocolDescriptor{QByteArray("RSVP"), false, &makeNamedInstance};
            _protocolManager->createProtocol(QStringLiteral("RSVP"), &_descriptor);
        }
        _sessions = std::make_unique<SessionService>(*_clientManager, *_protocolManager);
        _hopscan = std::make_unique<HopscanService>(*_clientManager, *_protocolManager);
    }

    // Clients go first, then posted deferred deletions are delivered so objects queued with
    // deleteLater are destroyed while the services still exist; the services, _rsvp and the
    // managers then go in the reverse of their construction.
    void tearDown()
    {
        _a.reset();
        _b.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _hopscan.reset();
        _sessions.reset();
        _rsvp.reset();
        _protocolManager.reset();
        _clientManager.reset();
    }

    // Opens a media session for the client with default attributes; returns its handle, or 0 on
    // any failure, so callers must read 0 as no session.
    uint64_t session(ClientSessionInfo& client)
    {
        kiv_session_attr_t attr{};
        uint64_t handle = 0;
        if (_sessions->sessionCreate(client, attr, handle) != 0)
            return 0;
        return handle;
    }

    // Flow from local:port to remote:6000 in the media session; the protocol number is cast to
    // kiv_ip_protocol as given. Returns 0 if creation fails.
    uint64_t flow(ClientSessionInfo& client, uint64_t media, const char* local, const char* remote, int protocol,
                  uint16_t port = 5000)
    {
        const SessionInterface::FlowCreateParams params(media, testaddr::v4(local, port), testaddr::v4(remote, 6000),
                                                        kiv_ip_protocol(protocol), kiv_flow_attr_t{}, true);
        uint64_t handle = 0;
        if (_sessions->sessionFlowCreate(client, params, handle) != 0)
            return 0;
        return handle;
    }

    // IPv6 UDP flow 2001:db8::1 port 5000 to 2001:db8::2 port 6000; 0 if creation fails.
    uint64_t flow6(ClientSessionInfo& client, uint64_t media)
    {
        const SessionInterface::FlowCreateParams params(media, vorptest::addr("2001:db8::1", 5000),
                                                        vorptest::addr("2001:db8::2", 6000), KIV_IP_PROTOCOL_UDP,
                                                        kiv_flow_attr_t{}, true);
        uint64_t handle = 0;
        if (_sessions->sessionFlowCreate(client, params, handle) != 0)
            return 0;
        return handle;
    }

    // A session of client A on a fresh UDP flow (TCP for VM-TCP), or null.
    HSSession* start(kiv_hs_profile profile, uint32_t cache = 10, ReverseConf::Type reverse = ReverseConf::None)
    {
        // Each call opens a new media session and a flow on the next local port (5000, then 5001,
        // ...), so several starts in one test never share a flow.
        const uint64_t media = session(*_a);
        _flow = flow(*_a, media, "10.0.0.1", "10.0.0.2",
                     profile == KIV_HS_PROFILE_VM_TCP ? KIV_IP_PROTOCOL_TCP : KIV_IP_PROTOCOL_UDP, _nextPort++);
        uint64_t handle = 0;
        int r = 0;
        if (reverse == ReverseConf::None) {
            r = _hopscan->createSession(*_a, creation(_flow, profile, cache), handle);
        } else if (reverse == ReverseConf::Discovery) {
            const kiv_hs_creation_tuple_t c = creation(_flow, profile, cache);
            r = _hopscan->createReverseSessionAuto(
                *_a, HopscanInterface::ReverseAutoParams(_flow, c.session_conf, c.profile_conf,
                                                          kiv_hs_reverse_discovery_conf_t{5}),
                handle);
        } else {
            const kiv_hs_creation_tuple_t c = creation(_flow, profile, cache);
            kiv_hs_reverse_target_conf_t target{};
            target.proxy_addr = testaddr::v4("10.0.1.2", 0);
            r = _hopscan->createReverseSessionTargeted(
                *_a, HopscanInterface::ReverseTargetedParams(_flow, c.session_conf, c.profile_conf, target), handle);
        }
        // Any nonzero return from the service gives null; otherwise the handle is looked up in
        // client A's handle table.
        return r == 0 ? HandleManager<HSSession>::of(*_a).get(handle) : nullptr;
    }

    // The transport identity of the newest initiator session.
    kiv_psb_onflowtp_sessionid currentId() const
    {
        // Scans the recorded calls newest first, so after several sessions the latest "init" wins;
        // with no "init" at all the result is a zeroed id.
        for (auto it = _rsvp->calls.rbegin(); it != _rsvp->calls.rend(); ++it)
            if (it->what == "init")
                return it->id;
        return kiv_psb_onflowtp_sessionid{};
    }

    // Sends the round's request and lets the local responder answer.
    void runRequest(HSSession* hs)
    {
        QCoreApplication::processEvents(); // the first collection time-out of 0 ms
        // If processing events has not already moved the session into Collecting, the collection
        // time-out is called directly so the round's request is still sent.
        if (hs->getState() != HSSession::Collecting)
            hs->onCollectionTimeout();
        QCoreApplication::processEvents(); // the local responder's queued answer
    }

    // Ends the response window and the round; the round's report.
    QString endRound(HSSession* hs)
    {
        // Order matters: the response window is closed before the next collection time-out, which
        // must then add exactly one report.
        hs->onResponseTimeout();
        const uint64_t before = hs->getReportCount();
        hs->onCollectionTimeout();
        unsigned char* text = nullptr;
        // Returns an empty string unless exactly one report was added and reading it at index
        // before succeeds; the buffer getReport hands back is released with std::free after it is
        // copied into the QString.
        if (hs->getReportCount() != before + 1 || hs->getReport(uint32_t(before), text) != 0)
            return QString();
        const QString report = QString::fromUtf8(reinterpret_cast<char*>(text));
        std::free(text);
        return report;
    }

    // Writes a response header with length 0, appends the blocks, patches the length, and delivers
    // the packet as a notify on the newest initiator id with the given hop, TTL and host. hs is
    // not used here; the overloads use it only for the default session id and request number.
    void answerRaw(HSSession* hs, uint8_t hop, uint8_t ttl, const char* host, const QByteArray& blocks,
                   uint32_t sessionId, uint8_t requestNumber, uint8_t type = PT_RESPONSE)
    {
        QByteArray packet;
        encodePacketHeader(type, sessionId, requestNumber, 0, packet);
        packet += blocks;
        // Responses count the whole packet in the 16-bit big-endian length at offset 2, so the
        // length can only be written after the blocks are appended.
        qToBigEndian(quint16(packet.size()), packet.data() + 2);
        _bench.receive(currentId(), VORPManager::NotifyMessage,
                       vorptest::VorpBench::message(true, packet, host, hop, ttl));
        (void)hs;
    }
    // Uses the session's current id and request number, so the answer matches the round in
    // progress.
    void answerRaw(HSSession* hs, uint8_t hop, uint8_t ttl, const char* host, const QByteArray& blocks)
    {
        answerRaw(hs, hop, ttl, host, blocks, hs->getSessionId(), hs->getRequestNumber());
    }
    void answer(HSSession* hs, uint8_t hop, uint8_t ttl, const char* host, const QByteArray& blocks)
    {
        answerRaw(hs, hop, ttl, host, blocks);
    }
    // Lets a test give a wrong session id, request number or packet type.
    void answer(HSSession* hs, uint8_t hop, uint8_t ttl, const char* host, const QByteArray& blocks,
                uint32_t sessionId, uint8_t requestNumber, uint8_t type = PT_RESPONSE)
    {
        answerRaw(hs, hop, ttl, host, blocks, sessionId, requestNumber, type);
    }
    // Overrides only the session id; the request number stays the session's current one.
    void answer(HSSession* hs, uint8_t hop, uint8_t ttl, const char* host, const QByteArray& blocks,
                uint32_t sessionId)
    {
        answerRaw(hs, hop, ttl, host, blocks, sessionId, hs->getRequestNumber());
    }

    // The transport's broadcasts as the RSVP instance makes them.
    struct Broadcasts {
        CallDispatcher& service;
        ClientSessionInfo& caller;
        int receive(const kiv_psb_onflowtp_sessionid& id, uint32_t type, QByteArray bytes)
        {
            kiv_psb_onflowtp_msg_info info{};
            info.session = id;
            info.msg_type = type;
            info.remote_ip = vorptest::addr("0.0.0.0");
            info.data_len = uint32_t(bytes.size());
            info.data = reinterpret_cast<unsigned char*>(bytes.data());
            info.ip_ttl = 61;
            return service.broadcast(caller, fid::service::TransportMessageReceived, info);
        }
        // These three each broadcast one transport life-cycle event for the id and return the
        // dispatcher's result.
        int created(const kiv_psb_onflowtp_sessionid& id)
        {
            return service.broadcast(caller, fid::service::TransportSessionCreated, id);
        }
        int down(const kiv_psb_onflowtp_sessionid& id)
        {
            return service.broadcast(caller, fid::service::TransportSessionDown, id);
        }
        int routeChanged(const kiv_psb_onflowtp_sessionid& id)
        {
            return service.broadcast(caller, fid::service::TransportRouteChanged, id);
        }
    };

    ServerFactoryImpl _factory;
    ProtocolDescriptor _descriptor{};
    // Identity that the transport broadcasts come from; constructed with false, unlike the two
    // test clients.
    ClientSessionInfo _clientCaller{false};
    std::unique_ptr<ClientManager> _clientManager;
    std::unique_ptr<ProtocolManager> _protocolManager;
    std::unique_ptr<RsvpStandIn> _rsvp;
    Broadcasts _bench;
    std::unique_ptr<SessionService> _sessions;
    std::unique_ptr<HopscanService> _hopscan;
    // _a is the client every helper acts for; _b is only created here and reset in tearDown.
    std::unique_ptr<ClientSessionInfo> _a = std::make_unique<ClientSessionInfo>(true);
    std::unique_ptr<ClientSessionInfo> _b = std::make_unique<ClientSessionInfo>(true);
    // Flow of the most recent start call.
    uint64_t _flow = 0;
    // Local port for the next start; each call takes it and increments it.
    uint16_t _nextPort = 5000;
};

} // namespace hstest
