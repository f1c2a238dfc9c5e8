// Answers to an initiator session that is collecting a round, then the round's report. Whatever
// the answers hold, they are kept or dropped without overreading, and the report is well-formed
// XML that counts every hop it names.
//
// Input: one byte selecting the profile (system interface, CPU, memory, application health or
// hop discovery), then answers: hop number, TTL, a flags byte (bit 0: the header's session id and
// request number are made the session's own, so the blocks are decoded), the host name's length
// (up to 32) and bytes, a 16-bit payload length and the payload.
#include "FuzzSupport.h"
#include "HopscanTestSupport.h"

#include "pathtrace/SystemInfo.h"

#include <QCoreApplication>
#include <QXmlStreamReader>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "hopscan_session_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    application();

    kivfuzz::Input input(data, size);
    const auto profile = kiv_hs_profile(2 + input.u8() % 5);
    hstest::HopscanFixtureBase bench(true);
    kiv::HSSession* hs = bench.start(profile);
    kivfuzz::check(hs != nullptr, "session not created");
    bench.runRequest(hs);

    while (!input.atEnd()) {
        kiv::VORPMessage message;
        message.hopNumber = input.u8();
        message.ttl = input.u8();
        const uint8_t flags = input.u8();
        QByteArray host;
        for (int n = input.u8() % 33; n > 0; --n)
            host.append(char(input.u8()));
        message.senderHostName = QString::fromLatin1(host);
        const int length = std::min<int>(input.u16(), int(input.left()));
        QByteArray payload(length, '\0');
        for (int i = 0; i < length; ++i)
            payload[i] = char(input.u8());
        if ((flags & 1) && payload.size() >= kiv::pathTraceHeaderSize) {
            qToBigEndian(hs->getSessionId(), payload.data() + 4);
            payload[9] = char(hs->getRequestNumber());
        }
        // Copied, so that a read past the payload is one past a heap block of its own.
        std::unique_ptr<char[]> exact(new char[size_t(std::max(length, 1))]);
        std::memcpy(exact.get(), payload.constData(), size_t(length));
        message.payload = exact.get();
        message.length = length;
        hs->onVORPMsgReceived(message);
    }
    const size_t kept = hs->roundResponses().size();
    kivfuzz::check(kept <= hs->getResponsePerInterval(), "more answers than allowed");

    const QString report = bench.endRound(hs);
    kivfuzz::check(!report.isEmpty(), "no report");
    QXmlStreamReader xml(report);
    int hops = 0;
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("HopscanHop"))
            ++hops;
    kivfuzz::check(!xml.hasError(), "report is not well-formed", report.toUtf8());
    kivfuzz::check(size_t(hops) <= kept, "more hops than answers");
    bench.tearDown();
    return 0;
}
