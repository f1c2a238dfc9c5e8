// Management gets per second through kivd's management socket ("modules/modules",
// "session-service/sessions" listing 100 sessions, and the first report element of a host
// monitor the station made) from 1 and 8 agents, beside a bare
// local-socket echo of the same request and answer sizes in the same run. Everything runs on
// CPU 0 (kivd, the echo process and every agent thread): p50 latencies of one wake-up per hop.
#include "ManagementClient.h"

#include "yang/ZephlanePerformanceMonitoring.h"

#include "BenchNet.h"

#include "runtime/MainEventLoop.h"
#include "rpc/ClientTcpIpc.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <thread>

using namespace kiv;

namespace {

// Sessions created by Setup, so "session-service/sessions" lists this many; the kiv.ini written
// below sets max_sessions to 200, which leaves room for all of them.
constexpr int SessionCount = 100;
// Calls made by each agent thread in one measure, so one measure makes agents × 2000 calls; with 8
// agents that is 16000.
constexpr int GetsPerAgent = 2000;

// Credentials for every management call in this file; the user name matches the only line of the
// authorization.txt written in Setup.
const Credentials station(QStringLiteral("admin"), QStringLiteral("bench-station"), QString());

// kivd with the endpoint on, 100 media sessions of one application, and the echo process.
class Setup {
public:
    // The first BM_ManagementGet case builds it, and every later case reuses the same kivd,
    // sessions and echo process.
    static Setup& instance()
    {
        if (!_instance)
            _instance.reset(new Setup);
        return *_instance;
    }
    // Before the event-loop thread stops: the application's channel is deleted there.
    static void release() { _instance.reset(); }
    // True only when the channel became ready, all SessionCount sessions were created and the echo
    // process reported that it was listening.
    bool ready() const { return _ready; }
    // Lies under the KIV_RUNTIME_DIR handed to kivd; the constructor polls for this file to tell
    // when kivd is up.
    QString socketPath() const { return _dir.filePath(QStringLiteral("run/kiv_server")); }
    const QString& echoPath() const { return _echoPath; }

