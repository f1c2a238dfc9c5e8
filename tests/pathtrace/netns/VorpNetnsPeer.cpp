// One end of the two-namespace VORP test: the RSVP protocol instance on raw IP with a VORP
// transport over the same dispatchers.
//   vorp_netns_peer responder <seconds> [<ended>]
//       admits every responder session for at most <seconds>, or until <ended> sessions have
//       ended (torn down or timed out) and none is active; at the end prints
//       "statistics requests=<6> torndown=<10> timedout=<11> active=<1>".
//   vorp_netns_peer initiator <source> <destination>
//       traces the UDP flow source:5000 -> destination:6000, one transport session per request
//       kind, and prints each answer as
//       "answer <kind> hop=<n> ttl=<n> host=<name> blocks=<types> report=<text>".
#include "StandaloneResponders.h"
#include "pathtrace/HSResponderSession.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/ProxyRequest.h"
#include "pathtrace/ResponseBlocks.h"
#include "pathtrace/SystemInfo.h"
#include "pathtrace/VORPManager.h"
#include "rsvp/RsvpGlue.h"

#include "core/CallDispatcher.h"
#include "core/FiveTuple.h"

#include "capi/NetAddr.h"
#include "log/Logger.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtEndian>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace kiv;

namespace {

// One trace of the initiator: its own transport session and the profile its answers decode with.
struct Trace : VORPClientBase {
    const char* kind = "";
    int profile = 0;
    VORPSession* session = nullptr;
    uint32_t sessionId = 0;

    void onVORPMsgReceived(const VORPMessage& m) override
    {
        const QByteArray packet = m.payloadCopy();
        ByteReader reader(packet);
        uint8_t type = 0, requestId = 0;
        uint32_t id = 0;
        QString blocks;
        QString report;
        bool ok = decodePacketHeader(packet.size(), false, type, id, requestId, reader);
        const NFv9::TemplateRecord none;
        while (ok && reader.remaining() > 0) {
            uint8_t blockType = 0;
            QVariantList values;
            ok = decodeResponseBlock(profile, none, reader, blockType, report, values);
            blocks += QString::number(blockType) + QLatin1Char(',');
        }
        std::printf("answer %s hop=%d ttl=%d host=%s ok=%d request=%d blocks=%s report=%s\n", kind, m.hopNumber, m.ttl,
                    qPrintable(m.senderHostName), ok ? 1 : 0, requestId, qPrintable(blocks), qPrintable(report));
        std::fflush(stdout);
    }
    void onVORPTransportSessionDown() override {}
    void onVORPRouteChanged() override {}
};

// A proxy request asks the far end to trace the reverse of the flow for the memory profile.
QByteArray request(uint8_t type, int profile, uint32_t sessionId, uint8_t requestId, const sockaddr_storage& initiator,
                   uint16_t inactivity, const FiveTuple& flow)
{
    QByteArray p;
    encodePacketHeader(type, sessionId, requestId, 0, p);
    encodeAddressBlock(initiator, inactivity, p);
    if (type == PT_PROXY_REQUEST) {
        kiv_hs_profile_conf_t memory{};
        memory.profile_type = KIV_HS_PROFILE_SYSTEM_MEMORY;
        kiv_hs_session_conf_t timing{};
        timing.response_timeout_s = 2;
        timing.inactivity_timeout_s = 30;
        timing.session_duration_s = 600;
        timing.collect_period_s = 10;
        NFv9::TemplateRecord none;
        kiv_hs_encode_proxy_request(flow.getDestination(), flow, memory, timing, none, p);
    } else {
        encodeMetricIdRequest(profile, p);
    }
    qToBigEndian(quint16(p.size() - pathTraceHeaderSize), p.data() + 2);
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    Logger& dispatch = LoggerRepository::getLogger("server.dispatch");
    CallDispatcher service(true, dispatch);
    CallDispatcher protocol(true, dispatch);
    // The instance the stack's callbacks reach.
    std::unique_ptr<ProtocolInstance> rsvpInstance(createRsvpGlue(service, protocol));
    ProtocolInstance& rsvp = *rsvpInstance;
    if (rsvp.start() != 0) {
        std::printf("rsvp did not start\n");
        return 3;
    }
    VORPManager vorp(service, protocol);
    std::printf("ready\n");
    std::fflush(stdout);

    if (args[1] == QLatin1String("responder")) {
        SystemInfo::instance().startSampling();
        hstest::StandaloneResponders responders(service, vorp);
        vorp.setResponderObserver(&responders);
        QTimer::singleShot(args[2].toInt() * 1000, &app, &QCoreApplication::quit);
        // Ending on the sessions' count rather than on the clock keeps a loaded host's late
        // PathTears inside the run.
        const unsigned long long ended = args.size() > 3 ? args[3].toULongLong() : 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &app, [&] {
            const HopscanStatistics& s = *responders.statistics;
            if (ended && s.read(HopscanStatistics::ResponderSessions) == 0
                && s.read(HopscanStatistics::ResponderSessionsTornDown)
                           + s.read(HopscanStatistics::ResponderSessionsTimedOut)
                       >= ended)
                app.quit();
        });
        watch.start(100);
        app.exec();
        const HopscanStatistics& s = *responders.statistics;
        std::printf("statistics requests=%llu torndown=%llu timedout=%llu active=%llu\n",
                    static_cast<unsigned long long>(s.read(HopscanStatistics::RequestsReceived)),
                    static_cast<unsigned long long>(s.read(HopscanStatistics::ResponderSessionsTornDown)),
                    static_cast<unsigned long long>(s.read(HopscanStatistics::ResponderSessionsTimedOut)),
                    static_cast<unsigned long long>(s.read(HopscanStatistics::ResponderSessions)));
        std::fflush(stdout);
        vorp.setResponderObserver(nullptr);
        HandleManager<HSResponderSession>* table = HandleManager<HSResponderSession>::find(responders.serviceClient);
        for (Handle h : table ? table->getHandles() : std::vector<Handle>())
            delete table->get(h);
        rsvp.stop();
        return 0;
    }

