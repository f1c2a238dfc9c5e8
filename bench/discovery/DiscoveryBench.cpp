// A query execution through the service-discovery service in process: the service rereads 20
// template files, hands the query to a stand-in backend, which posts 10 results and its
// completion; the client gets 11 events. Beside it, in the same run, the bare INI reads of the
// same 20 files, which every execution pays. Compare the two means (target: within 1.5x).
#include "BenchDaemon.h"
#include "discovery/BroadcastLater.h"
#include "discovery/ServiceDiscoveryService.h"

#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"

#include "config/DynConf.h"
#include "config/IniFile.h"
#include "runtime/MainEventLoop.h"
#include "kiv/FunctionIds.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace kiv;

namespace {

constexpr int TemplateFiles = 20;
constexpr int ResultsPerQuery = 10;

// Answers every query with its results and completion, posted like a real backend's.
class BenchBackend : public ProtocolInstance {
public:
    // Registers under the name DNS_SD with both of the manager's dispatchers. It answers the info
    // and execute functions through its own holder.
    explicit BenchBackend(ProtocolManager& manager)
        : ProtocolInstance(QStringLiteral("DNS_SD"), manager.getServiceDispatcher(), manager.getProtocolDispatcher())
    {
        _functions.add(fid::protocol::SdBackendInfo, this, &BenchBackend::getInfo);
        _functions.add(fid::protocol::SdBackendExecute, this, &BenchBackend::executeQuery);
    }
    bool isRunning() override { return true; }
    int start() override { return 0; }
    int stop() override { return 0; }
    // Reports a DNS-SD backend type.
    int getInfo(ClientSessionInfo&, kiv_psb_sd_info& info)
    {
        info.type = KIV_SD_BACKEND_TYPE_DNS_SD;
        return 0;
    }
    // Posts ten copies of one named-instance result (port 5060) and then one completion, all
    // addressed to the calling client's id. They are delivered later, which is why the benchmark
    // loop pumps events.
    int executeQuery(ClientSessionInfo& client, const kiv_pdisp_sd_query& query)
    {
        static unsigned char name[] = "instance";
        static unsigned char host[] = "host.local";
        kiv_sd_netres_named_instance_t named{name, host, 5060, nullptr};
        kiv_psb_sd_query_result_t found{};
        found.event_type = KIV_EVENT_SD_QUERY_NEW_RESULT;
        found.result.net_res.type = KIV_SD_NETID_TYPE_NAMED_INSTANCE;
        found.result.net_res.u.named_instance = &named;
        char backend[] = "DNS_SD";
        kiv_sdisp_sd_query_result_t result{query.handle, &found, backend};
        for (int i = 0; i < ResultsPerQuery; ++i)
            BroadcastLater<kiv_sdisp_sd_query_result_t>::post(_serviceDispatcher, fid::service::SdQueryResult, result,
                                                              client.getId());
        kiv_sdisp_sd_query_complete_t complete{query.handle, backend};
        BroadcastLater<kiv_sdisp_sd_query_complete_t>::post(_serviceDispatcher, fid::service::SdQueryCompleted,
                                                            complete, client.getId());
        return 0;
    }
};

// Counts every event delivered to it. The wait loop ends on the first event whose error field is
// nonzero.
struct Counter : EventListener<kiv_sd_event> {
    int onEvent(uint32_t, const kiv_sd_event& event) override
    {
        ++events;
        done = event.error != 0;
        return 0;
    }
    int events = 0;
    bool done = false;
};

// The template directory with its 20 files, shared by both benchmarks.
struct Templates {
    Templates()
    {
        // The directory gets owner-only rwx and each file owner-only rw after writing, since the
        // reread performs permission checks.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        for (int i = 0; i < TemplateFiles; ++i) {
            // The files are named _service0._tcp.sdt to _service19._tcp.sdt. The query below asks
            // for _service7._tcp, which matches file 7's dns-sd section.
            const QString path = dir.filePath(QStringLiteral("_service%1._tcp.sdt").arg(i));
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(QStringLiteral("; service %1\n[dns-sd]\nquery=_service%1._tcp\n[dhcp-v4]\nquery=option %1\n")
                           .arg(i)
                           .toUtf8());
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            files.append(path);
        }
    }
    QTemporaryDir dir;
    QStringList files;
};

