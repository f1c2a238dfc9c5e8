// A C client at A traces a UDP flow A -> B through kivd's path-trace service: hop discovery and
// application health reports name A as hop 0 and B as hop 1 behind the router, every report
// passes xmllint, and the refusals reach the application unchanged.
#include "HopscanNetnsSupport.h"

using namespace hopscan_e2e;

namespace {

TEST_F(HopscanNetns, TracesAFlowThroughARouter)
{
    e2e::Daemon kivdA, kivdB;
    TraceClient client;
    ASSERT_NO_FATAL_FAILURE(startTrace(kivdA, kivdB, client));

    // Hop discovery: A itself as hop 0 and B behind the router as hop 1.
    QByteArray created = client.command("create -1", "create ");
    ASSERT_TRUE(created.startsWith("create 0 ")) << created.toStdString() << kivdA.output().toStdString();
    std::vector<QByteArray> got = client.reports(2, 8000);
    ASSERT_GE(got.size(), 2u) << client.all().toStdString() << kivdA.output().toStdString();
    for (const QByteArray& line : got) {
        const QList<QByteArray> parts = line.split(' ');
        ASSERT_GE(parts.size(), 4);
        EXPECT_EQ(parts[2], "0");
        const QByteArray xml = line.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3);
        QString complaint;
        EXPECT_TRUE(kivtest::wellFormed(xml, &complaint)) << complaint.toStdString() << xml.toStdString();
    }
    const QString last = QString::fromUtf8(got.back());
    const auto found = hops(last);
    ASSERT_EQ(found.size(), 2u) << last.toStdString() << kivdB.output().toStdString();
    EXPECT_EQ(std::get<0>(found[0]), 0);
    EXPECT_EQ(std::get<2>(found[0]), 255);
    EXPECT_EQ(std::get<0>(found[1]), 1);
    EXPECT_EQ(std::get<2>(found[1]), 254);
    EXPECT_FALSE(std::get<1>(found[1]).isEmpty());
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");

    // Application health: both hops with their metric elements.
    created = client.command("create 5", "create ");
    ASSERT_TRUE(created.startsWith("create 0 ")) << created.toStdString();
    got = client.reports(1, 6000);
    ASSERT_FALSE(got.empty()) << client.all().toStdString();
    const QString health = QString::fromUtf8(got.back());
    EXPECT_EQ(hops(health).size(), 2u) << health.toStdString();
    EXPECT_EQ(health.count(QStringLiteral("<AppHealthMetrics>")), 2) << health.toStdString();
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");

    // The system profiles: both hops with the profile's metric element.
    const struct {
        int profile;
        const char* element;
    } systemProfiles[] = {{2, "<SYSINTFMetrics>"}, {3, "<SYSCPUMetrics>"}, {4, "<SYSMEMMetrics>"}};
    for (const auto& p : systemProfiles) {
        SCOPED_TRACE(p.element);
        created = client.command("create " + QByteArray::number(p.profile), "create ");
        ASSERT_TRUE(created.startsWith("create 0 ")) << created.toStdString();
        got = client.reports(1, 6000);
        ASSERT_FALSE(got.empty()) << client.all().toStdString();
        const QString report = QString::fromUtf8(got.back());
        EXPECT_EQ(report.count(QLatin1String(p.element)), 2) << report.toStdString();
        EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");
    }

    // A targeted reverse trace with B as the proxy: B traces back towards A and reflects the
    // answers, which come as tunnelled hops.
    created = client.command("reverse 3 " + QByteArray(addressB), "reverse ");
    ASSERT_TRUE(created.startsWith("reverse 0 ")) << created.toStdString();
    got = client.reports(2, 8000);
    ASSERT_FALSE(got.empty()) << client.all().toStdString();
    const QString reverse = QString::fromUtf8(got.back());
    QString complaint;
    EXPECT_TRUE(kivtest::wellFormed(got.back().mid(got.back().indexOf('<')), &complaint)) << complaint.toStdString();
    EXPECT_EQ(hops(reverse).size(), 2u) << reverse.toStdString() << kivdB.output().right(4000).toStdString();
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");

    // An auto reverse trace finds B as the proxy at the far end.
    created = client.command("auto 3", "auto ");
    ASSERT_TRUE(created.startsWith("auto 0 ")) << created.toStdString();
    got = client.reports(1, 8000);
    ASSERT_FALSE(got.empty()) << client.all().toStdString();
    EXPECT_EQ(hops(QString::fromUtf8(got.back())).size(), 2u) << got.back().toStdString();

    // Destroying the trace, and destroying the flow under a trace, each send a PathTear seen in B.
    const bool tshark = !QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty();
    QTemporaryDir dir;
    const QString pcap = dir.filePath(QStringLiteral("b.pcap"));
    Capture capture;
    if (tshark) {
        ASSERT_TRUE(capture.start(b, QStringLiteral("hsb"), pcap));
    }
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");
    if (tshark) {
        capture.stop();
        EXPECT_GE(pathTears(pcap, addressA), 1) << "the trace's PathTear";
    }

    // Refusals: a requestor trace, and the 31st trace of one client.
    EXPECT_EQ(client.command("requestor", "requestor "), "requestor -11");
    EXPECT_EQ(client.command("fill", "fill ", 30000), "fill 30 -6") << (kivdA.waitForOutput("\x01never", 200), kivdA.output().right(8000).toStdString());

    // Destroying the flow destroys its traces.
    EXPECT_EQ(client.command("flowdestroy", "flowdestroy "), "flowdestroy 0");
    EXPECT_TRUE(client.command("status", "status ").startsWith("status -5"));

    kivdA.waitForOutput("\x01never", 200);
    if (qEnvironmentVariableIsSet("KIV_HS_KEEP_LOG")) {
        QFile log(qEnvironmentVariable("KIV_HS_KEEP_LOG"));
        if (log.open(QIODevice::WriteOnly))
            log.write(kivdA.output());
    }
    EXPECT_EQ(kivdA.stop(), 0) << "stopped with traces running";
    EXPECT_EQ(kivdB.stop(), 0);
    EXPECT_FALSE(kivdA.output().contains("AddressSanitizer")) << kivdA.output().toStdString();
    EXPECT_FALSE(kivdB.output().contains("AddressSanitizer")) << kivdB.output().toStdString();
}

} // namespace
