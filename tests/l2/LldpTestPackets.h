/*
 * Builds LLDP test data: a packet holding one instance of each TLV class with distinct values, the
 * Ethernet frame that carries a packet, and a writer and reader for classic pcap files. Frames
 * from lldpFrame can go to writePcap, and readPcap returns them again as byte arrays, so a test
 * can round-trip frames through a file or read a capture recorded elsewhere. The two pcap
 * functions share one layout: a 24-byte file header, then a 16-byte header before each frame, all
 * in host byte order.
 */
#pragma once

#include "L2TestSupport.h"
#include "l2/lldp/LldpPacket.h"
#include "../common/RunTool.h"

#include <QFile>
#include <QProcess>

#include <cstring>
#include <memory>

namespace l2test {

using namespace kiv;

// Every class the endpoint sends, and those it only receives, with distinct values.
inline std::unique_ptr<LldpPacket> everyClass()
{
    auto p = std::make_unique<LldpPacket>();
    p->mandatoryTlvs.emplace_back(new ChassisIdLldpTlv(4, hex("001b2c3d4e5f")));
    p->mandatoryTlvs.emplace_back(new PortIdLldpTlv(5, "eth0"));
    p->mandatoryTlvs.emplace_back(new TimeToLiveLldpTlv(0));
    p->mandatoryTlvs.emplace_back(new SysCapLldpTlv(0xa4, 0x20));
    p->mandatoryTlvs.emplace_back(new MacPhyConfStatusLldpTlv(true, false, 0x6c01, 16));
    p->mandatoryTlvs.emplace_back(new LldpMedCapTlv(0x33, 3));
    // Two policy TLVs with different application types and opposite flag settings, so both flag
    // combinations are encoded.
    p->mandatoryTlvs.emplace_back(new LldpMedPolicyTlv(1, true, false, 100, 5, 46));
    p->mandatoryTlvs.emplace_back(new LldpMedPolicyTlv(2, false, true, 0, 0, 0));
    p->mandatoryTlvs.emplace_back(new EndOfLldpTlv);
    p->optionalTlvs.emplace_back(new PortDescLldpTlv(QStringLiteral("uplink")));
    p->optionalTlvs.emplace_back(new SysNameLldpTlv(QStringLiteral("phone-7")));
    p->optionalTlvs.emplace_back(new SysDescLldpTlv(QStringLiteral("Kivora endpoint")));
    // Two management addresses: a 4-byte one with an OID, and a 16-byte one with an empty OID,
    // covering both address lengths and the empty case.
    p->optionalTlvs.emplace_back(new MgmtAddrLldpTlv(1, hex("c0000209"), 2, 7, hex("2b06010401")));
    p->optionalTlvs.emplace_back(new MgmtAddrLldpTlv(2, hex("20010db8000000000000000000000009"), 3, 8, QByteArray()));
    p->optionalTlvs.emplace_back(new MaxFrameSizeLldpTlv(1522));
    p->optionalTlvs.emplace_back(new PortVlanIdLldpTlv(42));
    p->optionalTlvs.emplace_back(new HardwareRevLldpTlv(QStringLiteral("hw1")));
    p->optionalTlvs.emplace_back(new FirmwareRevLldpTlv(QStringLiteral("fw2")));
    p->optionalTlvs.emplace_back(new SoftwareRevLldpTlv(QStringLiteral("sw3")));
    p->optionalTlvs.emplace_back(new SerialNumberLldpTlv(QStringLiteral("sn4")));
    p->optionalTlvs.emplace_back(new ManufacturerNameLldpTlv(QStringLiteral("mfr5")));
    p->optionalTlvs.emplace_back(new ModelNameLldpTlv(QStringLiteral("model6")));
    p->optionalTlvs.emplace_back(new AssetIdLldpTlv(QStringLiteral("asset7")));
    Geo geo;
    geo.lat = 37.5;
    geo.lon = -122.25;
    geo.datum = 1;
    p->optionalTlvs.emplace_back(new CoordinateLocationLldpTlv(geo));
    Civic civic;
    civic.countryCode = QStringLiteral("US");
    civic.elements = {{1, QStringLiteral("CA")}, {3, QStringLiteral("San Jose")}};
    p->optionalTlvs.emplace_back(new CivicLocationLldpTlv(civic));
    p->optionalTlvs.emplace_back(new ElinLocationLldpTlv(QStringLiteral("4085551212")));
    p->optionalTlvs.emplace_back(new OrgSpecLldpTlv(0xaabbcc, 9, hex("0102")));
    return p;
}


// An LLDP frame: group address, a source, ethertype 0x88CC, the LLDPDU, padded to 60 bytes.
inline QByteArray lldpFrame(const LldpPacket& packet)
{
    PacketEncoder encoder;
    // Destination, source and ethertype are written first, so the 14-byte header comes before the
    // LLDPDU.
    encoder.handleByteArray(hex("0180c200000e 020000aabbcc 88cc"));
    packet.encode(encoder);
    QByteArray frame = encoder.getBuffer();
    // Pads short frames with zero bytes up to the 60-byte Ethernet minimum without FCS; for
    // example, a 40-byte frame gets 20 zeros, and longer frames are left as they are.
    if (frame.size() < 60)
        frame.append(QByteArray(60 - frame.size(), '\0'));
    return frame;
}

// A classic pcap file of Ethernet frames.
inline bool writePcap(const QString& path, const QList<QByteArray>& frames)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Both helpers write the value's bytes as they sit in memory, so the file is in host byte
    // order; the magic number lets pcap readers detect which order that is.
    const auto u32 = [&file](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&file](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    // Global header: magic, version 2.4, zero time zone offset and accuracy, snapshot length
    // 65535, and link type 1 for Ethernet.
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1);
    // Each frame gets a timestamp one second after the previous one, starting from a fixed second
    // with zero microseconds.
    uint32_t second = 1700000000;
    for (const QByteArray& f : frames) {
        u32(second++);
        u32(0);
        // Captured and original lengths are the same, since frames are written whole.
        u32(uint32_t(f.size()));
        u32(uint32_t(f.size()));
        file.write(f);
    }
    return true;
}

// The frames of a classic pcap file.
inline QList<QByteArray> readPcap(const QString& path)
{
    QFile file(path);
    QList<QByteArray> frames;
    if (!file.open(QIODevice::ReadOnly))
        return frames;
    const QByteArray all = file.readAll();
    // Skips the 24-byte global header without checking it, and reads record lengths in host order
    // to match writePcap.
    int pos = 24;
    while (pos + 16 <= all.size()) {
        uint32_t captured = 0;
        std::memcpy(&captured, all.constData() + pos + 8, 4);
        pos += 16;
        // A record whose data runs past the end of the file ends the reading, but the frames
        // before it are still returned; a file that cannot be opened gives an empty list.
        if (pos + int(captured) > all.size())
            break;
        frames.append(all.mid(pos, int(captured)));
        pos += int(captured);
    }
    return frames;
}

using kivtest::runTool;

} // namespace l2test
