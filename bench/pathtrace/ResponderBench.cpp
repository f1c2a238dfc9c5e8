// Per request: a system-interface request answered by the local responder (hop 0: the request
// through the VORP transport, its decoding, the /proc and /sys reads, the answer's encoding and
// its way back to the initiator), beside the bare reads of the same /proc and /sys files, in the
// same run. The RSVP instance is a stand-in that takes the Path and does nothing.
#include "StandaloneResponders.h"
#include "pathtrace/HSResponderSession.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/SystemInfo.h"
#include "pathtrace/VORPManager.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/CallDispatcher.h"
#include "core/FunctionFactory.h"

#include "capi/NetAddr.h"
#include "kiv/FunctionIds.h"
#include "log/Logger.h"

#include <QCoreApplication>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using namespace kiv;

namespace {

struct NullRsvp : FunctionsImplementation {
    explicit NullRsvp(CallDispatcher& protocol)
        : functions(protocol)
    {
        functions.add(fid::protocol::TransportInit, this, &NullRsvp::init);
        functions.add(fid::protocol::TransportSend, this, &NullRsvp::send);
        functions.add(fid::protocol::TransportTerminate, this, &NullRsvp::init);
    }
    QString name() const override { return QStringLiteral("null-rsvp"); }
    int init(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid&) { return 0; }
    int send(ClientSessionInfo&, const kiv_psb_onflowtp_msg_info&) { return 0; }
    BasicCppFunctionsHolder<BasicFunctionFactory> functions;
};

struct Initiator : VORPClientBase {
    void onVORPMsgReceived(const VORPMessage& m) override { answered += m.length > 0 ? 1 : 0; }
    void onVORPTransportSessionDown() override {}
    void onVORPRouteChanged() override {}
    int answered = 0;
};

void localSystemInterfaceRequest(benchmark::State& state)
{
    Logger& dispatch = LoggerRepository::getLogger("server.dispatch");
    CallDispatcher service(true, dispatch);
    CallDispatcher protocol(true, dispatch);
    NullRsvp rsvp(protocol);
    VORPManager vorp(service, protocol);
    hstest::StandaloneResponders observer(service, vorp);
    vorp.setResponderObserver(&observer);
    SystemInfo::instance().startSampling();

    // The flow leaves from 127.0.0.1, so hop 0 reads the loopback interface's counters.
    const sockaddr_storage source = NetAddr(5000, QStringLiteral("127.0.0.1")).storage();
    const sockaddr_storage destination = NetAddr(6000, QStringLiteral("127.0.0.2")).storage();
    const sockaddr_storage initiatorAddress = NetAddr(0, QStringLiteral("127.0.0.1")).storage();
    Initiator initiator;
    VORPSession* session = nullptr;
    if (vorp.createVORPSession(source, destination, 17, initiatorAddress, 1, &initiator, false, session) != 0) {
        state.SkipWithError("no VORP session");
        return;
    }
    QByteArray packet;
    encodePacketHeader(PT_SYSTEM_REQUEST, 0x5eed, 1, 0, packet);
    encodeAddressBlock(initiatorAddress, 60, packet);
    encodeMetricIdRequest(KIV_HS_PROFILE_SYSTEM_INTERFACE, packet);
    qToBigEndian(quint16(packet.size() - pathTraceHeaderSize), packet.data() + 2);

    for (auto _ : state) {
        vorp.sendVORPRequest(session, packet.constData(), packet.size());
        QCoreApplication::sendPostedEvents();
    }
    if (initiator.answered != int(state.iterations()))
        state.SkipWithError("not every request was answered");
    state.SetItemsProcessed(state.iterations());
    vorp.destroyVORPSession(session);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The same files as the answer reads: memory, CPU times, the interface's six counters and speed.
void bareReads(benchmark::State& state)
{
    // Each with the read size the system information uses for it.
    static const struct {
        const char* path;
        int size;
    } files[] = {
        {"/proc/meminfo", 4096},
        {"/sys/class/net/lo/statistics/rx_bytes", 48},
        {"/sys/class/net/lo/statistics/tx_bytes", 48},
        {"/sys/class/net/lo/statistics/rx_errors", 48},
        {"/sys/class/net/lo/statistics/tx_errors", 48},
        {"/sys/class/net/lo/statistics/rx_dropped", 48},
        {"/sys/class/net/lo/statistics/tx_dropped", 48},
        {"/sys/class/net/lo/speed", 48},
        {"/proc/stat", 512},
    };
    char buffer[4096];
    for (auto _ : state) {
        for (const auto& file : files) {
            const int fd = ::open(file.path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            benchmark::DoNotOptimize(::read(fd, buffer, size_t(file.size - 1)));
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(localSystemInterfaceRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(bareReads)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
