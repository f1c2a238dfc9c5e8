// Dispatch cost per call in process, and end-to-end calls per second against a kivd process.
#include "core/BasicCppFunctionsHolder.h"
#include "core/CallDispatcher.h"
#include "core/FunctionFactory.h"
#include "xdr/XdrRecord.h"

#include "rpc/ClientTcpIpc.h"
#include "runtime/MainEventLoop.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"
#include "xdr/Tuple.h"
#include "support/RpcTestPeers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

using namespace kiv;

namespace {

// A handler object for the dispatcher benchmarks: `in` takes a decoded subscription list and
// `none` takes nothing, and each returns 0, which the dispatcher hands back as the call's result.
struct Target : FunctionsImplementation {
    QString name() const override { return QStringLiteral("bench"); }
    int in(ClientSessionInfo&, const kiv_event_subscription_list& list)
    {
        // Reading a field and writing `sum` gives every dispatched call a small piece of real
        // work.
        sum += list.sub_id;
        return 0;
    }
    int none(ClientSessionInfo&) { return 0; }
    uint64_t sum = 0;
};

// Encodes the subscription list to XDR once, so the encoded benchmark measures only decode and
// dispatch, not encoding.
QByteArray encodedList()
{
    kiv_event_subscription subs[2] = {{KIV_EVENT_NGHBR_ALL, 0}, {KIV_EVENT_LOCATION_ALL, 0}};
    kiv_event_subscription_list list{5, 2, subs};
    return encodeXdr(list);
}

// An encoded query as the RPC server makes it: find, decode, call, free.
void BM_DispatchEncodedCall(benchmark::State& state)
{
    Logger& logger = LoggerRepository::getLogger("bench");
    CallDispatcher dispatcher(false, logger);
    Target target;
    BasicCppFunctionsHolder<BasicFunctionFactory> holder(dispatcher);
    // Registers Target::in under function id 0x0401 on this dispatcher; the loop below calls that
    // same id, so every call reaches this handler.
    holder.add(0x0401, &target, &Target::in);
    ClientSessionInfo session(true);
    const QByteArray input = encodedList();
    QByteArray output;
    // Each iteration decodes the same input bytes into a list and calls Target::in; `output` is
    // reused, and DoNotOptimize keeps the result code alive.
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher.call(session, 0x0401, input, output));
    // One item per dispatched call, so the report shows calls per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchEncodedCall);

// A typed call between daemon components: two pointer comparisons and the member.
void BM_DispatchTypedCall(benchmark::State& state)
{
    Logger& logger = LoggerRepository::getLogger("bench");
    CallDispatcher dispatcher(true, logger);
    Target target;
    BasicCppFunctionsHolder<BasicFunctionFactory> holder(dispatcher);
    holder.add(0x0201, &target, &Target::in);
    ClientSessionInfo session(false);
    // No entries and a null pointer are enough, because Target::in reads only sub_id.
    kiv_event_subscription_list list{1, 0, nullptr};
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher.call(session, 0x0201, list));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchTypedCall);

// A client-gone broadcast reaching ten services.
void BM_DispatchBroadcast(benchmark::State& state)
{
    Logger& logger = LoggerRepository::getLogger("bench");
    CallDispatcher dispatcher(false, logger);
    // Targets and holders sit behind unique_ptr, so the pointers given to add stay valid when the
    // vectors reallocate.
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<std::unique_ptr<BasicCppFunctionsHolder<BasicFunctionFactory>>> holders;
    for (int i = 0; i < 10; ++i) {
        targets.push_back(std::make_unique<Target>());
        holders.push_back(std::make_unique<BasicCppFunctionsHolder<BasicFunctionFactory>>(dispatcher));
        // All ten holders register 0xFF02 on the one dispatcher, so a single broadcast runs ten
        // handlers.
        holders.back()->add(0xFF02, targets.back().get(), &Target::none);
    }
    ClientSessionInfo session(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher.broadcast(session, 0xFF02));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchBroadcast);

// One quiet kivd for the whole program, on a port of its own.
class DaemonProcess {
public:
    // Created on first use, so the first daemon benchmark starts kivd and later ones reuse the
    // same process.
    static DaemonProcess& instance()
    {
        if (!_instance)
            _instance.reset(new DaemonProcess);
        return *_instance;
    }
    // Destroying the instance runs the destructor, which stops kivd; main calls this while the
    // QCoreApplication still exists, not at static destruction.
    static void release() { _instance.reset(); }
    quint16 port() const { return _port; }
    bool ready() const { return _ready; }
    ~DaemonProcess()
    {
        ::kill(pid_t(_process.processId()), SIGTERM);
        if (!_process.waitForFinished(10000))
            _process.kill();
        _process.waitForFinished(5000);
    }

private:
    static std::unique_ptr<DaemonProcess> _instance;

    DaemonProcess()
    {
        // Listening on port 0 lets the OS choose a free port. The server closes again so that kivd
        // can bind that port.
        QTcpServer probe;
        probe.listen(TcpIpc::getDefaultAddress(QString()), 0);
        _port = probe.serverPort();
        probe.close();
        const QString config = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        // Room for the 64-client case beside the connections of the cases before it, which the
        // daemon may not have seen close yet.
        file.write("[Loggers]\ndefault=off\n[IPC]\nmax_connections=256\n");
        file.close();
        // The port and the state and runtime directories go through the environment. The
        // directories lie inside the temporary directory, which QTemporaryDir removes when it is
        // destroyed.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(_port));
        env.insert(QStringLiteral("KIV_STATE_DIR"), _dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("KIV_RUNTIME_DIR"), _dir.filePath(QStringLiteral("run")));
        _process.setProcessEnvironment(env);
        // kivd's output is thrown away.
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.start(QStringLiteral(KIVD_PROGRAM),
                       {QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("-f"), config});
        QElapsedTimer clock;
        clock.start();
        // Polls until a TCP connect succeeds. Each failed try costs up to 200 ms plus a 50 ms
        // pause, so the 10 s limit allows at least about 40 tries. If none succeeds, _ready stays
        // false and both daemon benchmarks skip.
        while (clock.elapsed() < 10000 && !_ready) {
            QTcpSocket probeClient;
            probeClient.connectToHost(TcpIpc::getDefaultAddress(QString()), _port);
            _ready = probeClient.waitForConnected(200);
            if (!_ready)
                QThread::msleep(50);
        }
    }
    QTemporaryDir _dir;
    QProcess _process;
    quint16 _port = 0;
    bool _ready = false;
};

