#pragma once

// ODP frames as a peer sends them, built with our own encoder, and the reverse: frames taken
// apart into their header and packet.
#include "l2/EthernetHeader.h"
#include "l2/odp/OdpPacket.h"
#include "l2/odp/OdpSettings.h"
#include "l2/odp/OdpTlvs.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace l2test {

inline uint64_t macNumber(const QByteArray& mac)
{
    uint64_t n = 0;
    for (char c : mac)
        n = n << 8 | uint8_t(c);
    return n;
}

// A peer's packet: DeviceId, PortId and the time to live given.
inline std::unique_ptr<kiv::OdpPacket> peerPacket(const QString& device, const QString& port, int ttl = 180)
{
    auto p = std::make_unique<kiv::OdpPacket>();
    p->timeToLive = uint8_t(ttl);
    if (!device.isNull())
        p->addTlv(new kiv::DeviceIdTlv(device));
    if (!port.isNull())
        p->addTlv(new kiv::PortIdTlv(port));
    return p;
}

// The whole frame: group address, source, 802.3 length, LLC/SNAP with the default OUI, PDU.
inline QByteArray odpFrame(kiv::OdpPacket& packet, const QByteArray& source,
                           const QByteArray& group = QByteArray::fromHex("034b49560001"), uint32_t oui = 0x0a4b49)
{
    kiv::EthernetHeader header;
    header.destination = macNumber(group);
    header.source = macNumber(source);
    header.llcSaps = 0xAAAA;
    header.llcControl = 3;
    header.snapOui = oui;
    header.snapProtocolId = kiv::odpSnapProtocolId;
    kiv::PacketSizer sizer;
    header.handle(sizer);
    packet.handle(sizer, 1500);
    header.lengthOrType = uint16_t(sizer.getSize() - 14);
    kiv::PacketEncoder encoder;
    header.handle(encoder);
    packet.handle(encoder, 1500);
    return encoder.getBuffer();
}

// A frame taken apart; null packet when it is not a whole ODP frame.
struct DecodedFrame {
    kiv::EthernetHeader header;
    std::unique_ptr<kiv::OdpPacket> packet;
    QString device() const
    {
        auto* t = packet ? dynamic_cast<kiv::DeviceIdTlv*>(packet->findTlv(0x01)) : nullptr;
        return t ? t->val : QString();
    }
    bool hasTrigger() const { return packet && packet->findTlv(0x0f); }
};

inline DecodedFrame decodeFrame(const QByteArray& frame)
{
    DecodedFrame out;
    try {
        kiv::PacketDecoder decoder(frame, 0);
        out.header.handle(decoder);
        if (!out.header.isSnap() || out.header.snapProtocolId != kiv::odpSnapProtocolId)
            return out;
        decoder.setMaxSize(14 + out.header.lengthOrType);
        auto packet = std::make_unique<kiv::OdpPacket>();
        packet->handle(decoder, 0);
        out.packet = std::move(packet);
    } catch (const kiv::PacketError&) {
    }
    return out;
}

} // namespace l2test
