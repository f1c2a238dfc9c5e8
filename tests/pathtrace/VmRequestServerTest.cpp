// Video-monitoring requests answered by responder sessions in this process, with the session and
// monitoring services on the client dispatcher: what the responder creates as the path-trace
// service's client, the views of the flow's two ends, pushed RTP statistics, and the failures it
// retries.
#include "ResponderTestSupport.h"

#include "pathtrace/HSResponderVMRequestServer.h"
#include "pathtrace/SystemInfo.h"
#include "pathtrace/VmRequest.h"

#include "monitoring/Monitor.h"
#include "monitoring/MonitoringService.h"
#include "monitoring/StatsSample.h"

#include "core/ClientManager.h"
#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/MediaSession.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/SessionService.h"

#include "xdr/VmStatistics.h"
#include "xdr/XdrRecord.h"

#include "OutputCapture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kiv;
using namespace vorptest;

namespace {

// Milliseconds. Every interval the tests build starts here, and the sampling start field read back
// later carries the same instant in whole seconds, 1700000000.
constexpr quint64 t0 = 1'700'000'000'000ull; // 2023-11-14 22:13:20 UTC

// The TCP capture of this test: filters are taken (or refused), samples come from the test.
class CaptureStandIn : public MonitoringSource {
public:
    // Holds a reference, not a copy. Changing Sources::refuseFilters after the capture exists
    // still reaches every later addFilter call.
    explicit CaptureStandIn(const int& refuseFilters)
        : MonitoringSource(KIV_FLOW_TCP_RAW)
        , _refuseFilters(refuseFilters)
    {
    }
    // Adds nothing, because the tests feed samples straight into the monitor through
    // Monitor::tick.
    void collect(SampleMap&) override {}
    // Answers with whatever refuseFilters holds at call time. 0 lets the monitor's filter be
    // added; the last test sets KIV_ERR_FAILED to make monitor creation fail.
    int addFilter(Flow*) override { return _refuseFilters; }
    int removeFilter(Flow*) override { return 0; }
    bool isAvailable() const override { return true; }

private:
    const int& _refuseFilters;
};

// Monitoring sources for the fixture's MonitoringService. Only the raw TCP capture is replaced;
// every other type is made by the default factory instance.
class Sources : public MonitoringSourceFactory {
public:
    MonitoringSource* create(int type) override
    {
        if (type != KIV_FLOW_TCP_RAW)
            return MonitoringSourceFactoryImpl::instance.create(type);
        // Every capture made here shares the one refuseFilters field, so a test can flip it
        // between requests.
        return new CaptureStandIn(refuseFilters);
    }
    // 0 by default, so captures accept filters until a test changes it.
    int refuseFilters = 0; // what the capture answers a new filter
};

// One answer with the request's template: block types and flags, and the report elements.
using VmAnswer = Answer;

using IpFill = std::function<void(kiv_vm_stats_ip&)>;
using TcpFill = std::function<void(kiv_vm_stats_tcp&)>;

// One application session on real session and monitoring services, plus a responder bench whose
// service client owns what the responder creates. Members are built in declaration order, so the
// factory and sources exist before the managers and services that take them.
class VmResponder : public ::testing::Test {
protected:
    void SetUp() override
    {
        SystemInfo::instance().startSampling();
        // Points the bench at this client manager's dispatcher, the one the session and monitoring
        // services are built on.
        rb.clientDispatcher = &clientManager->getClientDispatcher();
        kiv_session_attr_t attr{};
        // Every appFlow call creates its flow in this session. The report test destroys and
        // recreates the session between cases.
        ASSERT_EQ(sessions->sessionCreate(app, attr, appSession), 0);
    }

