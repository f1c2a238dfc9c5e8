// A real kivd in a network namespace of its own (root only): 50 applications arrive at once, each
// opening a session with 4 UDP flows whose metadata the sample traffic rules mark, while a
// bystander application calls kiv_get_srv_version every 5 ms. Reports the bystander's slowest and
// 99th-percentile call over the run beside the same bystander against the idle daemon (the
// anchor). The target: the slowest call under 100 ms. The applications and the bystander are this
// program started again in a client mode, each with a library of its own. KIV_BENCH_KIVD names
// another kivd program (the sanitizer build's, for the figure the churn test prints). Each call
// over 50 ms is named with its start on the monotonic clock, which kivd's slow-turn lines
// (KIV_SLOW_TURN_MS=<ms> in its environment) also give.
#include "EventPump.h"
#include "KivdFiles.h"
#include "kiv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <unistd.h>

namespace {

constexpr int Crowd = 50;
constexpr int FlowsEach = 4;
constexpr int ProbePauseMs = 5;
constexpr long long SlowCallUs = 50000;
const char* const CrowdMode = "--crowd-client";
const char* const ProbeMode = "--probe";
const char* const Source = "10.53.1.1";
const char* const Destination = "10.53.1.2";

long long nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

kiv_netaddr_t address(const char* text, int port)
{
    kiv_netaddr_t a{};
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, text, &in->sin_addr);
    return a;
}

bool init(const char* name)
{
    kiv_log_client_debug_enable("client", "stderr;warn");
    kiv_client_attr_t attr{};
    return kiv_init2(reinterpret_cast<const unsigned char*>(name), reinterpret_cast<const unsigned char*>("1.0"), &attr)
           == 0;
}

// An application of the crowd: a session, 4 flows from `port` on with metadata the rules mark;
// prints "ready <failed calls>", then holds all of it until its standard input closes.
int crowdClient(int port)
{
    if (!init("crowd-client")) {
        std::printf("ready -1\n");
        return 1;
    }
    int failed = 0;
    kiv_handle_t session = 0;
    failed += kiv_session_create(&session) != 0;
    for (int k = 0; k < FlowsEach; ++k) {
        const kiv_netaddr_t from = address(Source, port + 2 * k);
        const kiv_netaddr_t to = address(Destination, port + 2 * k + 1);
        kiv_handle_t flow = 0;
        if (kiv_flow_create(session, &from, &to, KIV_IP_PROTOCOL_UDP, &flow) != 0) {
            ++failed;
            continue;
        }
        kiv_md_attribute_t voice{};
        voice.id = 1;
        voice.signal = true;
        voice.value.datatype = KIV_DATA_TYPE_STRING;
        voice.value.u.strvalue = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("voice"));
        kiv_md_attribute_list_t list{1, &voice};
        failed += kiv_md_set_attributes(flow, &list) != 0;
    }
    std::printf("ready %d\n", failed);
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    kiv_exit();
    return 0;
}

