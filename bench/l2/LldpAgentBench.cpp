// The LLDP receiver beside its anchor, the bare decode of the same frame: an unchanged frame of
// one of 1000 known peers (decode, equality, timer restart), a new peer's frame (decode, table
// insert, its timer and the arrival), and frames of new peers refused beyond the 1000-peer cap;
// and the endpoint LLDPDU's build and encode.
#include "LldpTestPackets.h"
#include "NewPeerFrames.h"
#include "l2/EthernetHeader.h"
#include "l2/lldp/LldpEndpointPacket.h"
#include "l2/lldp/LldpReceiver.h"

#include "config/DynConf.h"
#include "log/LoggerBackend.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace kiv;

// Refusals are logged per frame: the bench measures the receiver, not the terminal.
void discardLogs()
{
    // Every message sent to this backend is dropped.
    struct Discard : LoggerBackend {
        void log(const QString&, const QString&, LoggerBase::Severity) override {}
        QString getName() const override { return QStringLiteral("discard"); }
    };
    struct DiscardFactory : LogBackendFactory {
        std::unique_ptr<LoggerBackend> createBackend(LogInfo::Type) override { return std::make_unique<Discard>(); }
    };
    // The factory is static so that it outlives this call and stays available to the logger
    // repository.
    static DiscardFactory factory;
    LoggerRepository::configure("error", "syslog", factory);
}

QByteArray frameOf(const QByteArray& chassis) { return newpeer::lldpdFrameOf(chassis); }

// The known peers use numbers from 0, the strangers from 100000 and the newcomers from 200000, so
// the three frame sets never share a chassis name.
QByteArray chassisName(int i) { return "switch-" + QByteArray::number(i); }

// This table is filled to maxPeers peers once and shared by BM_BareDecode, BM_KnownPeerUnchanged
// and BM_NewPeerBeyondCap.
struct Table {
    LldpReceiver receiver{QStringLiteral("eth0"), nullptr};
    QList<QByteArray> known;
    QByteArray source = QByteArray::fromHex("020000112233");
    Table()
    {
        for (int i = 0; i < LldpReceiver::maxPeers; ++i) {
            // Each frame on its own: a received frame shares nothing with the stored one.
            known.append(frameOf(chassisName(i)));
            receiver.packetReceived(QByteArray(known.last().constData(), known.last().size()), source);
        }
    }
};

Table& table()
{
    static Table t;
    return t;
}

void BM_BareDecode(benchmark::State& state)
{
    const QList<QByteArray>& frames = table().known;
    int i = 0;
    for (auto _ : state) {
        // This cycles through the stored frames, decoding the Ethernet header and then the LLDPDU
        // from the same decoder.
        const QByteArray& frame = frames[i++ % frames.size()];
        PacketDecoder decoder(frame, 0);
        EthernetHeader header;
        header.handle(decoder);
        LldpPacket packet(decoder);
        benchmark::DoNotOptimize(packet.optionalTlvs.size());
    }
}
BENCHMARK(BM_BareDecode);

void BM_KnownPeerUnchanged(benchmark::State& state)
{
    Table& t = table();
    // This checks that every frame inserted in Table's constructor was kept as a peer.
    if (t.receiver.peerCount() != LldpReceiver::maxPeers) {
        state.SkipWithError("the peer table did not fill");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        // These are the same bytes that were stored, so each frame takes the unchanged-peer path.
        t.receiver.packetReceived(t.known[i++ % t.known.size()], t.source);
    }
}
BENCHMARK(BM_KnownPeerUnchanged);

// The anchor of the daemon's per-frame cost under a burst of new neighbours (bench l2_burst_bench).
void BM_NewPeer(benchmark::State& state)
{
    QList<QByteArray> newcomers;
    for (int i = 0; i < LldpReceiver::maxPeers; ++i)
        newcomers.append(frameOf(chassisName(200000 + i)));
    const QByteArray source = QByteArray::fromHex("020000112233");
    // BM_NewPeer uses its own receiver, so the shared full table never refuses these frames.
    LldpReceiver receiver{QStringLiteral("eth0"), nullptr};
    int arrived = 0;
    QObject::connect(&receiver, &LldpReceiver::peerArrived, [&] { ++arrived; });
    int i = 0;
    for (auto _ : state) {
        // Once every newcomer has been sent, stop() is called outside the timed region before the
        // list is reused.
        if (i == newcomers.size()) {
            state.PauseTiming();
            receiver.stop();
            i = 0;
            state.ResumeTiming();
        }
        receiver.packetReceived(newcomers[i++], source);
    }
    // arrived counts over every round, while i counts only the frames of the last round.
    if (arrived < i)
        state.SkipWithError("a newcomer did not arrive");
}
BENCHMARK(BM_NewPeer);

void BM_NewPeerBeyondCap(benchmark::State& state)
{
    Table& t = table();
    QList<QByteArray> strangers;
    for (int i = 0; i < 1000; ++i)
        strangers.append(frameOf(chassisName(100000 + i)));
    int dropped = 0;
    // The connection is removed after the loop, because the shared table's receiver outlives this
    // benchmark.
    const auto connection = QObject::connect(&t.receiver, &LldpReceiver::peerDropped, [&] { ++dropped; });
    int i = 0;
    for (auto _ : state) {
        t.receiver.packetReceived(strangers[i++ % strangers.size()], t.source);
    }
    QObject::disconnect(connection);
    // Every stranger frame sent must have been refused with a peerDropped.
    if (dropped != i)
        state.SkipWithError("a stranger was not refused");
}
BENCHMARK(BM_NewPeerBeyondCap);

void BM_EndpointBuildAndEncode(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("[Neighbor]\nchassis_name = bench-endpoint\nsys_name = bench\nmgnt_addrs = 192.0.2.1;2001:db8::1\n"
               "sys_object_id = 1.3.6.1.4.1.99\n[LLDP]\nsys_description = an endpoint\n");
    file.close();
    // DynConf reads the file written above, which supplies the neighbour and LLDP settings for the
    // packet built below.
    DynConf::init(path, LoggerRepository::getLogger("bench"));
    const QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    kiv_sub_app_t apps[1] = {{1, false, true, 100, 5, 46}};
    const kiv_sub_app_list_t list{1, apps};
    for (auto _ : state) {
        LldpPacket packet(lo, 121, &list);
        addOptionalTlvs(packet, lo);
        PacketEncoder encoder;
        packet.encode(encoder);
        benchmark::DoNotOptimize(encoder.getBuffer().size());
    }
    DynConf::shutdown();
}
BENCHMARK(BM_EndpointBuildAndEncode);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Logs are redirected before any benchmark runs, so that the first refused frame's log is
    // already discarded.
    discardLogs();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
