// The MQTT side against a mosquitto of this program's own (TLS, password file, QoS 0):
//  - notifications per second published through MqttNotifications by the endpoint's client on
//    the event loop and received by a subscriber, beside a bare libmosquitto publisher of the
//    same payload to the same broker and subscriber in the same run (target: 0.7x the bare rate
//    or better); at most 500 messages are on their way at any time in both;
//  - request round trips per second through the endpoint's request topic (a read of the
//    modules, in this process), from a station on its own thread;
//  - a fleet of 20 kivd on the broker: a station reads the sessions of each endpoint in turn and
//    gives the round trip's p50 and p99 across the fleet.
#include "MosquittoBroker.h"
#include "MqttMessages.h"
#include "KivdFiles.h"

#include "management/AuthorizationManager.h"
#include "management/MQTTManager.h"
#include "management/MosquittoClient.h"
#include "management/MqttData.h"
#include "management/MqttNotifications.h"

#include "core/CallDispatcher.h"
#include "core/ClientAttributes.h"
#include "core/ManagementHelper.h"
#include "core/ManagementRegistry.h"
#include "core/NotifMsg.h"

#include "BenchNet.h"
#include "config/DynConf.h"
#include "log/Logger.h"
#include "log/LoggerBackend.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/KivModules.h"

#include <mosquitto.h>

#include <QCoreApplication>
#include <QDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <mutex>
#include <thread>

using namespace kiv;

namespace {

// The largest number of published messages the subscriber may not yet have received; a publisher
// waits when published − received exceeds it. With 1200 published and 699 received (501
// outstanding), it waits.
constexpr long window = 500;
// The same notification body is used by both notification benchmarks, so their payload sizes
// match.
const QByteArray document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<session-created xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-sessions\">"
                            "<eventTime>2025-01-01T00:00:00Z</eventTime><messageSeqNumber>1</messageSeqNumber>"
                            "<client-id>7</client-id><session-id>42</session-id></session-created>";

// Runs the pending Qt events of this thread; the endpoint in this process makes progress only
// while this runs.
void pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A bare libmosquitto client on its own thread (the library's), counting what arrives on its
// subscription and keeping the last payload.
class Station {
public:
    // keepAll: every payload is kept, not only the last.
    Station(const QString& pki, quint16 port, const char* topic, bool keepAll = false)
        : _keepAll(keepAll)
    {
        // The Station itself is the userdata, so the capture-less callbacks can reach it.
        _mosq = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(_mosq, mqtttest::stationUser, mqtttest::stationPassword);
        // TLS is set up with the CA file only and no client certificate.
        mosquitto_tls_set(_mosq, (pki + QStringLiteral("/ca.pem")).toLocal8Bit().constData(), nullptr, nullptr, nullptr,
                          nullptr);
        // Runs on libmosquitto's thread. The mutex guards _last and _all, and the notify wakes
        // waitPast.
        mosquitto_message_callback_set(_mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* station = static_cast<Station*>(self);
            std::lock_guard<std::mutex> lock(station->_mutex);
            station->_last = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
            if (station->_keepAll)
                station->_all.push_back(station->_last);
            ++station->_received;
            station->_arrived.notify_all();
        });
        // Set when the subscription is acknowledged.
        mosquitto_subscribe_callback_set(_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Station*>(self)->_subscribed = true;
        });
        // Connect, subscribe and loop start are chained; the first failure skips the rest.
        ok = mosquitto_connect(_mosq, "localhost", port, 60) == MOSQ_ERR_SUCCESS
             && mosquitto_subscribe(_mosq, nullptr, topic, 0) == MOSQ_ERR_SUCCESS
             && mosquitto_loop_start(_mosq) == MOSQ_ERR_SUCCESS;
        // Waits up to 10 seconds for the acknowledgement, so nothing is published before the
        // subscription is active.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ok && !_subscribed && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ok = ok && _subscribed;
    }
    // Disconnecting first lets loop_stop with force false wait for the library thread to end.
    ~Station()
    {
        mosquitto_disconnect(_mosq);
        mosquitto_loop_stop(_mosq, false);
        mosquitto_destroy(_mosq);
    }
    void publish(const QString& topic, const QByteArray& payload)
    {
        // QoS 0 and not retained; the return value is not checked.
        mosquitto_publish(_mosq, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), 0, false);
    }
    // Read without the mutex; _received is atomic for that reason.
    long received() const { return _received; }
    // Waits (this thread blocked) for the count to pass `count`; false after the time-out.
    bool waitPast(long count, int ms)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // Strictly greater, so waitPast(received(), ms) returns true only after at least one new
        // message.
        return _arrived.wait_for(lock, std::chrono::milliseconds(ms), [&] { return _received > count; });
    }
    QByteArray last()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _last;
    }
    std::vector<QByteArray> all()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _all;
    }
    bool ok = false;

