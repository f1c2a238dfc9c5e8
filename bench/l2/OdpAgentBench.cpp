// A known neighbour's unchanged ODP frame through one interface agent (header and data unit
// decoded, compared with the stored packet, the neighbour's timer restarted) beside the bare
// decode of the same frame; and the Neighbor service's handling of a change of one field with
// one subscriber beside a record-codec copy of that neighbour record. Loggers stay off, as in
// the codec benches.
#include "OdpTestFrames.h"

#include "l2/NeighborService.h"
#include "l2/odp/OdpIfController.h"
#include "l2/odp/OdpNeighborRecord.h"

#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/SubscriptionRegistry.h"
#include "runtime/MainEventLoop.h"
#include "xdr/XdrRecord.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

using namespace kiv;

// The same sender address goes with every frame and report below, so the agent and the service
// each see one neighbour throughout.
const QByteArray peerMac = QByteArray::fromHex("0a0000000002");

// A switch's typical announcement.
std::unique_ptr<OdpPacket> typicalPeer()
{
    // Both the agent's frame and the neighbour record are built from this packet, so each bench
    // here decodes or copies the same content.
    auto p = l2test::peerPacket(QStringLiteral("SW-FLOOR2-ACCESS"), QStringLiteral("GigabitEthernet1/0/7"));
    auto* addresses = new AddressTlv;
    addresses->addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("192.0.2.9"))));
    addresses->addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("2001:db8::9"))));
    p->addTlv(addresses);
    p->addTlv(new CapabilitiesTlv(0x28));
    p->addTlv(new VersionTlv(QStringLiteral("Switch OS 15.2(7)E4, RELEASE SOFTWARE")));
    p->addTlv(new PlatformTlv(QStringLiteral("Access switch 48P")));
    p->addTlv(new NativeVlanTlv(1));
    p->addTlv(new DuplexTlv(1));
    auto* vlans = new ApplianceVlanIdTlv;
    vlans->entries = {{1, 100}};
    p->addTlv(vlans);
    p->addTlv(new MtuTlv(1500));
    p->addTlv(new SysNameTlv(QStringLiteral("sw-floor2-access.example")));
    return p;
}

void BM_AgentUnchangedFrame(benchmark::State& state)
{
    auto packet = typicalPeer();
    const QByteArray frame = l2test::odpFrame(*packet, peerMac);
    OdpPacket mine;
    mine.addTlv(new DeviceIdTlv(QStringLiteral("bench")));
    // The agent's own announcement is `mine`, a single device name; only the received frames carry
    // the typical peer.
    OdpIfController agent(nullptr, QNetworkInterface::interfaceFromName(QStringLiteral("lo")), mine, true);
    // The first frame is taken outside the clock, so each timed frame meets a stored, unchanged
    // packet; without a neighbour the figure would be of some other path, hence the skip.
    agent.packetReceived(frame, peerMac);
    if (agent.peerCount() != 1) {
        state.SkipWithError("the neighbour was not taken");
        return;
    }
    for (auto _ : state)
        agent.packetReceived(frame, peerMac);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentUnchangedFrame);

void BM_BareOdpDecode(benchmark::State& state)
{
    auto packet = typicalPeer();
    const QByteArray frame = l2test::odpFrame(*packet, peerMac);
    for (auto _ : state) {
        // A fresh decoder per iteration, starting at offset 0 of the whole frame.
        PacketDecoder decoder(frame, 0);
        EthernetHeader header;
        header.handle(decoder);
        // The header's lengthOrType bounds the decoder, so decoding of the data unit stops where
        // the header says the frame ends.
        decoder.setMaxSize(EthernetHeader::size + header.lengthOrType);
        OdpPacket decoded;
        decoded.handle(decoder, 1500);
        benchmark::DoNotOptimize(decoded.tlvs.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOdpDecode);

// Counts delivered events, so the bench can check that no change went unreported.
struct Subscriber : EventListener<kiv_nghbr_t> {
    int onEvent(uint32_t, const kiv_nghbr_t& n) override
    {
        benchmark::DoNotOptimize(n.change_mask);
        ++events;
        return 0;
    }
    int events = 0;
};

void BM_ProtoNghbrChanged(benchmark::State& state)
{
    ServerFactoryImpl factory;
    ClientManager clients(factory);
    ProtocolManager protocols(factory);
    NeighborService service(clients, protocols);
    Subscriber subscriber;
    ClientSessionInfo listener(true);
    // One subscriber on all neighbour events: the cost measured includes one delivery per change.
    clients.getSubscriptionRegistry().subscribe<kiv_nghbr_t>(KIV_EVENT_NGHBR_ALL, &subscriber, listener.getId());
    auto packet = typicalPeer();
    packet->senderAddress = peerMac;
    XdrRecord<kiv_psb_nghbr_t> reports[2];
    for (auto& r : reports)
        fillOdpNeighbor(r.value, QStringLiteral("lo"), *packet, 7);
    // The two reports differ in the MTU alone, so each call below is a change of one field.
    reports[1].value.nghbr.mtu = 9000;
    ClientSessionInfo proto(false);
    // The arrival, outside the clock, stores the neighbour and sends one event of its own.
    service.protoNghbrArrived(proto, Handed<kiv_psb_nghbr>{reports[0].value, nullptr});
    size_t i = 0;
    for (auto _ : state)
        service.protoNghbrChanged(proto, reports[++i & 1].value);
    // Plus one for the arrival event sent before the loop.
    if (subscriber.events != int(state.iterations()) + 1)
        state.SkipWithError("an event went missing");
    // The registry was given the subscriber's address; it is removed here, before subscriber,
    // declared after clients, is destroyed.
    clients.getSubscriptionRegistry().removeListener(&subscriber);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtoNghbrChanged);

void BM_NeighborRecordCopy(benchmark::State& state)
{
    auto packet = typicalPeer();
    packet->senderAddress = peerMac;
    XdrRecord<kiv_psb_nghbr_t> report;
    fillOdpNeighbor(report.value, QStringLiteral("lo"), *packet, 7);
    for (auto _ : state) {
        // A new record each iteration, so its construction and destruction count with the copy.
        XdrRecord<kiv_nghbr_t> copy;
        copyXdrRecord(report.value.nghbr, copy.value);
        benchmark::DoNotOptimize(copy.value.mtu);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NeighborRecordCopy);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    MainEventLoop::switchToUsingMainThread(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs deleteLater deletions still posted when the benchmarks finish, before the event loop is
    // switched back.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MainEventLoop::switchToUsingMainThread(false);
    return 0;
}
