// VORP messages as the RSVP instance hands them over on 0x0504, into a responder session of this
// process (every request server's body, twice, so both the first and the repeated request of a
// type are decoded), or delivered in-process as hop 0. Whatever arrives, the transport and the
// sessions drop it or answer within 760 bytes, and every session ends cleanly.
//
// Input: one mode byte (0: a Path to the far responder, 1: a notify to an initiator's end,
// 2: hop 0 through a local initiator), then the VORP message (modes 0 and 1) or the path-trace
// packet (mode 2).
#include "FuzzSupport.h"
#include "ResponderTestSupport.h"

#include "pathtrace/SystemInfo.h"

#include <QCoreApplication>

namespace {

struct Initiator : kiv::VORPClientBase {
    void onVORPMsgReceived(const kiv::VORPMessage& m) override
    {
        kivfuzz::check(m.length >= 0 && m.length <= kiv::vorpMaxPayload, "payload length");
    }
    void onVORPTransportSessionDown() override {}
    void onVORPRouteChanged() override {}
};

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "vorp_responder_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    application();
    static bool sampling = [] {
        kiv::SystemInfo::instance().startSampling();
        return true;
    }();
    (void)sampling;

    kivfuzz::Input input(data, size);
    const uint8_t mode = input.u8() % 3;
    const QByteArray message = input.rest();
    using namespace vorptest;
    ResponderBench rb;
    const kiv_psb_onflowtp_sessionid id = VorpBench::identity();
    Initiator initiator;
    kiv::VORPSession* session = nullptr;
    if (mode == 0) {
        rb.bench.created(id);
        for (int i = 0; i < 2; ++i) {
            rb.bench.receive(id, 0, message);
            pump();
        }
    } else if (mode == 1) {
        rb.bench.vorp.createVORPSession(id.src_addr, id.dst_addr, id.ip_protocol, id.initiator_id, id.instance_id,
                                        &initiator, true, session);
        rb.bench.receive(id, 1, message);
    } else {
        rb.bench.vorp.createVORPSession(id.src_addr, id.dst_addr, id.ip_protocol, id.initiator_id, id.instance_id,
                                        &initiator, false, session);
        const int length = std::min(message.size(), kiv::vorpMaxPayload);
        for (int i = 0; i < 2; ++i) {
            rb.bench.vorp.sendVORPRequest(session, message.constData(), length);
            pump();
        }
    }
    for (const RsvpCall* sent : rb.bench.rsvp.sends())
        kivfuzz::check(sent->data.size() >= kiv::vorpHeaderSize && sent->data.size() <= kiv::vorpMaxMessage,
                       "message size", QByteArray::number(sent->data.size()));
    if (session)
        rb.bench.vorp.destroyVORPSession(session);
    pump();
    return 0;
}