    if (args.size() < 4)
        return 2;
    const sockaddr_storage source = NetAddr(5000, args[2]).storage();
    const sockaddr_storage destination = NetAddr(6000, args[3]).storage();
    const sockaddr_storage initiator = NetAddr(0, args[2]).storage();
    struct Step {
        const char* kind;
        uint8_t type;
        int profile;     // metric ids
        int readAs;      // profile the answer decodes with
        uint16_t inactivity;
        int requests;
    };
    // Each kind its own trace; "idle" stops asking so that its responder times out.
    const Step steps[] = {
        {"interface", PT_SYSTEM_REQUEST, 2, 2, 30, 1}, {"cpu", PT_SYSTEM_REQUEST, 3, 3, 30, 1},
        {"memory", PT_SYSTEM_REQUEST, 4, 4, 30, 1},    {"health", PT_APPLICATION_HEALTH_REQUEST, 5, 5, 30, 2},
        {"a3", PT_ADMIN_REQUEST, 6, 6, 30, 1},         {"a4", PT_ADMIN_REQUEST, 8, 8, 30, 1},
        {"a2", PT_ADMIN_REQUEST, 7, 7, 30, 1},         {"proxy", PT_PROXY_REQUEST, 0, 4, 30, 1},
        {"idle", PT_SYSTEM_REQUEST, 4, 4, 1, 1},
    };
    std::vector<std::unique_ptr<Trace>> traces;
    uint16_t instance = 0;
    for (const Step& s : steps) {
        auto t = std::make_unique<Trace>();
        t->kind = s.kind;
        t->profile = s.readAs;
        t->sessionId = 0x10000 + ++instance;
        if (vorp.createVORPSession(source, destination, 17, initiator, instance, t.get(), false, t->session) != 0) {
            std::printf("no session for %s\n", s.kind);
            return 4;
        }
        traces.push_back(std::move(t));
    }
    const FiveTuple flow(source, destination, KIV_IP_PROTOCOL_UDP);
    // Requests 100 ms apart, then every trace but the idle one closes (PathTear) and the program ends.
    int delay = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        for (int r = 1; r <= steps[i].requests; ++r) {
            delay += 100;
            Trace* t = traces[i].get();
            const QByteArray packet = request(steps[i].type, steps[i].profile, t->sessionId, uint8_t(r), initiator,
                                              steps[i].inactivity, flow);
            QTimer::singleShot(delay, &app, [&vorp, t, packet] {
                const int result = vorp.sendVORPRequest(t->session, packet.constData(), packet.size());
                std::printf("sent %s %d\n", t->kind, result);
                std::fflush(stdout);
            });
        }
    }
    QTimer::singleShot(delay + 1500, &app, [&] {
        for (auto& t : traces)
            if (std::string(t->kind) != "idle") {
                vorp.destroyVORPSession(t->session);
                t->session = nullptr;
            }
        std::printf("closed\n");
        std::fflush(stdout);
    });
    QTimer::singleShot(delay + 2000, &app, &QCoreApplication::quit);
    app.exec();
    for (auto& t : traces)
        if (t->session)
            vorp.destroyVORPSession(t->session);
    rsvp.stop();
    return 0;
}
