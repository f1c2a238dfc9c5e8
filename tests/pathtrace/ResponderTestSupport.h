#pragma once

// Responder sessions over the in-process VORP transport: a test observer admits every transport
// session as the path-trace service would, requests are built with the packet codec's encoders
// and answers read back with the response-block decoder.
#include "VorpTestSupport.h"

#include "pathtrace/HSResponderSession.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/ProxyRequest.h"
#include "pathtrace/ResponseBlocks.h"

#include "core/FiveTuple.h"

#include <QCoreApplication>
#include <QPointer>

#include <memory>
#include <vector>

namespace vorptest {

inline QByteArray request(uint8_t type, const QByteArray& body, uint32_t sessionId = 0x11223344, uint8_t requestId = 1,
                          const char* initiator = "10.0.0.1", uint16_t inactivity = 30)
{
    QByteArray p;
    encodePacketHeader(type, sessionId, requestId, 0, p);
    encodeAddressBlock(addr(initiator), inactivity, p);
    p += body;
    qToBigEndian(quint16(p.size() - pathTraceHeaderSize), p.data() + 2);
    return p;
}

inline QByteArray metricIds(int profileType)
{
    QByteArray body;
    encodeMetricIdRequest(profileType, body);
    return body;
}

inline kiv_hs_session_conf_t proxyTiming(uint32_t inactivity = 30)
{
    kiv_hs_session_conf_t s{};
    s.response_timeout_s = 2;
    s.inactivity_timeout_s = inactivity;
    s.session_duration_s = 600;
    s.collect_period_s = 10;
    return s;
}

// A proxy request for the reverse of the forward flow (encoded reversed by the codec).
inline QByteArray proxyBody(const char* target, const FiveTuple& forward, int profileType = 2,
                            kiv_hs_session_conf_t timing = proxyTiming())
{
    kiv_hs_profile_conf_t profile{};
    profile.profile_type = kiv_hs_profile_t(profileType);
    NFv9::TemplateRecord templateRecord;
    QByteArray body;
    kiv_hs_encode_proxy_request(addr(target), forward, profile, timing, templateRecord, body);
    return body;
}

inline FiveTuple forwardFlow(const char* source = "10.0.0.1", const char* destination = "10.0.0.2")
{
    return FiveTuple(addr(source, 5000), addr(destination, 6000), KIV_IP_PROTOCOL_UDP);
}

// One answer read back: header fields, block types in order and the report text of its blocks.
struct Answer {
    bool ok = false;
    uint8_t type = 0;
    uint32_t sessionId = 0;
    uint8_t requestId = 0;
    std::vector<int> blocks;
    std::vector<int> flags;
    QString report;
    // The text of the report's first element of that name, "(none)" without one.
    QString element(const char* name) const
    {
        const QString open = QStringLiteral("<%1>").arg(QLatin1String(name));
        const int at = report.indexOf(open);
        if (at < 0)
            return QStringLiteral("(none)");
        const int from = at + open.size();
        return report.mid(from, report.indexOf(QLatin1Char('<'), from) - from);
    }
};

// templateRecord: the NetFlow v9 template a video-monitoring request sent, for its answer.
inline Answer readAnswer(const QByteArray& packet, int profileType,
                         const NFv9::TemplateRecord& templateRecord = NFv9::TemplateRecord())
{
    Answer a;
    ByteReader reader(packet);
    if (!decodePacketHeader(packet.size(), false, a.type, a.sessionId, a.requestId, reader))
        return a;
    while (reader.remaining() > 0) {
        const int start = reader.position();
        uint8_t blockType = 0;
        QVariantList values;
        if (!decodeResponseBlock(profileType, templateRecord, reader, blockType, a.report, values))
            return a;
        a.blocks.push_back(blockType);
        a.flags.push_back(uint8_t(packet[start + 1]));
    }
    a.ok = true;
    return a;
}

// Runs what the sessions queued: sends, finishing actions, deferred deletions.
inline void pump()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class ResponderBench : public VORPResponderBase {
public:
    ResponderBench() { bench.vorp.setResponderObserver(this); }
    ~ResponderBench() override
    {
        for (const QPointer<HSResponderSession>& s : sessions)
            delete s.data();
        bench.vorp.setResponderObserver(nullptr);
    }

    VORPClientBase* createResponderSession(VORPSession* session) override
    {
        if (refuse)
            return nullptr;
        statistics->increment(HopscanStatistics::ResponderSessions);
        auto* responder = new HSResponderSession(clientDispatcher ? *clientDispatcher : bench.service, serviceClient,
                                                 statistics, bench.vorp, session);
        sessions.emplace_back(responder);
        return responder;
    }
    HSResponderSession* last() const { return sessions.empty() ? nullptr : sessions.back().data(); }
    int alive() const
    {
        int n = 0;
        for (const auto& s : sessions)
            n += s.isNull() ? 0 : 1;
        return n;
    }
    uint64_t stat(int entry) const { return statistics->read(entry); }

    // The remote responder's answers: the payloads of the notifies sent through RSVP.
    std::vector<QByteArray> notifies() const
    {
        std::vector<QByteArray> out;
        for (const RsvpCall* c : bench.rsvp.sends())
            if (c->msgType == 1)
                out.push_back(c->data.mid(40));
        return out;
    }

    VorpBench bench;
    ClientSessionInfo serviceClient{false};
    std::shared_ptr<HopscanStatistics> statistics = std::make_shared<HopscanStatistics>();
    std::vector<QPointer<HSResponderSession>> sessions;
    bool refuse = false;
    // Where the sessions call client functions: the services' own dispatcher when a test has one.
    CallDispatcher* clientDispatcher = nullptr;
};

} // namespace vorptest