    // The application's read/write flow on this host: local -> remote.
    uint64_t appFlow(const char* local, uint16_t localPort, const char* remote, uint16_t remotePort, int protocol,
                     int vmType = 0, uint16_t interval = 0)
    {
        // vmType 0 and interval 0 are the defaults; only the RTP test passes KIV_FLOW_RTP_COOKED
        // with a 10 s push interval.
        kiv_flow_attr_t attr{};
        attr.vm_type = kiv_flow_stats_acquisition_type(vmType);
        attr.rtp_cooked_interval = interval;
        const SessionInterface::FlowCreateParams params(appSession, addr(local, localPort), addr(remote, remotePort),
                                                        kiv_ip_protocol(protocol), attr, true);
        uint64_t handle = 0;
        EXPECT_EQ(sessions->sessionFlowCreate(app, params, handle), 0);
        // Returns 0 if creation failed, after the EXPECT has recorded the failure.
        return handle;
    }

    // A request on the traced flow 10.0.0.1:5000 -> 10.0.0.2:6000.
    QByteArray vmRequest(int protocol, uint8_t requestId)
    {
        kiv_hs_profile_conf_t profile{};
        QByteArray body;
        // TCP gets the TCP profile and anything else the RTP profile. Both carry a 10 s interval,
        // which the monitor takes as its period (the first test checks 10).
        if (protocol == KIV_IP_PROTOCOL_TCP) {
            profile.profile_type = KIV_HS_PROFILE_VM_TCP;
            profile.u.vm_tcp.monitoring_interval_s = 10;
        } else {
            profile.profile_type = KIV_HS_PROFILE_VM_RTP;
            profile.u.vm_rtp.monitoring_interval_s = 10;
        }
        // Reset so that encodeVmRequest fills a fresh template for this request.
        sentTemplate = NFv9::TemplateRecord();
        EXPECT_EQ(encodeVmRequest(addr("10.0.0.1", 5000), addr("10.0.0.2", 6000), profile, sentTemplate, body), 0);
        // Remembered so that read() decodes the answer with the profile of the request just built.
        profileType = profile.profile_type;
        return request(PT_VM_REQUEST, body, 0x11223344, requestId);
    }

    // Decodes with firstTemplate, not the template just sent, because the answers are expected in
    // the first request's template.
    VmAnswer read(const QByteArray& packet) const { return readAnswer(packet, profileType, firstTemplate); }

    // The NetFlow v9 record of the answer's video-monitoring block; false without one.
    bool vmRecord(const QByteArray& packet, NFv9::DataRecord& record) const
    {
        // After the path-trace header, each block starts with a one-byte type, a one-byte flag and
        // a two-byte length. Blocks other than the video-monitoring one are skipped whole by their
        // length.
        ByteReader reader(packet);
        reader.skip(pathTraceHeaderSize);
        uint8_t type = 0, flag = 0;
        uint16_t length = 0;
        while (reader.number(type) && reader.number(flag) && reader.number(length)) {
            if (type != RB_VIDEO_MONITORING) {
                reader.skip(length);
                continue;
            }
            NFv9::Message message;
            // A zero-length block, as sent before any report exists, gives false. Otherwise the
            // block is decoded as a NetFlow v9 message with the first template, and its first data
            // record is taken.
            return length > 0 && message.addTemplate(firstTemplate) == FR_OK
                   && message.decode(reader, length) == FR_OK && message.getDataRecord(0, 0, record) == FR_OK;
        }
        // Reached when the header fields run out before a video-monitoring block appears.
        return false;
    }
    const QByteArray& lastPacket() const
    {
        static const QByteArray none;
        // At hop 0 the answers arrive at the initiator; at the far end they are the bench's
        // notifies.
        if (local)
            return initiator.answers.empty() ? none : initiator.answers.back();
        // Copied into a mutable member, so the returned reference stays valid after rb.notifies()
        // goes out of scope.
        lastNotify = rb.notifies().empty() ? QByteArray() : rb.notifies().back();
        return lastNotify;
    }

