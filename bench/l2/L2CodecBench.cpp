// Decode + equality and encode of the lldpd fixture frame and of a typical ODP frame, beside
// tshark reading 20,000 copies of the fixture; and 1500-byte data units of minimal TLVs, whose
// cost per TLV is set against the typical frame's. Heap allocations are counted by wrapping
// the C allocator in this program.
#include "AllocationCounter.h"
#include "LldpTestPackets.h"
#include "l2/EthernetHeader.h"
#include "l2/odp/OdpPacket.h"
#include "l2/odp/OdpTlvs.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

QByteArray fixtureLldpdu()
{
    const QList<QByteArray> frames = l2test::readPcap(QStringLiteral(KIV_L2_TEST_DATA "/lldpd-med.pcap"));
    // The first frame's 14-byte Ethernet header is dropped; when there is no frame the result is
    // empty, which decodeCompareLldp reports as an error.
    return frames.isEmpty() ? QByteArray() : frames.front().mid(14);
}

// An LLDPDU of exactly 1500 bytes: the four mandatory TLVs and 7-byte organisational ones.
QByteArray minimalLldpdu()
{
    auto p = std::make_unique<LldpPacket>();
    p->mandatoryTlvs.emplace_back(new ChassisIdLldpTlv(4, QByteArray::fromHex("020000aabbcc")));
    p->mandatoryTlvs.emplace_back(new PortIdLldpTlv(7, "p"));
    p->mandatoryTlvs.emplace_back(new TimeToLiveLldpTlv(120));
    p->mandatoryTlvs.emplace_back(new EndOfLldpTlv);
    // The mandatory TLVs start size at 20. Each 7-byte TLV is added while size + 14 ≤ 1500, which
    // gives 210 of them (subtypes 0 to 209) and a size of 1490. The filler then carries 1500 −
    // 1490 − 6 = 4 bytes, bringing the total to exactly 1500.
    int size = 9 + 5 + 4 + 2;
    for (int i = 0; size + 14 <= 1500; ++i, size += 7)
        p->optionalTlvs.emplace_back(new OrgSpecLldpTlv(0xaabbcc, uint8_t(i), QByteArray(1, char(i))));
    p->optionalTlvs.emplace_back(new OrgSpecLldpTlv(0xaabbcc, 0xff, QByteArray(1500 - size - 6, 'x')));
    PacketEncoder e;
    p->encode(e);
    return e.getBuffer();
}

// A typical ODP frame, header included.
OdpPacket typicalOdp()
{
    OdpPacket p;
    p.addTlv(new DeviceIdTlv(QStringLiteral("SEP001B2C3D4E5F")));
    auto* addresses = new AddressTlv;
    addresses->addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("192.0.2.9"))));
    p.addTlv(addresses);
    p.addTlv(new PortIdTlv(QStringLiteral("Port 1")));
    p.addTlv(new CapabilitiesTlv(0x490));
    p.addTlv(new VersionTlv(QStringLiteral("kivd 4.0")));
    p.addTlv(new PlatformTlv(QStringLiteral("Kivora endpoint")));
    p.addTlv(new NativeVlanTlv(1));
    p.addTlv(new DuplexTlv(1));
    p.addTlv(new PowerConsumptionTlv(6300));
    p.addTlv(new SysNameTlv(QStringLiteral("phone-7")));
    return p;
}

QByteArray odpFrame(OdpPacket& p)
{
    PacketEncoder e;
    EthernetHeader h;
    h.destination = 0x030000000001;
    h.source = 0x020000aabbcc;
    h.lengthOrType = 1500;
    h.llcSaps = 0xaaaa;
    h.llcControl = 3;
    h.snapOui = 0x0a0b0c;
    h.snapProtocolId = 0x2000;
    h.handle(e);
    // The encoded Ethernet header comes first in the buffer, followed by the packet.
    p.handle(e, 1500);
    return e.getBuffer();
}

// 1500-byte PDU of 5-byte Duplex TLVs.
OdpPacket minimalOdp()
{
    OdpPacket p;
    // size starts at 4 and grows by 5 while size + 5 ≤ 1492, which adds 297 Duplex TLVs and ends
    // at 1489.
    for (int size = 4; size + 5 <= 1500 - 8; size += 5)
        p.addTlv(new DuplexTlv(1));
    return p;
}

// tshark's time per frame over 20,000 copies of the fixture, its start-up (an empty pcap) taken
// off; 0 when tshark is absent.
double tsharkNsPerFrame()
{
    // The lambda runs once on the first call, and its result, 0 included, is reused by every later
    // call.
    static const double value = [] {
        const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
        QTemporaryDir dir;
        if (tshark.isEmpty() || !dir.isValid())
            return 0.0;
        const QList<QByteArray> one = l2test::readPcap(QStringLiteral(KIV_L2_TEST_DATA "/lldpd-med.pcap"));
        QList<QByteArray> many;
        for (int i = 0; i < 20000; ++i)
            many.append(one.front());
        const QString full = dir.filePath(QStringLiteral("many.pcap"));
        const QString empty = dir.filePath(QStringLiteral("empty.pcap"));
        l2test::writePcap(full, many);
        l2test::writePcap(empty, {});
        const auto timeOf = [&](const QString& path) {
            QElapsedTimer t;
            t.start();
            QString out;
            l2test::runTool(tshark, {QStringLiteral("-r"), path, QStringLiteral("-T"), QStringLiteral("fields"),
                                     QStringLiteral("-e"), QStringLiteral("lldp.tlv.type")},
                            &out, nullptr, 600000);
            return double(t.nsecsElapsed());
        };
        // Subtracting the empty file's run removes tshark's start-up cost; for example, 2.4 s for
        // the full file and 0.4 s for the empty one give 100,000 ns per frame.
        const double start = timeOf(empty);
        return (timeOf(full) - start) / 20000.0;
    }();
    return value;
}

