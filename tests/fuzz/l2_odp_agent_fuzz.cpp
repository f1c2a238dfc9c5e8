// Arbitrary frames into one ODP interface agent. The input is a run of chunks: a flag byte, a
// 16-bit length and that many bytes. Flag bit 0 wraps the bytes as an ODP data unit behind a
// valid MAC, LLC and SNAP header; bit 1 also makes its checksum right. Whatever arrives, the
// table keeps at most 1000 neighbours.
#include "FuzzSupport.h"

#include "l2/EthernetHeader.h"
#include "l2/odp/OdpIfController.h"
#include "l2/odp/OdpSettings.h"
#include "l2/odp/OdpTlvs.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstring>
#include <memory>

namespace {

QByteArray wrap(QByteArray pdu, bool fixChecksum)
{
    if (fixChecksum && pdu.size() >= 4) {
        pdu[2] = 0;
        pdu[3] = 0;
        const uint16_t sum = kiv::OdpPacket::computeChecksum(pdu.constData(), pdu.size());
        pdu[2] = char(sum >> 8);
        pdu[3] = char(sum & 0xff);
    }
    kiv::EthernetHeader header;
    header.destination = 0x034b49560001ull;
    header.source = 0x0a0000000002ull;
    header.llcSaps = 0xAAAA;
    header.llcControl = 3;
    header.snapOui = kiv::odpSnapOui();
    header.snapProtocolId = kiv::odpSnapProtocolId;
    header.lengthOrType = uint16_t(std::min(pdu.size() + 8, 1500));
    kiv::PacketEncoder encoder;
    header.handle(encoder);
    return encoder.getBuffer() + pdu;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    static int argc = 1;
    static char name[] = "l2_odp_agent_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    kiv::OdpPacket packetTemplate;
    packetTemplate.addTlv(new kiv::DeviceIdTlv(QStringLiteral("fuzz")));
    {
        kiv::OdpIfController agent(nullptr, QNetworkInterface::interfaceFromName(QStringLiteral("lo")), packetTemplate, true);
        // Peers that arrived or changed: what they keep of a frame is read after its capture went.
        QList<kiv::OdpIfController::PeerKey> touched;
        const auto note = [&](const QString&, const QString& device, const QString& port) { touched.append({device, port}); };
        QObject::connect(&agent, &kiv::OdpIfController::peerArrived, note);
        QObject::connect(&agent, &kiv::OdpIfController::peerModified, note);
        kivfuzz::Input in(data, size);
        while (!in.atEnd()) {
            const uint8_t flags = in.u8();
            const uint16_t length = in.u16();
            const QByteArray rest = in.rest();
            const QByteArray chunk = rest.left(length);
            for (uint16_t i = 0; i < length && !in.atEnd(); ++i)
                in.u8();
            const QByteArray frame = (flags & 1) ? wrap(QByteArray(chunk.constData(), chunk.size()), flags & 2)
                                                 : QByteArray(chunk.constData(), chunk.size());
            // As the frame socket hands them on: views of a capture that is gone after the call.
            std::unique_ptr<char[]> capture(new char[size_t(frame.size()) + 6]);
            std::memcpy(capture.get(), frame.constData(), size_t(frame.size()));
            std::memcpy(capture.get() + frame.size(), "\x0a\x00\x00\x00\x00\x02", 6);
            agent.packetReceived(QByteArray::fromRawData(capture.get(), frame.size()),
                                 QByteArray::fromRawData(capture.get() + frame.size(), 6));
            capture.reset();
            for (const auto& key : touched)
                if (const auto packet = agent.peerPacket(key.first, key.second))
                    kivfuzz::check(packet->senderAddress == QByteArray::fromHex("0a0000000002"), "a neighbour lost its sender");
            touched.clear();
            kivfuzz::check(agent.peerCount() <= size_t(kiv::OdpIfController::maxPeers), "more than 1000 neighbours");
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