    // The far end (10.0.0.2) of a trace from 10.0.0.1.
    void startFar()
    {
        // Broadcasts session-created for the bench identity, so this process acts as the far end
        // 10.0.0.2.
        ASSERT_EQ(rb.bench.created(farId), 0);
        local = false;
    }
    // Hop 0: the initiator's own host, answering in this process.
    void startLocal()
    {
        // Opens a VORP session from the initiator's side with UDP (17) and instance 7, as in
        // identity(). Its answers are delivered to `initiator`.
        ASSERT_EQ(rb.bench.vorp.createVORPSession(farId.src_addr, farId.dst_addr, 17, farId.initiator_id, 7,
                                                  &initiator, false, localSession),
                  0);
        local = true;
    }
    // Sends the request and gives the answer.
    VmAnswer ask(int protocol, uint8_t requestId)
    {
        // vmRequest also records sentTemplate and profileType for this request.
        const QByteArray packet = vmRequest(protocol, requestId);
        if (requestId == 1)
            firstTemplate = sentTemplate; // later requests keep the first one's
        if (local) {
            EXPECT_EQ(rb.bench.vorp.sendVORPRequest(localSession, packet.constData(), packet.size()), 0);
        } else {
            // At the far end the request arrives as a non-response message from hop 1 with header
            // ttl 255, delivered with IP TTL 62.
            EXPECT_EQ(rb.bench.receive(farId, 0, VorpBench::message(false, packet, "initiator-host", 1, 255), 62), 0);
        }
        // The answer is read only after pump() has run.
        pump();
        if (local)
            return initiator.answers.empty() ? VmAnswer() : read(initiator.answers.back());
        const auto n = rb.notifies();
        return n.empty() ? VmAnswer() : read(n.back());
    }

    HSResponderVMRequestServer* server() const
    {
        // Null until a responder exists. The cast takes the server registered for PT_VM_REQUEST to
        // be an HSResponderVMRequestServer.
        return rb.last() ? static_cast<HSResponderVMRequestServer*>(rb.last()->server(PT_VM_REQUEST)) : nullptr;
    }
    template <class T>
    size_t count() const
    {
        // Counts objects of type T owned by the bench's service client, which is where the
        // responder's session, view and monitor are expected. With no table yet, the count is 0.
        const HandleManager<T>* table = HandleManager<T>::find(rb.serviceClient);
        return table ? table->size() : 0;
    }
    Monitor* monitor() const
    {
        const HandleManager<Monitor>* table = HandleManager<Monitor>::find(rb.serviceClient);
        // Null when there is no server or no monitor table. Otherwise the table is asked for the
        // server's monitor handle.
        return server() && table ? table->get(server()->monitorHandle()) : nullptr;
    }
    // One 10-second report of a TCP monitor: the first sample filled, then 19 empty ones.
    void tcpReport(const IpFill& ip, const TcpFill& tcp)
    {
        Monitor* m = monitor();
        ASSERT_NE(m, nullptr);
        // Twenty ticks of 500 ms span t0 to t0 + 10000, which is one 10 s period of the monitor.
        for (int tick = 0; tick < 20; ++tick) {
            kiv_vm_statistics record;
            vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &record);
            record.interval_start = t0 + tick * 500ull;
            record.interval_end = record.interval_start + 500;
            // Only tick 0 carries values. The report's counters are then tick 0's numbers: the
            // receiver's IPByteCount is 125000.
            if (tick == 0) {
                ip(*record.u.flow_tcp.ip);
                tcp(*record.u.flow_tcp.tcp);
            }
            m->tick({adoptSample(record)});
        }
    }

    // The hop 0 client. Each received payload is copied in order, and ask and lastPacket read the
    // last one.
    struct Initiator : VORPClientBase {
        void onVORPMsgReceived(const VORPMessage& m) override { answers.push_back(m.payloadCopy()); }
        void onVORPTransportSessionDown() override {}
        void onVORPRouteChanged() override {}
        std::vector<QByteArray> answers;
    };