std::unique_ptr<DaemonProcess> DaemonProcess::_instance;

// Synchronous calls (0xFD02, answered by the daemon's subscription service) from N clients,
// each on its own thread and connection; reports calls per second over all clients.
void BM_DaemonCallsPerSecond(benchmark::State& state)
{
    DaemonProcess& daemon = DaemonProcess::instance();
    if (!daemon.ready()) {
        state.SkipWithError("kivd did not start");
        return;
    }
    // The benchmark is registered with 1, 8 and 64 clients.
    const int clients = int(state.range(0));
    std::vector<std::unique_ptr<rpctest::ClientEndpoint>> endpoints;
    // Every connection is opened before the timed loop, so connecting is not measured. If any one
    // of them fails within 5 s, the whole case is skipped.
    for (int i = 0; i < clients; ++i) {
        auto* channel = new ClientTcpIpc(SocketConfiguration::instance);
        endpoints.push_back(std::make_unique<rpctest::ClientEndpoint>(channel));
        channel->connect(TcpIpc::getDefaultAddress(QString()), daemon.port());
        if (!channel->waitReady(5000)) {
            state.SkipWithError("cannot connect");
            return;
        }
    }
    // With 64 clients one iteration makes 64 × 200 = 12800 calls.
    const int callsPerClient = 200;
    int64_t failures = 0;
    for (auto _ : state) {
        // Each thread uses only its own endpoint and its own slot in `failed`, so no counter is
        // written by two threads. Thread start and join fall inside the timed region.
        std::vector<std::thread> threads;
        std::vector<int> failed(size_t(clients), 0);
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                for (int k = 0; k < callsPerClient; ++k)
                    if (endpoints[size_t(i)]->call(0xFD02, QByteArray()) != 0)
                        ++failed[size_t(i)];
            });
        for (std::thread& t : threads)
            t.join();
        for (int f : failed)
            failures += f;
    }
    state.counters["failures"] = double(failures);
    // The item count is iterations × clients × 200; for example, 3 iterations of 8 clients give
    // 4800 calls. With UseRealTime the rate is taken over wall-clock time.
    state.SetItemsProcessed(state.iterations() * clients * callsPerClient);
}
BENCHMARK(BM_DaemonCallsPerSecond)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// One client's session and flow life cycles over loopback TCP: create a session, create a flow
// in it, destroy both; four round trips per cycle.
void BM_KivdSessionFlowCycle(benchmark::State& state)
{
    DaemonProcess& daemon = DaemonProcess::instance();
    if (!daemon.ready()) {
        state.SkipWithError("kivd did not start");
        return;
    }
    auto* channel = new ClientTcpIpc(SocketConfiguration::instance);
    rpctest::ClientEndpoint client(channel);
    channel->connect(TcpIpc::getDefaultAddress(QString()), daemon.port());
    if (!channel->waitReady(5000)) {
        state.SkipWithError("cannot connect");
        return;
    }
    kiv_session_attr_t noAttr{};
    // Empty session attributes are encoded once, outside the loop.
    const QByteArray sessionAttr = encodeXdr(noAttr);
    kiv_netaddr_t local{}, remote{};
    reinterpret_cast<sockaddr_in&>(local).sin_family = AF_INET;
    reinterpret_cast<sockaddr_in&>(local).sin_port = htons(5004);
    reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr = htonl(0x0A000001);
    remote = local;
    reinterpret_cast<sockaddr_in&>(remote).sin_addr.s_addr = htonl(0x0A000002);
    int64_t failures = 0;
    for (auto _ : state) {
        QByteArray out;
        uint64_t session = 0, flow = 0;
        // 0x0401 answers with the new session id in XDR. If creation or decoding fails, the cycle
        // counts one failure and skips the rest, because there is no session to use.
        if (client.call(0x0401, sessionAttr, &out) != 0 || !decodeXdr(out, session)) {
            ++failures;
            continue;
        }
        const Tuple<uint64_t, kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol, kiv_flow_attr_t, bool> params(
            session, local, remote, KIV_IP_PROTOCOL_UDP, kiv_flow_attr_t{}, true);
        // The flow is destroyed (0x0407) only when its id was decoded. A failure at either step
        // counts once.
        if (client.call(0x0406, encodeXdr(params), &out) != 0 || !decodeXdr(out, flow))
            ++failures;
        else if (client.call(0x0407, encodeXdr(flow)) != 0)
            ++failures;
        // The session is destroyed even when the flow step failed, so sessions do not pile up in
        // the daemon across iterations.
        if (client.call(0x0402, encodeXdr(session)) != 0)
            ++failures;
    }
    state.counters["failures"] = double(failures);
    // One item per cycle, so items per second are cycles per second, each of four round trips when
    // every call succeeds.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KivdSessionFlowCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    MainEventLoop::startThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The daemon is released before the event loop thread stops.
    DaemonProcess::release();
    MainEventLoop::stopThread();
    return 0;
}