private:
    const bool _keepAll;
    mosquitto* _mosq;
    std::vector<QByteArray> _all;
    std::atomic<long> _received{0};
    std::atomic<bool> _subscribed{false};
    std::mutex _mutex;
    std::condition_variable _arrived;
    QByteArray _last;
};

// Answers "modules/modules" in this process with a fixed result, so the request round trip has a
// target.
class ModulesHelper : public ManagementHelper {
public:
    explicit ModulesHelper(ManagementRegistry& registry)
        : ManagementHelper(QStringLiteral("BENCH"), registry)
    {
        registry.registerGet(QStringLiteral("modules/modules"), CommonName::SameShape, this, &ModulesHelper::get);
    }
    kiv_err_t get(ClientSessionInfo&, const CommonName&, km::Modules& out)
    {
        out.setKivVersion(QStringLiteral("4.1.6.0"));
        return KIV_OK;
    }
};

// The PKI, the broker, the configuration and the endpoint in this process, made once.
struct Setup {
    Setup()
    {
        // The PKI is made in the temporary directory, with up to 120 seconds allowed.
        QProcess pki;
        pki.start(QStringLiteral("bash"), {QStringLiteral(KIV_TLS_TEST_DIR "/make-pki.sh"), dir.path()});
        const bool made = pki.waitForFinished(120000) && pki.exitCode() == 0;
        // missingPeer turns a failure into a skip reason; an empty string means setup goes on.
        const QString missing = mqtttest::missingPeer(made);
        if (!missing.isEmpty()) {
            why = missing.toStdString();
            return;
        }
        broker = std::make_unique<mqtttest::Broker>(dir.path());
        if (!broker->start()) {
            why = "mosquitto does not start";
            return;
        }
        // The endpoint's user name and password, in a file readable and writable only by the
        // owner.
        QFile pw(dir.filePath(QStringLiteral("broker.pw")));
        pw.open(QIODevice::WriteOnly);
        pw.write(QByteArray(mqtttest::endpointUser) + ':' + mqtttest::endpointPassword + '\n');
        pw.close();
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QFile ini(dir.filePath(QStringLiteral("kiv.ini")));
        ini.open(QIODevice::WriteOnly);
        // The broker port and the CA come from this run; password_file is given as a plain file
        // name.
        ini.write(QStringLiteral("[Loggers]\ndefault=off\n[MQTT]\nenabled=true\nbroker_host=localhost\nbroker_port=%1\n"
                                 "broker_ca=%2/ca.pem\npassword_file=broker.pw\n")
                      .arg(broker->port())
                      .arg(dir.path())
                      .toUtf8());
        ini.close();
        // The configuration is loaded before the manager is created below.
        if (DynConf::init(ini.fileName(), LoggerRepository::getLogger("bench.conf")) != 0) {
            why = "no configuration";
            return;
        }
        // dispatcher, registry and authorization are members declared earlier, so they are already
        // constructed when the body runs.
        manager = std::make_unique<MQTTManager>(dispatcher, registry, authorization);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The connection advances only through this thread's events, so they are pumped for up to
        // 10 seconds.
        while (!manager->client().isConnected() && std::chrono::steady_clock::now() < until)
            pump();
        if (!manager->client().isConnected())
            why = "the endpoint does not connect";
    }
    QTemporaryDir dir;
    // Empty when setup succeeded; otherwise every benchmark skips with this text.
    std::string why;
    std::unique_ptr<mqtttest::Broker> broker;
    CallDispatcher dispatcher{true, LoggerRepository::getLogger("bench.mqtt")};
    ManagementRegistry registry;
    // Declared after registry, so it registers its handler into a registry that already exists.
    ModulesHelper helper{registry};
    AuthorizationManager authorization{std::vector<AuthorizationManager::AclEntry>{
        {QStringLiteral("mqtt"), QStringLiteral("/"), 0x12}}};
    // Declared last, so it is destroyed before the members it was given.
    std::unique_ptr<MQTTManager> manager;
};

