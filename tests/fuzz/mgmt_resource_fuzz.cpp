// The resources of the flows, monitors, thresholds and path-trace modules, and the rows of
// path-trace reports. The first byte chooses:
//   even: the rest is a common-name text, read through the registry's get of the four helpers
//         over a daemon with flows, a view flow, a host monitor, a threshold and a trace with
//         reports; a success answers an object that reads back whole;
//   odd:  the rest is a report: a profile kind, then rows of cells (a type byte and its value)
//         for the request, one hop and its metrics, converted; what the writer takes reads back
//         equal, and what it refuses writes nothing.
#include "FuzzSupport.h"
#include "HopscanTestSupport.h"

#include "metadata/FlowManagementHelper.h"
#include "monitoring/Monitor.h"
#include "monitoring/MonitoringService.h"
#include "monitoring/PerfMonManagementHelper.h"
#include "monitoring/ThresholdManagementHelper.h"
#include "monitoring/ThresholdService.h"
#include "pathtrace/HopscanManagement.h"
#include "pathtrace/HopscanYang.h"

#include "core/ManagementRegistry.h"

#include "yang/YangStream.h"

#include <QCoreApplication>

#include <memory>

namespace {

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "mgmt_resource_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The daemon's objects the names may reach, made once.
struct Daemon : hstest::HopscanFixtureBase {
    Daemon()
        : HopscanFixtureBase(true)
        , monitoring(*_clientManager, *_protocolManager)
        , thresholds(*_clientManager, *_protocolManager)
        , flows(registry)
        , monitors(registry, _clientManager->getClientDispatcher())
        , thresholdHelper(registry, _clientManager->getClientDispatcher())
        , traces(registry, _clientManager->getClientDispatcher())
    {
        trace = start(KIV_HS_PROFILE_HOP_DISCOVERY, 3);
        kivfuzz::check(trace != nullptr, "no trace");
        for (int i = 0; i < 4; ++i) {
            runRequest(trace);
            endRound(trace);
        }
        const uint64_t media = session(*_b);
        flow(*_b, media, "10.0.0.2", "10.0.0.1", KIV_IP_PROTOCOL_TCP, 7000);
        uint64_t host = 0;
        kiv_vm_creation_tuple_t tuple{0, kiv::Monitor::hostFlag, 1};
        kivfuzz::check(monitoring.createMonitor(*_b, tuple, host) == 0, "no monitor");
        kiv_thresh_creation_tuple_t threshold{};
        threshold.vmHandle = host;
        threshold.threshAttr.threshold_variable = const_cast<char*>("host/octets_in");
        threshold.threshAttr.threshold_type = KIV_THRESHOLD_TYPE_RANGE;
        threshold.threshAttr.first_value = 1;
        threshold.threshAttr.second_value = 2;
        uint64_t handle = 0;
        kivfuzz::check(thresholds.createThreshold(*_b, threshold, handle) == 0, "no threshold");
    }

    // The clients' objects go while the services that made them still stand.
    ~Daemon()
    {
        _a.reset();
        _b.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    kiv::MonitoringService monitoring;
    kiv::ThresholdService thresholds;
    kiv::ManagementRegistry registry;
    kiv::FlowManagementHelper flows;
    kiv::PerfMonManagementHelper monitors;
    kiv::ThresholdManagementHelper thresholdHelper;
    kiv::HopscanManagement traces;
    kiv::HSSession* trace = nullptr;
};

template <class T>
void roundTrip(const T& object)
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        try {
            kiv::writeYangToStream(object, out);
        } catch (const kiv::YangReaderError&) {
            kivfuzz::check(bytes.isEmpty(), "a refused object wrote bytes");
            return;
        }
    }
    QDataStream in(bytes);
    T back;
    kivfuzz::check(kiv::readYangFromStream(in, back) && in.atEnd(), "a written object does not read back", bytes.toHex());
    kivfuzz::check(back == object, "a written object reads back different", bytes.toHex());
}

void runName(const QByteArray& text)
{
    static Daemon daemon;
    kiv::CommonName name;
    if (!name.parse(QString::fromUtf8(text)))
        return;
    QByteArray answer;
    QDataStream out(&answer, QIODevice::WriteOnly);
    const int result = daemon.registry.get(*daemon._a, name, out);
    kivfuzz::check(result <= 0, "a positive management result");
    kivfuzz::check(result == 0 || answer.isEmpty(), "a refused get wrote an answer");
}

// One cell: a type byte and its value.
QVariant cell(kivfuzz::Input& in)
{
    switch (in.u8() % 7) {
    case 0:
        return QVariant(int(qint8(in.u8())));
    case 1:
        return QVariant(uint(in.u32()));
    case 2:
        return QVariant(qulonglong((quint64(in.u32()) << 32) | in.u32()));
    case 3: {
        QByteArray text;
        for (int n = in.u8() % 40; n > 0; --n)
            text.append(char(in.u8()));
        return QVariant(QString::fromUtf8(text));
    }
    case 4:
        return QVariant(in.u8() % 2 == 1);
    case 5:
        return QVariant(double(in.u32()) / 7.0);
    default:
        return QVariant(QStringLiteral("*08:15:30.123 UTC Mon Mar 04 2013"));
    }
}

QVariantList row(kivfuzz::Input& in)
{
    QVariantList cells;
    for (int n = in.u8() % 32; n > 0 && !in.atEnd(); --n)
        cells.append(cell(in));
    return cells;
}

void runRows(kivfuzz::Input& in)
{
    const int kind = in.u8() % 8;
    const QVariantList request = row(in);
    const QVariantList hopRow = row(in);
    const QVariantList metrics = row(in);
    hsbase::HsRequestReportSingleGrouping::HSReportPerRequest perRequest;
    kiv::requestReportToYang(request, perRequest.getHsRequestReportGrouping());
    hsbase::HsHopReportListGrouping::HopscanHop hop;
    kiv::hopReportToYang(hopRow, hop.getHsHopReportGrouping());
    hsbase::HsHopReportGrouping::ProfileType choice;
    if (kiv::hopMetricsToYang(kind, metrics, choice))
        hop.getHsHopReportGrouping().setProfileType(choice);
    perRequest.getHsRequestReportGrouping().getHsHopReportListGrouping().setHopscanHops({hop});
    hsep::EpHsSessionReportListGrouping::HsReport report;
    report.getHsRequestReportSingleGrouping().setHSReportPerRequest(perRequest);
    roundTrip(report);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    application();
    kivfuzz::Input in(data, size);
    const uint8_t selector = in.u8();
    if (selector % 2 == 0)
        runName(in.rest());
    else
        runRows(in);
    return 0;
}