// The bystander: a version call every 5 ms for `ms`; prints each call's time in microseconds
// ("-1" for a failed call) and its start on the monotonic clock, then "done".
int probe(int ms)
{
    if (!init("probe")) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("probe ready\n");
    std::fflush(stdout);
    std::vector<std::pair<long long, long long>> took;
    const long long end = nowUs() + (long long)ms * 1000;
    while (nowUs() < end) {
        kiv_version_t version;
        const long long start = nowUs();
        const bool ok = kiv_get_srv_version(&version) == 0;
        took.emplace_back(ok ? nowUs() - start : -1, start);
        const timespec pause{0, ProbePauseMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    for (const auto& t : took)
        std::printf("%lld %lld\n", t.first, t.second);
    std::printf("done\n");
    kiv_exit();
    return 0;
}

QByteArray sample(const char* name)
{
    QFile f(QStringLiteral(KIV_SOURCE_DIR "/etc/") + QLatin1String(name));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& text)
{
    return kivtest::writeReadableFile(dir.filePath(QLatin1String(name)), text);
}

bool run(const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(args.first(), args.mid(1));
    if (!p.waitForFinished(30000))
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// kivd with the sample traffic rules in a namespace of its own, a veth pair towards the flows'
// destination; its output goes to a file so that nobody's reading pace holds it up.
class Kivd {
public:
    Kivd()
    {
        if (::geteuid() != 0) {
            _error = "needs root for a network namespace and nftables";
            return;
        }
        if (!run({"ip", "netns", "add", _ns})) {
            _error = "cannot create a network namespace";
            return;
        }
        _made = true;
        if (!(run({"ip", "-n", _ns, "link", "set", "lo", "up"})
              && run({"ip", "-n", _ns, "link", "add", "kcb0", "type", "veth", "peer", "name", "kcb1"})
              && run({"ip", "-n", _ns, "addr", "add", QStringLiteral("%1/24").arg(QLatin1String(Source)), "dev", "kcb0"})
              && run({"ip", "-n", _ns, "link", "set", "kcb0", "up"}) && run({"ip", "-n", _ns, "link", "set", "kcb1", "up"}))) {
            _error = "cannot set up the namespace's links";
            return;
        }
        _port = kivtest::freeLoopbackPort();
        const QByteArray config =
            "[Loggers]\ndefault = \"stdout;Info\"\n[IPC]\nmax_connections = 256\n[RSVP]\nenabled = true\nmax_sessions = 1000\n"
            "[Services]\nTrafficRules = true\n"
            "[TrafficRules]\nrule_file = "
            + writeFile(_dir, "rules.txt", sample("traffic-rules.txt")).toUtf8()
            + "\nmetadata_file = " + writeFile(_dir, "metadata.json", sample("traffic-metadata.json")).toUtf8() + "\n";
        const QString ini = writeFile(_dir, "kiv.ini", config);
        _process.setProcessEnvironment(kivtest::kivdEnvironment(_dir.path(), _port));
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.setStandardOutputFile(_dir.filePath(QStringLiteral("kivd.out")));
        const char* program = std::getenv("KIV_BENCH_KIVD");
        _process.start(QStringLiteral("ip"), {"netns", "exec", _ns, QString::fromLocal8Bit(program ? program : KIVD_PROGRAM),
                                              "-e", "-n", "-f", ini});
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000 && !output().contains("Server listening on")
               && _process.state() != QProcess::NotRunning)
            _process.waitForFinished(50);
        if (!output().contains("Server listening on"))
            _error = "kivd did not start: " + output().right(2000).toStdString();
    }
    ~Kivd()
    {
        if (_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(_process.processId()), SIGTERM);
            if (!_process.waitForFinished(15000))
                _process.kill();
            _process.waitForFinished(5000);
        }
        if (_made)
            run({"ip", "netns", "del", _ns});
    }
    const std::string& error() const { return _error; }
    bool alive() const { return _process.state() != QProcess::NotRunning; }

    // An application of this program in the namespace.
    std::unique_ptr<QProcess> client(const QStringList& args) const
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(_port));
        p->setProcessEnvironment(env);
        p->start(QStringLiteral("ip"), QStringList{"netns", "exec", _ns, QCoreApplication::applicationFilePath()} + args);
        return p;
    }
    // The marking rules in the namespace's chain; -1 when it cannot be read.
    int rules() const
    {
        QByteArray out;
        if (!run({"ip", "netns", "exec", _ns, "nft", "list", "chain", "inet", "kiv", "qos"}, &out))
            return -1;
        return int(out.count("dscp set"));
    }

private:
    QByteArray output() const
    {
        QFile f(_dir.filePath(QStringLiteral("kivd.out")));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    QString _ns = QStringLiteral("kivcb%1").arg(::getpid());
    QTemporaryDir _dir;
    QProcess _process;
    quint16 _port = 0;
    bool _made = false;
    std::string _error;
};

std::unique_ptr<Kivd> g_kivd;

// Reads a child's output until it holds `text`, at most `ms`.
bool waitFor(QProcess& p, QByteArray& out, const char* text, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!out.contains(text) && clock.elapsed() < ms && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(20);
        out += p.readAllStandardOutput();
    }
    out += p.readAllStandardOutput();
    return out.contains(text);
}

// The bystander's call times of one run, or an error text.
bool probeRun(QProcess& probe, QByteArray& out, std::vector<long long>& took, int& failed, std::string& error)
{
    if (!waitFor(probe, out, "done", 60000)) {
        error = "the bystander did not finish: " + out.right(500).toStdString();
        return false;
    }
    const QList<QByteArray> lines = out.mid(out.indexOf("probe ready") + 11).split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        bool ok = false;
        const long long t = fields.first().toLongLong(&ok);
        if (!ok)
            continue;
        if (t < 0)
            ++failed;
        else
            took.push_back(t);
        // Where to look in kivd's log (KIV_SLOW_TURN_MS) for a slow call.
        if (t >= SlowCallUs && fields.size() == 2)
            std::fprintf(stderr, "slow call: %.1f ms from %.3f s (monotonic)\n", double(t) / 1000.0,
                         double(fields[1].toLongLong()) / 1e6);
    }
    return true;
}