template <class Body>
void measure(benchmark::State& state, int tlvs, Body body, bool anchor)
{
    // The whole loop is timed here rather than by the framework, and the allocations made during
    // it are averaged per iteration by kAvgIterations.
    const unsigned long before = kiv::bench::allocationCount();
    const auto start = Clock::now();
    for (auto _ : state)
        body();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(state.iterations());
    state.counters["allocs"] = benchmark::Counter(double(kiv::bench::allocationCount() - before), benchmark::Counter::kAvgIterations);
    state.counters["tlvs"] = tlvs;
    // For example, 3000 ns per frame with 10 TLVs gives 300 ns per TLV.
    state.counters["ns/tlv"] = ns / tlvs;
    // Only the benchmark marked as the anchor gets the tshark counters, and only when tshark's
    // time was measured.
    if (anchor && tsharkNsPerFrame() > 0) {
        state.counters["tshark_ns"] = tsharkNsPerFrame();
        state.counters["x_faster"] = tsharkNsPerFrame() / ns;
    }
}

void decodeCompareLldp(benchmark::State& state, const QByteArray& lldpdu, bool anchor)
{
    if (lldpdu.isEmpty()) {
        state.SkipWithError("no frame");
        return;
    }
    // The reference is decoded once, outside the timed loop; each iteration decodes afresh from
    // the same bytes and compares against it.
    PacketDecoder first(lldpdu, 0);
    const LldpPacket reference(first);
    measure(state, reference.tlvs().size(), [&] {
        PacketDecoder d(lldpdu, 0);
        LldpPacket p(d);
        benchmark::DoNotOptimize(p == reference);
    }, anchor);
}

void encodeLldp(benchmark::State& state, const QByteArray& lldpdu)
{
    PacketDecoder first(lldpdu, 0);
    // The packet is decoded once outside the timed loop, so only encoding is measured.
    const LldpPacket packet(first);
    measure(state, packet.tlvs().size(), [&] {
        PacketEncoder e;
        packet.encode(e);
        benchmark::DoNotOptimize(e.getBuffer().constData());
    }, false);
}

void decodeCompareOdp(benchmark::State& state, OdpPacket packet)
{
    // The frame is encoded once beforehand; each iteration decodes the Ethernet header, then the
    // ODP body from the same decoder, and compares the result with the original packet.
    const QByteArray frame = odpFrame(packet);
    measure(state, int(packet.tlvs.size()), [&] {
        PacketDecoder d(frame, 0);
        EthernetHeader h;
        h.handle(d);
        OdpPacket p;
        p.handle(d, 0);
        benchmark::DoNotOptimize(p.compare(packet));
    }, false);
}

void encodeOdp(benchmark::State& state, OdpPacket packet)
{
    // Each iteration encodes the whole frame, Ethernet header included.
    measure(state, int(packet.tlvs.size()), [&] { benchmark::DoNotOptimize(odpFrame(packet).constData()); }, false);
}

void BM_LldpFixtureDecodeCompare(benchmark::State& s) { decodeCompareLldp(s, fixtureLldpdu(), true); }
void BM_LldpFixtureEncode(benchmark::State& s) { encodeLldp(s, fixtureLldpdu()); }
void BM_Lldp1500MinimalDecodeCompare(benchmark::State& s) { decodeCompareLldp(s, minimalLldpdu(), false); }
void BM_Lldp1500MinimalEncode(benchmark::State& s) { encodeLldp(s, minimalLldpdu()); }
void BM_OdpTypicalDecodeCompare(benchmark::State& s) { decodeCompareOdp(s, typicalOdp()); }
void BM_OdpTypicalEncode(benchmark::State& s) { encodeOdp(s, typicalOdp()); }
void BM_Odp1500MinimalDecodeCompare(benchmark::State& s) { decodeCompareOdp(s, minimalOdp()); }
void BM_Odp1500MinimalEncode(benchmark::State& s) { encodeOdp(s, minimalOdp()); }

} // namespace

BENCHMARK(BM_LldpFixtureDecodeCompare);
BENCHMARK(BM_LldpFixtureEncode);
BENCHMARK(BM_Lldp1500MinimalDecodeCompare);
BENCHMARK(BM_Lldp1500MinimalEncode);
BENCHMARK(BM_OdpTypicalDecodeCompare);
BENCHMARK(BM_OdpTypicalEncode);
BENCHMARK(BM_Odp1500MinimalDecodeCompare);
BENCHMARK(BM_Odp1500MinimalEncode);
BENCHMARK_MAIN();