    ServerFactoryImpl factory;
    Sources sources;
    std::unique_ptr<ClientManager> clientManager = std::make_unique<ClientManager>(factory);
    std::unique_ptr<ProtocolManager> protocolManager = std::make_unique<ProtocolManager>(factory);
    std::unique_ptr<SessionService> sessions = std::make_unique<SessionService>(*clientManager, *protocolManager);
    std::unique_ptr<MonitoringService> monitoring =
        std::make_unique<MonitoringService>(*clientManager, *protocolManager, &sources);
    ClientSessionInfo app{true};
    uint64_t appSession = 0;
    Initiator initiator;
    ResponderBench rb;
    VORPSession* localSession = nullptr;
    kiv_psb_onflowtp_sessionid farId = VorpBench::identity();
    NFv9::TemplateRecord sentTemplate;
    NFv9::TemplateRecord firstTemplate;
    int profileType = 0;
    // Chooses the hop 0 path (true) or the far-end path (false) in ask and lastPacket.
    bool local = false;
    mutable QByteArray lastNotify;
};

TEST_F(VmResponder, firstRequestMakesSessionViewAndMonitorOnceAndEndsThemWithTheSession)
{
    appFlow("10.0.0.2", 6000, "10.0.0.1", 5000, KIV_IP_PROTOCOL_TCP);
    startFar();
    const VmAnswer first = ask(KIV_IP_PROTOCOL_TCP, 1);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.blocks, (std::vector<int>{RB_HOP_INFORMATION, RB_VIDEO_MONITORING}));
    // Flags index 1 is the video-monitoring block, the second of the two blocks.
    EXPECT_EQ(first.flags[1], 1) << "no report yet: a block without statistics";
    EXPECT_FALSE(first.report.contains(QStringLiteral("IPByteCount")));
    ASSERT_NE(server(), nullptr);
    EXPECT_EQ(count<MediaSession>(), 1u);
    EXPECT_EQ(count<Flow>(), 1u);
    EXPECT_EQ(count<Monitor>(), 1u);
    // The view is looked up in the service client's flow table, not the application's.
    Flow* view = HandleManager<Flow>::of(rb.serviceClient).get(server()->flowHandle());
    ASSERT_NE(view, nullptr);
    // Unlike the application's flow, the responder's view of it is not read/write.
    EXPECT_FALSE(view->isReadWrite());
    EXPECT_EQ(view->getFiveTuple(), FiveTuple(addr("10.0.0.2", 6000), addr("10.0.0.1", 5000), KIV_IP_PROTOCOL_TCP))
        << "this host's end is the local address";
    ASSERT_NE(monitor(), nullptr);
    EXPECT_EQ(monitor()->getPeriod(), 10u);
    // The monitor is owned inside the process, not by an external client.
    EXPECT_FALSE(monitor()->getOwner().isExternal());

    // Saved so that the second request can be shown to reuse, not recreate, each object.
    const Handle madeSession = server()->sessionHandle(), madeFlow = server()->flowHandle(),
                 madeMonitor = server()->monitorHandle();
    const VmAnswer second = ask(KIV_IP_PROTOCOL_TCP, 2);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(count<MediaSession>(), 1u);
    EXPECT_EQ(count<Flow>(), 1u);
    EXPECT_EQ(count<Monitor>(), 1u);
    EXPECT_EQ(server()->sessionHandle(), madeSession);
    EXPECT_EQ(server()->flowHandle(), madeFlow);
    EXPECT_EQ(server()->monitorHandle(), madeMonitor);
    // Both requests count as answered, including the first one that had no statistics.
    EXPECT_EQ(rb.stat(HopscanStatistics::VideoMonitoringAnswered), 2u);

    // The trace ends: the media session goes, and with it the view and its monitor.
    ASSERT_EQ(rb.bench.down(farId), 0);
    pump();
    // No responder remains after the session-down broadcast.
    EXPECT_EQ(rb.alive(), 0);
    EXPECT_EQ(count<MediaSession>(), 0u);
    EXPECT_EQ(count<Flow>(), 0u);
    EXPECT_EQ(count<Monitor>(), 0u);
}