void report(benchmark::State& state, std::vector<long long>& took, int failed)
{
    std::sort(took.begin(), took.end());
    const auto at = [&took](double q) {
        return took.empty() ? 0.0 : double(took[std::min(took.size() - 1, size_t(q * double(took.size())))]) / 1000.0;
    };
    state.counters["calls"] = double(took.size());
    state.counters["failed"] = double(failed);
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["worst_ms"] = took.empty() ? 0.0 : double(took.back()) / 1000.0;
}

Kivd* daemon(benchmark::State& state)
{
    if (!g_kivd)
        g_kivd = std::make_unique<Kivd>();
    if (!g_kivd->error().empty()) {
        state.SkipWithError(g_kivd->error().c_str());
        return nullptr;
    }
    return g_kivd.get();
}

// The anchor: the bystander alone against the idle daemon for 3 s.
void BM_ProbeAlone(benchmark::State& state)
{
    Kivd* kivd = daemon(state);
    if (!kivd)
        return;
    std::vector<long long> took;
    int failed = 0;
    for (auto _ : state) {
        std::unique_ptr<QProcess> probe = kivd->client({QLatin1String(ProbeMode), QStringLiteral("3000")});
        QByteArray out;
        std::string error;
        if (!probeRun(*probe, out, took, failed, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        probe->waitForFinished(10000);
    }
    report(state, took, failed);
}
BENCHMARK(BM_ProbeAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The crowd: 50 applications start at once and mark 200 flows while the bystander calls for 8 s;
// then they end their sessions and the daemon removes their rules before the next run.
void BM_ProbeBesideCrowdMarking(benchmark::State& state)
{
    Kivd* kivd = daemon(state);
    if (!kivd)
        return;
    std::vector<long long> took;
    int failed = 0, crowdFailed = 0, marked = 0;
    double readyMs = 0;
    for (auto _ : state) {
        std::unique_ptr<QProcess> probe = kivd->client({QLatin1String(ProbeMode), QStringLiteral("8000")});
        QByteArray probeOut;
        if (!waitFor(*probe, probeOut, "probe ready", 30000)) {
            state.SkipWithError("the bystander did not start");
            return;
        }
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<QProcess>> crowd;
        for (int i = 0; i < Crowd; ++i)
            crowd.push_back(kivd->client({QLatin1String(CrowdMode), QString::number(20000 + i * 2 * FlowsEach)}));
        for (auto& c : crowd) {
            QByteArray out;
            // The library may say something first.
            if (!waitFor(*c, out, "ready ", 60000)) {
                ++crowdFailed;
                continue;
            }
            const int at = out.indexOf("ready ") + 6;
            for (int i = 0; i < 100 && out.indexOf('\n', at) < 0; ++i) {
                c->waitForReadyRead(20);
                out += c->readAllStandardOutput();
            }
            crowdFailed += out.indexOf('\n', at) < 0 || out.mid(at, out.indexOf('\n', at) - at).toInt() != 0;
        }
        readyMs = std::max(readyMs, double(clock.elapsed()));
        for (int i = 0; i < 100 && (marked = kivd->rules()) < Crowd * FlowsEach; ++i)
            QThread::msleep(50);
        std::string error;
        if (!probeRun(*probe, probeOut, took, failed, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        probe->waitForFinished(10000);
        for (auto& c : crowd)
            c->closeWriteChannel();
        for (auto& c : crowd)
            c->waitForFinished(30000);
        for (int i = 0; i < 200 && kivd->rules() != 0; ++i)
            QThread::msleep(50);
        if (!kivd->alive()) {
            state.SkipWithError("kivd died");
            return;
        }
    }
    report(state, took, failed);
    state.counters["crowd_failed"] = double(crowdFailed);
    state.counters["rules_marked"] = double(marked);
    state.counters["crowd_ready_ms"] = readyMs;
}
BENCHMARK(BM_ProbeBesideCrowdMarking)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], CrowdMode) == 0)
        return crowdClient(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], ProbeMode) == 0)
        return probe(std::atoi(argv[2]));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_kivd.reset();
    return 0;
}