// A function-local static, built on first use and shared by all three benchmarks. Its directory is
// removed at program exit.
Templates& templates()
{
    static Templates t;
    return t;
}

void BM_SdExecuteTwentyTemplatesTenResults(benchmark::State& state)
{
    // Paired with the false call at the end, so the processEvents loop below runs on this thread.
    MainEventLoop::switchToUsingMainThread(true);
    QTemporaryDir confDir;
    // DNS_SD is enabled in the configuration. DynConf::shutdown comes after the inner scope, so
    // the service, backend and managers are destroyed first.
    const QString ini = bench::writeBenchConfig(confDir, "[DNS_SD]\nenabled=true\n");
    DynConf::init(ini, LoggerRepository::getLogger("bench"));
    {
        ServerFactoryImpl factory;
        ClientManager clients(factory);
        ProtocolManager protocols(factory);
        ServiceDiscoveryService service(clients, protocols);
        service.templates().setDirectory(templates().dir.path());
        BenchBackend backend(protocols);
        ClientSessionInfo session(true);
        Counter counter;
        // Only events for this session id reach the counter.
        clients.getSubscriptionRegistry().subscribe<kiv_sd_event>(KIV_EVENT_SD_QUERY_NEW_RESULT, &counter,
                                                                  session.getId());
        static unsigned char serviceType[] = "_service7._tcp";
        static unsigned char domain[] = "local";
        kiv_sd_query_impl_t query{};
        query.service_type = serviceType;
        query.domain_search = domain;
        uint32_t handle = 0;
        for (auto _ : state) {
            // Handles count up from 1, so after N iterations `handle` is N, the divisor at the
            // end.
            query.handle = ++handle;
            counter.done = false;
            // A refused execute skips the case and leaves the loop at once.
            if (clients.getClientDispatcher().call(session, fid::ServiceDiscoveryExecute, query) != 0) {
                state.SkipWithError("execute refused");
                break;
            }
            // Delivers the backend's posted results and completion until the counter sees the
            // completing event.
            while (!counter.done)
                QCoreApplication::processEvents();
        }
        // With the header's 11 events per query, 1100 events over 100 handles gives 11. The
        // divisor is forced to 1 when no iteration ran.
        state.counters["events_per_query"] = double(counter.events) / double(handle ? handle : 1);
        // Removed before `counter` leaves scope, so the registry keeps no pointer to it.
        clients.getSubscriptionRegistry().removeListener(&counter);
    }
    DynConf::shutdown();
    MainEventLoop::switchToUsingMainThread(false);
}
BENCHMARK(BM_SdExecuteTwentyTemplatesTenResults)->Unit(benchmark::kMicrosecond);

// Where the difference goes: the reread alone (listing, permission checks and the 20 reads).
void BM_TemplatesReloadTwenty(benchmark::State& state)
{
    ServiceTemplates reread;
    reread.setDirectory(templates().dir.path());
    // Each reload repeats the listing, the permission checks and the 20 reads.
    for (auto _ : state)
        reread.reload();
}
BENCHMARK(BM_TemplatesReloadTwenty)->Unit(benchmark::kMicrosecond);

// The anchor: only the INI reads of the same 20 files.
void BM_BareReadIniTwentyTemplates(benchmark::State& state)
{
    const QStringList& files = templates().files;
    for (auto _ : state)
        for (const QString& file : files)
            benchmark::DoNotOptimize(readIni(file));
}
BENCHMARK(BM_BareReadIniTwentyTemplates)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