    // The application's connection is dropped before kivd gets SIGTERM; kivd has 10 seconds to
    // exit before it is killed, and the echo child is reaped after SIGKILL so it does not linger.
    ~Setup()
    {
        _application.reset();
        ::kill(pid_t(_process.processId()), SIGTERM);
        if (!_process.waitForFinished(10000))
            _process.kill();
        if (_echo > 0) {
            ::kill(_echo, SIGKILL);
            ::waitpid(_echo, nullptr, 0);
        }
    }

private:
    // Pinning comes first, before the echo process is forked and kivd is started. Any failing step
    // returns early and leaves _ready false.
    Setup()
    {
        benchnet::pinToCpu0();
        startEcho();
        // Listening on port 0 lets the OS pick a free port; the probe is closed again and the
        // number goes to kivd through KIV_IPC_PORT.
        QTcpServer probe;
        probe.listen(TcpIpc::getDefaultAddress(QString()), 0);
        const quint16 port = probe.serverPort();
        probe.close();
        // Both files are written into the temporary directory before kivd starts, and each is left
        // readable and writable only by the owner.
        write(QStringLiteral("authorization.txt"), "admin:\"/\":crudx\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Loggers are off, the Management service is on so that its socket appears, and the
        // session limit is above SessionCount.
        write(QStringLiteral("kiv.ini"),
              "[Loggers]\ndefault=off\n[Services]\nManagement=true\n[Session]\nclientlimits.max_sessions=200\n",
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
        env.insert(QStringLiteral("KIV_STATE_DIR"), _dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("KIV_RUNTIME_DIR"), _dir.filePath(QStringLiteral("run")));
        _process.setProcessEnvironment(env);
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.start(QStringLiteral(KIVD_PROGRAM), {QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-q"),
                                                      QStringLiteral("-f"), _dir.filePath(QStringLiteral("kiv.ini"))});
        // Polls every 50 ms for up to 15 seconds. A timeout raises no error here; the channel wait
        // below fails instead.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 15000 && !QFile::exists(socketPath()))
            QThread::msleep(50);
        // The endpoint is given the channel and then connects over TCP to the port chosen above.
        auto* channel = new ClientTcpIpc(SocketConfiguration::instance);
        _application = std::make_unique<rpctest::ClientEndpoint>(channel);
        channel->connect(TcpIpc::getDefaultAddress(QString()), port);
        if (!channel->waitReady(15000))
            return;
        // Each call sends zero-initialised session attributes; any non-zero result stops setup
        // with _ready still false.
        for (int i = 0; i < SessionCount; ++i) {
            kiv_session_attr_t attr{};
            CppXdrWriter writer;
            writer.handle(CppXdr::PRINT_TYPENAME, attr);
            if (_application->call(0x0401, writer.getOutput()) != 0)
                return;
        }
        // The echo pid is -1 when the child did not report that it was listening.
        _ready = _echo > 0;
    }

    // Permissions are applied after the content has been written and the file closed.
    void write(const QString& name, const QByteArray& text, QFileDevice::Permissions permissions)
    {
        QFile file(_dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
        file.setPermissions(permissions);
    }

    // The echo: per connection, each frame (3-byte length, body) is answered with a frame of the
    // size the body's first four bytes ask for.
    static void serveEcho(int fd)
    {
        std::vector<char> in, out;
        while (true) {
            unsigned char head[3];
            if (!benchnet::readFull(fd, reinterpret_cast<char*>(head), 3))
                break;
            // The length is a 24-bit big-endian value: the bytes 00 01 02 give 258.
            const size_t length = (size_t(head[0]) << 16) | (size_t(head[1]) << 8) | head[2];
            in.resize(length);
            // A body shorter than 4 bytes cannot carry an answer size, so the connection is
            // closed.
            if (length < 4 || !benchnet::readFull(fd, in.data(), length))
                break;
            uint32_t answer = 0;
            // The answer size is read in host byte order, as BM_ManagementGet copies it with
            // memcpy on the same machine.
            std::memcpy(&answer, in.data(), 4);
            // The frame is 3 + answer bytes of 'a', and its first three bytes are then overwritten
            // with the 24-bit length; for example, 300 gives 00 01 2C.
            out.assign(answer + 3, 'a');
            out[0] = char(answer >> 16);
            out[1] = char(answer >> 8);
            out[2] = char(answer);
            if (!benchnet::writeFull(fd, out.data(), out.size()))
                break;
        }
        ::close(fd);
    }

    void startEcho()
    {
        _echoPath = _dir.filePath(QStringLiteral("echo"));
        const QByteArray path = QFile::encodeName(_echoPath);
        char ok = 0;
        // The child sends one byte through readyFd saying whether bind and listen succeeded, and
        // that byte lands in ok.
        _echo = benchnet::forkServer(&ok, 1, [path](int readyFd) {
            const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The address is zero-initialised and at most size − 1 bytes are copied, so sun_path
            // stays NUL-terminated.
            std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                                   && ::listen(listener, 64) == 0;
            benchnet::sendReady(readyFd, char(listening ? 1 : 0));
            // Each accepted connection gets its own detached thread, so every agent has its own
            // echo server. A failed accept simply loops.
            while (listening) {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd >= 0)
                    std::thread(serveEcho, fd).detach();
            }
            ::pause();
        });
        if (!ok)
            _echo = -1;
    }

    static std::unique_ptr<Setup> _instance;
    // Declared before _process, so the directory outlives the kivd process object when Setup is
    // destroyed.
    QTemporaryDir _dir;
    QProcess _process;
    QString _echoPath;
    pid_t _echo = -1;
    std::unique_ptr<rpctest::ClientEndpoint> _application;
    bool _ready = false;
};

std::unique_ptr<Setup> Setup::_instance;

// Returns a connected socket, or -1 when connect fails (the socket is closed first); the caller
// skips the case on a negative result.
int connectEcho(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// perSecond counts calls from all agents over wall time; p50 is taken over every agent's latencies
// together.
struct Figures {
    double perSecond = 0;
    double p50 = 0;
};

// Runs `call` GetsPerAgent times on each of `agents` threads, all pinned to CPU 0.
template <class Call>
Figures measure(int agents, Call call, int64_t& failures)
{
    // Each thread has its own vector, so the threads never write to the same container.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(agents));
    std::vector<std::thread> threads;
    QElapsedTimer clock;
    // The clock also covers thread start-up and the joins, so the rate includes them.
    clock.start();
    for (int a = 0; a < agents; ++a)
        threads.emplace_back([&, a] {
            benchnet::pinToCpu0();
            auto& us = latencies[size_t(a)];
            us.reserve(GetsPerAgent);
            for (int k = 0; k < GetsPerAgent; ++k)
                if (!benchnet::timed(us, [&] { return call(a); }))
                    ++failures;
        });
    for (std::thread& t : threads)
        t.join();
    // With 8 agents, 16000 calls in 2 seconds give 8000 per second.
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    std::vector<double> all;
    for (auto& us : latencies)
        all.insert(all.end(), us.begin(), us.end());
    return {double(agents) * GetsPerAgent / seconds, benchnet::percentiles(all).p50};
}

// The first report element of a host monitor of period 1 that the station creates; empty when
// the monitor cannot be made or reports nothing within 10 seconds.
QString hostReportElement(mgmttest::Agent& agent)
{
    using MonitorType = pm::MonitorDescriptorRpcGrouping::MonitorType;
    // Only a success is cached: later cases reuse that element without creating another monitor,
    // and after a failure the next case tries again.
    static QString name;
    if (!name.isEmpty())
        return name;
    pm::RpcCreateMonitor::Input input;
    pm::RpcCreateMonitor::Input::MonitorDescriptor descriptor;
    descriptor.getMonitorDescriptorRpcGrouping().setMonitorInterval(
        kiv::Union<quint32, pm::MonitorDescriptorRpcGrouping::MonitorDescriptorRpcGrouping2Enum>(quint32(1)));
    MonitorType type;
    MonitorType::Host host;
    type.setMonitorType(MonitorType::MonitorTypeEnum::Host, MonitorType::MonitorTypeUnion(host));
    descriptor.getMonitorDescriptorRpcGrouping().setMonitorType(type);
    input.setMonitorDescriptor(descriptor);
    QByteArray payload, body;
    {
        // The block ends the stream before the payload is sent.
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(ManagementRequest::StreamVersion);
        writeYangToStream(input, out);
    }
    if (agent.call(mgmttest::Execute, station, QStringLiteral("monitor-service/monitors/create"), &body, payload) != 0)
        return QString();
    QDataStream in(body);
    in.setVersion(ManagementRequest::StreamVersion);
    pm::RpcCreateMonitor::Output output;
    if (!readYangFromStream(in, output))
        return QString();
    // The path is built from the monitor id that the create call returned.
    const QString element = QStringLiteral("monitor-service/monitors/mon-element[%1]/reports/report-element[0]")
                                .arg(output.getMonitorIdGrouping().getMonitorId());
    QElapsedTimer clock;
    clock.start();
    // The monitor's report may not exist yet, so a Get is retried every 200 ms until it succeeds.
    while (clock.elapsed() < 10000) {
        if (agent.call(mgmttest::Get, station, element, &body) == 0)
            return name = element;
        QThread::msleep(200);
    }
    return QString();
}

// range(0): 0 "modules/modules", 1 "session-service/sessions", 2 a monitor's report element;
// range(1): agents.
void BM_ManagementGet(benchmark::State& state)
{
    Setup& setup = Setup::instance();
    if (!setup.ready()) {
        state.SkipWithError("kivd or the echo did not start");
        return;
    }
    // Range 0 selects modules; both 1 and 2 start with sessions, and 2 replaces it below.
    QString name = state.range(0) == 0 ? QStringLiteral("modules/modules") : QStringLiteral("session-service/sessions");
    if (state.range(0) == 2) {
        // A separate agent only creates the monitor and is destroyed before the timed agents
        // connect.
        mgmttest::Agent agent(setup.socketPath());
        name = agent.connected() ? hostReportElement(agent) : QString();
        if (name.isEmpty()) {
            state.SkipWithError("no report of a host monitor");
            return;
        }
    }
    const int agents = int(state.range(1));
    std::vector<std::unique_ptr<mgmttest::Agent>> clients;
    std::vector<int> echoes;
    // Every agent thread gets its own management connection and its own echo connection; any
    // failed connection skips the whole case.
    for (int a = 0; a < agents; ++a) {
        clients.push_back(std::make_unique<mgmttest::Agent>(setup.socketPath()));
        echoes.push_back(connectEcho(setup.echoPath()));
        if (!clients.back()->connected() || echoes.back() < 0) {
            state.SkipWithError("cannot connect");
            return;
        }
    }
    // The sizes of one real exchange: the query's frame body and the answer's.
    const QByteArray request = mgmttest::bufferRecord(ManagementRequest::encode(station, name));
    QByteArray body;
    // One real Get gives the size of the answer body that the echo has to copy.
    if (clients.front()->call(mgmttest::Get, station, name, &body) != 0) {
        state.SkipWithError("the get failed");
        return;
    }
    // With a 60-byte request and a 1000-byte body, querySize is 76 and answerSize is 1024.
    const uint32_t querySize = uint32_t(16 + request.size());
    const uint32_t answerSize = uint32_t(16 + 4 + 4 + body.size());
    // 3 header bytes plus querySize bytes of 'q'; the body's first four bytes then carry
    // answerSize, which the echo reads to size its reply.
    QByteArray echoQuery(int(3 + querySize), 'q');
    echoQuery[0] = char(querySize >> 16);
    echoQuery[1] = char(querySize >> 8);
    echoQuery[2] = char(querySize);
    std::memcpy(echoQuery.data() + 3, &answerSize, 4);

    int64_t failures = 0;
    Figures management, echo;
    // Iterations(1) runs the body once, so the management and echo figures come from back-to-back
    // measures in the same process.
    for (auto _ : state) {
        management = measure(agents, [&](int a) {
            return clients[size_t(a)]->endpoint().call(mgmttest::Get, request) == 0;
        }, failures);
        echo = measure(agents, [&](int a) {
            // The receive buffer is allocated inside each timed call.
            std::vector<char> answer(3 + answerSize);
            return benchnet::writeFull(echoes[size_t(a)], echoQuery.constData(), size_t(echoQuery.size()))
                   && benchnet::readFull(echoes[size_t(a)], answer.data(), answer.size());
        }, failures);
    }
    for (int fd : echoes)
        ::close(fd);
    state.counters["gets_per_s"] = management.perSecond;
    state.counters["p50_us"] = management.p50;
    state.counters["echo_per_s"] = echo.perSecond;
    state.counters["echo_p50_us"] = echo.p50;
    // A value above 1 means a management Get takes longer at the median than the echo of the same
    // sizes.
    state.counters["p50_ratio"] = management.p50 / echo.p50;
    state.counters["answer_bytes"] = answerSize;
    state.counters["failures"] = double(failures);
}
// Six cases: three names times 1 and 8 agents. Real time is used because the work happens on other
// threads.
BENCHMARK(BM_ManagementGet)->ArgsProduct({{0, 1, 2}, {1, 8}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Started before any benchmark, because Setup's channel is created while the benchmarks run.
    MainEventLoop::startThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Setup::release();
    MainEventLoop::stopThread();
    return 0;
}