TEST_F(VmResponder, tcpReportsSeenFromEachEndOfTheFlow)
{
    // Traffic both ways. The receiver reports the in counters with FlowDirection 1, the sender the
    // out counters with FlowDirection 2.
    const IpFill bothWays = [](kiv_vm_stats_ip& ip) {
        ip.mask = 0x40 | 0x80 | 0x400 | 0x800 | 0x1 | 0x8;
        ip.octets_in = 125000, ip.octets_out = 4000, ip.pkt_count_in = 90, ip.pkt_count_out = 70;
        ip.dscp_in = 46, ip.ttl_in = 62;
    };
    // Only outbound fields are set, so the receiver sees nothing coming in and reports the media
    // as stopped.
    const IpFill onlyOut = [](kiv_vm_stats_ip& ip) {
        ip.mask = 0x80 | 0x800, ip.octets_out = 4000, ip.pkt_count_out = 70;
    };
    const TcpFill tcp = [](kiv_vm_stats_tcp& t) {
        t.mask = 0x1 | 0x8 | 0x100 | 0x200000;
        t.data_octets_in = 120000, t.data_octets_out = 1000, t.rtt_smoothed_ms = 7, t.rcvr_lost_event_count = 3;
    };
    // IPByteRate goes through whole kbit/s over the 10 s report. The receiver's 125000 × 8 / 10 =
    // 100000 bit/s is 100 kbit/s, or 12500 bytes/s. The sender's 4000 × 8 / 10 = 3200 bit/s is cut
    // to 3 kbit/s, or 375 bytes/s. MediaByteCount follows the TCP data octets of each side's
    // direction: 120000 in and 1000 out.
    const struct Case {
        const char* name;
        bool local;
        IpFill ip;
        std::vector<std::pair<const char*, const char*>> elements;
    } cases[] = {
        {"the receiver (far end): ingress",
         false,
         bothWays,
         {{"IPByteCount", "125000"}, {"IPPacketCount", "90"}, {"IPByteRate", "12500"}, {"IPDSCP", "46"},
          {"IPTTL", "62"}, {"FlowDirection", "1"}, {"MediaStopEventOccurred", "0"}, {"MediaByteCount", "120000"},
          {"TCPConnectRoundTripDelay", "0"}, {"TCPLostEventCount", "3"}, {"FlowCounter", "1"}, {"IPProtocol", "6"},
          {"LossofMeasurementConfidence", "0"}, {"IPPacketDropCount", "0"},
          {"FlowSamplingStartTimestamp", "*22:13:20.000 UTC Tue Nov 14 2023"}}},
        {"the sender (hop 0): egress",
         true,
         bothWays,
         {{"IPByteCount", "4000"}, {"IPPacketCount", "70"}, {"IPByteRate", "375"} /* 3 kbit/s */, {"IPDSCP", "0"}, {"IPTTL", "0"},
          {"FlowDirection", "2"}, {"MediaStopEventOccurred", "0"}, {"MediaByteCount", "1000"},
          {"TCPConnectRoundTripDelay", "7"}, {"TCPLostEventCount", "0"}}},
        {"the receiver with traffic only the other way: media stopped",
         false,
         onlyOut,
         {{"IPByteCount", "0"}, {"IPPacketCount", "0"}, {"IPByteRate", "0"}, {"MediaStopEventOccurred", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.local) {
            appFlow("10.0.0.1", 5000, "10.0.0.2", 6000, KIV_IP_PROTOCOL_TCP);
            startLocal();
        } else {
            appFlow("10.0.0.2", 6000, "10.0.0.1", 5000, KIV_IP_PROTOCOL_TCP);
            startFar();
        }
        // The first request only creates the view and monitor, so its answer has no statistics.
        ASSERT_TRUE(ask(KIV_IP_PROTOCOL_TCP, 1).ok);
        tcpReport(c.ip, tcp);
        const VmAnswer a = ask(KIV_IP_PROTOCOL_TCP, 2);
        ASSERT_TRUE(a.ok);
        // Flag 0 now that a report has arrived since the last answer.
        EXPECT_EQ(a.flags[1], 0);
        for (const auto& e : c.elements)
            EXPECT_EQ(a.element(e.first), QLatin1String(e.second)) << e.first << " in " << a.report.toStdString();
        // The key fields and the sampling start go as network-order bytes, whichever end answers.
        NFv9::DataRecord record;
        ASSERT_TRUE(vmRecord(lastPacket(), record));
        uchar source[4] = {}, destination[4] = {}, start[8] = {};
        uint16_t sourcePort = 0, destinationPort = 0;
        ASSERT_EQ(record.getDataField(8, source, 4), FR_OK);
        ASSERT_EQ(record.getDataField(12, destination, 4), FR_OK);
        ASSERT_EQ(record.getDataField(7, &sourcePort, 2), FR_OK);
        ASSERT_EQ(record.getDataField(11, &destinationPort, 2), FR_OK);
        ASSERT_EQ(record.getDataField(37013, start, 8), FR_OK);
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(source), 4).toHex(), "0a000001");
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(destination), 4).toHex(), "0a000002");
        EXPECT_EQ(sourcePort, 5000);
        EXPECT_EQ(destinationPort, 6000);
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(start), 8).toHex(), "6553f10000000000") << "1700000000 s";

        // A report that cannot be read leaves the values alone; an answer empties them.
        kivtest::OutputCapture log;
        const size_t held = server()->metrics().size();
        // The report info carries no data, so the monitor stats cannot be retrieved.
        server()->onReportReady(*monitor(), kiv_vm_report_info_t{monitor()->getHandle(), 99, nullptr});
        EXPECT_TRUE(log.contains("HSResponderVMRequestServer::onReportReady: failed to retrieve monitor stats"));
        EXPECT_EQ(server()->metrics().size(), held);
        const VmAnswer next = ask(KIV_IP_PROTOCOL_TCP, 3);
        ASSERT_TRUE(next.ok);
        EXPECT_EQ(next.flags[1], 1) << "no report since the last answer";

        // The next case starts from a fresh trace and flow.
        if (c.local)
            rb.bench.vorp.destroyVORPSession(localSession);
        else
            rb.bench.down(farId);
        // The responder's teardown runs before the application session is replaced for the next
        // case.
        pump();
        ASSERT_EQ(sessions->sessionDestroy(app, appSession), 0);
        kiv_session_attr_t attr{};
        ASSERT_EQ(sessions->sessionCreate(app, attr, appSession), 0);
    }
}