// Built by the first benchmark and shared by all of them.
Setup& setup()
{
    static Setup s;
    return s;
}

// Filled by the two notification benchmarks and compared in main.
struct Rates {
    double endpoint = 0;
    double bare = 0;
} rates;

void BM_MqttNotificationsToSubscriber(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.why.empty()) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    // The topic filter carries the endpoint's client id and the same name as the application set
    // up below.
    const QString id = QString::fromLatin1(s.manager->client().clientId());
    Station subscriber(s.dir.path(), s.broker->port(),
                       QStringLiteral("kiv/notifications/%1/bench/#").arg(id).toUtf8().constData());
    if (!subscriber.ok) {
        state.SkipWithError("the subscriber does not connect");
        return;
    }
    ClientSessionInfo application(true);
    kiv_set_client_attributes_t attributes{};
    // The const_cast is needed only because the field is not const.
    attributes.name = reinterpret_cast<unsigned char*>(const_cast<char*>("bench"));
    application.setData(ClientAttributes::clientDataKey, new ClientAttributes(application, attributes));
    const NotifMsg message{QUrl(), QStringLiteral("zephlane-sessions"), QStringLiteral("session-created"), document};
    MqttNotifications& notifications = s.manager->notifications();

    long published = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // One notification is published per iteration, through the same path the endpoint uses for
        // its applications.
        notifications.onNotification(application, message);
        ++published;
        // Pumping sends queued messages until no more than window are outstanding.
        while (published - subscriber.received() > window)
            pump();
    }
    // Drains: this loop waits in 5 ms slices while messages still arrive, and ends when everything
    // has arrived or a slice brings nothing new.
    while (subscriber.received() < published && subscriber.waitPast(subscriber.received(), 5))
        pump();
    // The elapsed time includes the drain, so the rate counts only what actually arrived.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.endpoint = double(subscriber.received()) / seconds;
    state.counters["notifications/s"] = rates.endpoint;
    // QoS 0 lets the broker drop messages; this is what never arrived.
    state.counters["lost"] = double(published - subscriber.received());
}
BENCHMARK(BM_MqttNotificationsToSubscriber)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The anchor: a bare libmosquitto client in this thread, the same TLS, credentials, payload
// size and topic depth, QoS 0, to the same subscriber.
void BM_BareMosquittoPublisher(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.why.empty()) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    Station subscriber(s.dir.path(), s.broker->port(), "kiv/notifications/bare/#");
    // Uses the endpoint's credentials, so the broker treats both publishers alike.
    mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
    mosquitto_username_pw_set(mosq, mqtttest::endpointUser, mqtttest::endpointPassword);
    mosquitto_tls_set(mosq, s.dir.filePath(QStringLiteral("ca.pem")).toLocal8Bit().constData(), nullptr, nullptr,
                      nullptr, nullptr);
    if (!subscriber.ok || mosquitto_connect(mosq, "localhost", s.broker->port(), 60) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq);
        state.SkipWithError("the bare publisher or the subscriber does not connect");
        return;
    }
    // The topic has the same trailing levels as the endpoint's topic, with a fixed-length filler
    // level.
    const QByteArray topic = "kiv/notifications/bare/"
                             + QByteArray(42 - 4, 'x') + "/bench/zephlane-sessions/session-created";
    // Built with the endpoint's client id and the same document, so the payload size matches the
    // notifications.
    const QByteArray payload = MqttNotif(s.manager->client().clientId(), 0, document).toBytes();

    long published = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        mosquitto_publish(mosq, nullptr, topic.constData(), payload.size(), payload.constData(), 0, false);
        ++published;
        // No library thread here: mosquitto_loop on this thread does the network work, and it also
        // runs while bytes wait to be written.
        while (published - subscriber.received() > window || mosquitto_want_write(mosq))
            mosquitto_loop(mosq, 1, 10);
    }
    // Drains with 1-second waits until everything has arrived or a wait sees nothing new.
    while (subscriber.received() < published && subscriber.waitPast(subscriber.received(), 1000))
        mosquitto_loop(mosq, 0, 10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.bare = double(subscriber.received()) / seconds;
    state.counters["notifications/s"] = rates.bare;
    state.counters["lost"] = double(published - subscriber.received());
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
}
BENCHMARK(BM_BareMosquittoPublisher)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// One read of the modules at a time through the endpoint's request topic.
void BM_MqttRequestRoundTrip(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.why.empty()) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    // Subscribed to the reply topic that the request below names.
    Station station(s.dir.path(), s.broker->port(), "kiv/unicast/nms/bench-station");
    if (!station.ok) {
        state.SkipWithError("the station does not connect");
        return;
    }
    const QString topic = s.manager->client().requestTopic();
    quint32 id = 0;
    std::vector<double> us;
    for (auto _ : state) {
        const long before = station.received();
        const auto t0 = std::chrono::steady_clock::now();
        // Each request gets a new id.
        station.publish(topic, mqtttest::request(2, "bench-station", ++id, ""));
        // The endpoint answers only while this thread pumps; the reply is counted on the library's
        // thread.
        while (station.received() == before)
            pump();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (us.empty())
        return;
    double sum = 0;
    for (const double u : us)
        sum += u;
    const benchnet::Percentiles p = benchnet::percentiles(us);
    // The rate comes from the sum of latencies, not wall time: 4 round trips totalling 2000 µs
    // give 2000 per second.
    state.counters["round trips/s"] = 1e6 * double(us.size()) / sum;
    state.counters["mean us"] = sum / double(us.size());
    state.counters["p50 us"] = p.p50;
    state.counters["p99 us"] = p.p99;
}
BENCHMARK(BM_MqttRequestRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Twenty kivd on the broker; a station reads the sessions of each in turn.
void BM_FleetReadRoundTrip(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.why.empty()) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    constexpr int fleet = 20;
    // keepAll keeps every presence payload, because each may name a different endpoint; '+'
    // matches any endpoint id.
    Station presence(s.dir.path(), s.broker->port(), "kiv/notifications/+/kiv/kiv-presence/kiv-present", true);
    std::vector<std::unique_ptr<QTemporaryDir>> dirs;
    std::vector<std::unique_ptr<QProcess>> daemons;
    for (int i = 0; i < fleet; ++i) {
        // Each kivd has its own directory holding an ACL, a copy of the password file and an ini;
        // the CA comes from the shared PKI directory.
        dirs.push_back(std::make_unique<QTemporaryDir>());
        const QDir dir(dirs.back()->path());
        QFile acl(dir.filePath(QStringLiteral("authorization.txt")));
        acl.open(QIODevice::WriteOnly);
        acl.write("mqtt:\"/\":rx\n");
        acl.close();
        acl.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QFile::copy(s.dir.filePath(QStringLiteral("broker.pw")), dir.filePath(QStringLiteral("broker.pw")));
        QFile::setPermissions(dir.filePath(QStringLiteral("broker.pw")), QFile::ReadOwner | QFile::WriteOwner);
        QFile ini(dir.filePath(QStringLiteral("kiv.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write(QStringLiteral("[Loggers]\ndefault=off\n[Services]\nManagement=true\nHopscan=false\n"
                                 "[MQTT]\nenabled=true\nbroker_host=localhost\nbroker_port=%1\n"
                                 "broker_ca=%2/ca.pem\npassword_file=broker.pw\n")
                      .arg(s.broker->port())
                      .arg(s.dir.path())
                      .toUtf8());
        ini.close();
        auto process = std::make_unique<QProcess>();
        // Each daemon gets its own free loopback port from the test helper.
        process->setProcessEnvironment(kivtest::kivdEnvironment(dir.path(), mqtttest::freeLoopbackPort()));
        // Output is merged, so it can be printed if a daemon ends early.
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral(KIVD_PROGRAM),
                       {QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"),
                        ini.fileName()});
        daemons.push_back(std::move(process));
    }
    // Each endpoint's presence names it.
    std::vector<QByteArray> endpoints;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Presence messages are collected for up to 60 seconds until there are fleet distinct ids.
    while (int(endpoints.size()) < fleet && std::chrono::steady_clock::now() < until) {
        presence.waitPast(presence.received(), 1000);
        for (const QByteArray& bytes : presence.all()) {
            // Only payloads whose first byte is 0 and which are longer than three bytes are
            // parsed.
            if (bytes.size() <= 3 || bytes.at(0) != 0)
                continue;
            // Bytes 1 and 2 are a big-endian length, and the id follows from byte 3: 00 00 05 is
            // followed by a 5-byte id.
            const QByteArray id = bytes.mid(3, (uchar(bytes.at(1)) << 8) | uchar(bytes.at(2)));
            // all() returns every payload so far and presence repeats, so ids are deduplicated.
            if (std::find(endpoints.begin(), endpoints.end(), id) == endpoints.end())
                endpoints.push_back(id);
        }
    }
    Station station(s.dir.path(), s.broker->port(), "kiv/unicast/nms/fleet-station");
    if (int(endpoints.size()) < fleet || !station.ok) {
        std::fprintf(stderr, "%d endpoints on the broker\n", int(endpoints.size()));
        for (auto& process : daemons)
            if (process->state() != QProcess::Running)
                std::fprintf(stderr, "a kivd ended:\n%s\n", process->readAll().constData());
        state.SkipWithError("the fleet is not on the broker");
    } else {
        std::vector<double> us;
        quint32 id = 0;
        for (auto _ : state) {
            // Round robin: id is still 0 on the first pass, so the first request goes to
            // endpoints[0].
            const QByteArray& endpoint = endpoints[id % fleet];
            const long before = station.received();
            const auto t0 = std::chrono::steady_clock::now();
            station.publish(QStringLiteral("kiv/unicast/endpoints/") + QString::fromLatin1(endpoint),
                            mqtttest::request(2, "fleet-station", ++id, "zephlane-sessions/sessions"));
            // No pumping is needed here because the daemons are separate processes; a 5-second
            // silence ends the case.
            if (!station.waitPast(before, 5000)) {
                state.SkipWithError("an endpoint did not answer");
                break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        if (!us.empty()) {
            double sum = 0;
            for (const double u : us)
                sum += u;
            const benchnet::Percentiles p = benchnet::percentiles(us);
            state.counters["round trips/s"] = 1e6 * double(us.size()) / sum;
            state.counters["p50 us"] = p.p50;
            state.counters["p99 us"] = p.p99;
        }
    }
    // Each daemon gets 10 seconds after terminate before it is killed.
    for (auto& process : daemons) {
        process->terminate();
        if (!process->waitForFinished(10000))
            process->kill();
        process->waitForFinished(5000);
    }
}
BENCHMARK(BM_FleetReadRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    {
        // A factory that makes no backend, used to switch off two loggers.
        class Off : public LogBackendFactory {
        public:
            std::unique_ptr<LoggerBackend> createBackend(LogInfo::Type) override { return nullptr; }
        } off;
        LoggerRepository::configure("server.services.management", "off", off);
        LoggerRepository::configure("server.eastbound", "off", off);
    }
    // Must precede any Station or bare client.
    mosquitto_lib_init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Printed only when both notification benchmarks ran.
    if (rates.endpoint > 0 && rates.bare > 0)
        std::printf("MqttNotifications / bare libmosquitto: %.2fx (target 0.7x or better)\n", rates.endpoint / rates.bare);
    // The manager is destroyed while the Qt application and libmosquitto are still alive, before
    // the static Setup is destroyed after main returns.
    setup().manager.reset();
    benchmark::Shutdown();
    mosquitto_lib_cleanup();
    return 0;
}