TEST_F(VmResponder, pushedRtpStatisticsOfTheViewsDirectionAreSummed)
{
    // Pushed every 10 s, so one record closes the 10-second report.
    const uint64_t flow = appFlow("10.0.0.2", 6000, "10.0.0.1", 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 10);
    // Pushed every 10 s, so a single record fills the monitor's 10 s report.
    startFar();
    ASSERT_TRUE(ask(KIV_IP_PROTOCOL_UDP, 1).ok);
    ASSERT_NE(monitor(), nullptr);

    struct Ssrc {
        uint32_t ssrc;
        kiv_flow_direction direction;
        uint64_t octets, packets, lost, expected, events;
        uint32_t jitter;
        uint8_t fractionLost;
    };
    // Streams 11 and 13 are inbound and summed. Outbound stream 12 has large values, so any sum
    // that took it in would show.
    const Ssrc pushed[] = {
        {11, KIV_FLOW_DIRECTION_INBOUND, 1000, 10, 2, 12, 1, 100, 64},
        {12, KIV_FLOW_DIRECTION_OUTBOUND, 99999, 999, 99, 999, 9, 9999, 255}, // the other direction
        {13, KIV_FLOW_DIRECTION_INBOUND, 3000, 30, 5, 35, 2, 301, 0},
    };
    XdrRecord<kiv_vm_statistics> record;
    vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &record.value);
    // Three SSRC entries are made before they are filled.
    vm_statistics_resize_rtp_ssrcs(&record.value.u.flow_rtp, 3);
    for (size_t i = 0; i < 3; ++i) {
        kiv_vm_stats_rtp_ssrc& s = record.value.u.flow_rtp.ssrcs[i];
        s.ssrc = pushed[i].ssrc;
        s.direction = pushed[i].direction;
        kiv_vm_stats_rtp& r = *s.rtp;
        r.mask = 0x8 | 0x10 | 0x20 | 0x100 | 0x200 | 0x800 | 0x2000;
        r.octets_count = pushed[i].octets, r.pkt_count = pushed[i].packets, r.lost_pkt_count = pushed[i].lost;
        r.pkt_expected_count = pushed[i].expected, r.lost_event_count = pushed[i].events;
        r.jitter_us = pushed[i].jitter, r.fraction_lost = pushed[i].fractionLost;
    }
    // IP-level in counters. IPByteCount 4200 comes from here, while MediaByteCount 4000 = 1000 +
    // 3000 comes from the two inbound streams.
    record.value.u.flow_rtp.ip->mask = 0x40 | 0x400;
    record.value.u.flow_rtp.ip->octets_in = 4200, record.value.u.flow_rtp.ip->pkt_count_in = 40;
    // Carries the application flow's handle, the flow the responder's view watches.
    record.value.flow = flow;
    record.value.interval_start = t0;
    record.value.interval_end = t0 + 10000;
    ASSERT_EQ(monitoring->setStats(app, record.value), 0);
    monitoring->sources().runCycle();

    // What the monitor made of the two inbound streams, to check the sums against.
    XdrRecord<kiv_vm_statistics> report;
    // The monitor computes rates itself, so the expected rate and loss are taken from its own
    // report. A stream whose mask lacks bit 0x40 adds no rate.
    ASSERT_EQ(monitor()->getStats(0, report.value), 0);
    uint64_t rate = 0;
    std::vector<unsigned> fractions;
    for (size_t i = 0; i < report.value.u.flow_rtp.num_ssrcs; ++i) {
        const kiv_vm_stats_rtp_ssrc& s = report.value.u.flow_rtp.ssrcs[i];
        if (s.direction == KIV_FLOW_DIRECTION_INBOUND) {
            rate += (s.rtp->mask & 0x40) ? s.rtp->bit_rate_kbps : 0;
            fractions.push_back(s.rtp->fraction_lost);
        }
    }
    // Only streams 11 and 13 count; the outbound one is left out.
    ASSERT_EQ(fractions.size(), 2u);

    const VmAnswer a = ask(KIV_IP_PROTOCOL_UDP, 2);
    ASSERT_TRUE(a.ok);
    // Sums of the inbound streams: lost 2 + 5 = 7, expected 12 + 35 = 47, events 1 + 2 = 3. Rates
    // go from kbit/s to bytes/s rounded, so 100 kbit/s gives (100000 + 4) / 8 = 12500. Loss is the
    // rounded mean of the 1/256 fractions: for example, 64 and 0 give 32, then 32 × 10000 / 256 =
    // 1250 hundredths, shown as 12 percent.
    const std::pair<const char*, QString> elements[] = {
        {"MediaByteCount", QStringLiteral("4000")},
        {"MediaPacketCount", QStringLiteral("40")},
        {"RTPPacketsLost", QStringLiteral("7")},
        {"RTPPacketsExpected", QStringLiteral("47")},
        {"RTPPacketLostEventCount", QStringLiteral("3")},
        {"RTPInterarrivalJitterAverage", QStringLiteral("201")}, // (100 + 301 + 1) / 2
        {"MediaByteRateAverage", QString::number((rate * 1000 + 4) / 8)},
        // The mean fraction lost in hundredths of a percent, shown in percent.
        {"RTPLossPercent", QString::number((fractions[0] + fractions[1] + 1) / 2 * 10000 / 256 / 100)},
        {"IPByteCount", QStringLiteral("4200")},
        {"FlowDirection", QStringLiteral("1")},
        {"IPProtocol", QStringLiteral("17")},
    };
    for (const auto& e : elements)
        EXPECT_EQ(a.element(e.first), e.second) << e.first << " in " << a.report.toStdString();
}

TEST_F(VmResponder, creationFailuresAreRetriedAndEmptyReportsIgnored)
{
    // The trace reaches this host before any application flow exists on the tuple.
    startFar();
    {
        // No application flow on the 5-tuple yet: a view cannot be made.
        kivtest::OutputCapture log;
        const VmAnswer a = ask(KIV_IP_PROTOCOL_TCP, 1);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.blocks, (std::vector<int>{RB_HOP_INFORMATION, RB_VIDEO_MONITORING}));
        EXPECT_TRUE(log.contains("HSResponderVMRequestServer::serviceRequest: failed to create new flow (")) << log.text();
        // The media session is made even though the view is not, and no monitor is made without a
        // view.
        EXPECT_EQ(count<MediaSession>(), 1u);
        EXPECT_EQ(count<Monitor>(), 0u);
    }
    appFlow("10.0.0.2", 6000, "10.0.0.1", 5000, KIV_IP_PROTOCOL_TCP);
    // Every capture created from now on refuses its filter, so monitor creation fails while the
    // view is kept.
    sources.refuseFilters = KIV_ERR_FAILED;
    {
        kivtest::OutputCapture log;
        ASSERT_TRUE(ask(KIV_IP_PROTOCOL_TCP, 2).ok);
        EXPECT_TRUE(log.contains("HSResponderVMRequestServer::serviceRequest: failed to create new monitor (")) << log.text();
        EXPECT_EQ(count<Flow>(), 1u);
        EXPECT_EQ(count<Monitor>(), 0u);
    }
    sources.refuseFilters = 0;
    // With filters accepted again, request 3 creates the missing monitor on the existing view.
    ASSERT_TRUE(ask(KIV_IP_PROTOCOL_TCP, 3).ok);
    EXPECT_EQ(count<MediaSession>(), 1u);
    EXPECT_EQ(count<Flow>(), 1u);
    EXPECT_EQ(count<Monitor>(), 1u);

    // The application's flow goes, and the view and monitor with it; the next request makes
    // them again once the flow is back.
    Flow* rw = nullptr;
    // The application table holds exactly one flow here, so the loop ends on it.
    for (const auto& entry : HandleManager<Flow>::of(app).objects())
        rw = entry.second;
    ASSERT_NE(rw, nullptr);
    // Removing the application's flow removes the responder's view and its monitor too.
    ASSERT_EQ(sessions->sessionFlowDestroy(app, rw->getHandle()), 0);
    EXPECT_EQ(count<Flow>(), 0u);
    EXPECT_EQ(count<Monitor>(), 0u);
    appFlow("10.0.0.2", 6000, "10.0.0.1", 5000, KIV_IP_PROTOCOL_TCP);
    ASSERT_TRUE(ask(KIV_IP_PROTOCOL_TCP, 4).ok);
    EXPECT_EQ(count<Flow>(), 1u);
    EXPECT_EQ(count<Monitor>(), 1u);

    // Samples without an interval or a value make a report that holds nothing: logged, and
    // the answer stays without statistics.
    Monitor* m = monitor();
    ASSERT_NE(m, nullptr);
    kivtest::OutputCapture log;
    // Each record is only constructed: no interval and no values, so the resulting report holds
    // nothing.
    for (int tick = 0; tick < 20; ++tick) {
        kiv_vm_statistics record;
        vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &record);
        m->tick({adoptSample(record)});
    }
    EXPECT_TRUE(log.contains("HSResponderVMRequestServer::onReportReady: the retrieved monitor stats is empty"))
        << log.text();
    // The empty report stores no metrics, so answer 5 still carries a block without statistics.
    EXPECT_TRUE(server()->metrics().empty());
    const VmAnswer a = ask(KIV_IP_PROTOCOL_TCP, 5);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.flags[1], 1);
}

} // namespace
