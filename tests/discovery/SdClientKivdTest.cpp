// A C application on kivclient4 against a real kivd: with the DNS-SD backend off, and with it
// browsing a dnsmasq of the test's own.
#include "Dnsmasq.h"
#include "KivdProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

TEST(ServiceDiscoveryAgainstKivd, CClientSeesNoBackendAndTheTemplateTypes)
{
    e2e::Daemon kivd;
    // kivd runs with the DNS-SD backend switched off, so the client's query finds no backend.
    ASSERT_TRUE(kivd.startServing("[DNS_SD]\nenabled=false\n")) << kivd.output().toStdString();
    QTemporaryDir templates;
    // The template directory gets owner-only permissions; the daemon still logs the directory's
    // mode, which is checked below.
    QFile::setPermissions(templates.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(kivd.port()));
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral(SD_CLIENT_PROGRAM), {QStringLiteral("templates"), templates.path()});
    ASSERT_TRUE(client.waitForFinished(60000));
    // Output is read only after the process has finished, with both channels merged.
    const QByteArray said = client.readAll();
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << said.toStdString();

    // The daemon logs this refusal when the client's query names no backend type and no id while
    // none is available.
    EXPECT_TRUE(kivd.waitForOutput("Invalid Backend Type/Id combination: type=NOT_SPEC, id=0", 5000));
    EXPECT_TRUE(kivd.waitForOutput("Configuration directory " + QFile::encodeName(templates.path()) + " has mode", 5000))
        << kivd.output().toStdString();
    EXPECT_EQ(kivd.stop(), 0);
}

namespace {

// The C client's output for its arguments, with the daemon's port.
QByteArray runClient(const e2e::Daemon& kivd, const QStringList& args, int* exitCode)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(kivd.port()));
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::SeparateChannels);
    client.start(QStringLiteral(SD_CLIENT_PROGRAM), args);
    client.waitForFinished(60000);
    *exitCode = client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    return client.readAllStandardOutput();
}

} // namespace

TEST(ServiceDiscoveryAgainstKivd, CClientBrowsesThroughTheDnsSdBackend)
{
    if (!sdtest::Dnsmasq::installed())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps.sh installs it)";
    sdtest::Dnsmasq dns;
    ASSERT_TRUE(dns.start(sdtest::browseRecords())) << dns.output().toStdString();
    e2e::Daemon kivd;
    // The variable is set before startServing, so the daemon starts with the dnsmasq address.
    kivd.setEnv(QStringLiteral("KIV_DNS_SERVERS"), QString::fromLatin1(dns.servers()));
    ASSERT_TRUE(kivd.startServing("[DNS_SD]\nenabled=true\ntimeout=5000\n")) << kivd.output().toStdString();
    QTemporaryDir templates;
    QFile::setPermissions(templates.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile tpl(templates.filePath(QStringLiteral("_tpl._tcp.sdt")));
    ASSERT_TRUE(tpl.open(QIODevice::WriteOnly));
    tpl.write("[dns-sd]\nquery=_tpl._tcp\n");
    tpl.close();
    // The template file is restricted to owner read and write after it is written.
    tpl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    int exitCode = -1;
    QTemporaryDir out;
    const QString reportPath = out.filePath(QStringLiteral("report"));
    // The browse arguments are the service type, the domain, the template directory and the path
    // where the client writes its report lines.
    const QByteArray log = runClient(kivd,
                                     {QStringLiteral("browse"), QStringLiteral("_kivtest._tcp"),
                                      QStringLiteral("example.test"), templates.path(), reportPath},
                                     &exitCode);
    EXPECT_EQ(exitCode, 0) << log.toStdString();
    QFile report(reportPath);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QByteArray said = report.readAll();
    QList<QByteArray> lines = said.split('\n');
    // Removes the empty pieces, including the one after the trailing newline.
    lines.removeAll(QByteArray());
    QList<QByteArray> results;
    int finals = 0;
    QByteArray types;
    for (const QByteArray& line : lines) {
        if (line.startsWith("result "))
            results.append(line);
        else if (line.startsWith("final "))
            ++finals;
        else if (line.startsWith("types"))
            types = line;
    }
    // Results arrive in no fixed order; after sorting, "result three..." comes before "result
    // two...".
    std::sort(results.begin(), results.end());
    ASSERT_EQ(results.size(), 2) << said.toStdString();
    EXPECT_EQ(results[0].toStdString(), "result three._kivtest._tcp.example.test localhost 7001 1 x=1;");
    // The TXT pairs are joined as key=value followed by ';', so the empty TXT string appears as
    // "=;".
    EXPECT_EQ(results[1].toStdString(), "result two._kivtest._tcp.example.test localhost 5060 1 k=v;k2=;=;a=b=c;");
    EXPECT_EQ(finals, 1);
    EXPECT_TRUE(types.startsWith("types _tpl._tcp ")) << types.toStdString();
    // _kivtest._tcp is discovered once and listed once.
    EXPECT_EQ(types.count(" _kivtest._tcp"), 1) << types.toStdString();
    EXPECT_TRUE(kivd.waitForOutput("Error executing DNS-SD query: ErrorFailed", 5000));
    // Exactly one failed lookup is logged by the daemon for the browse.
    EXPECT_EQ(kivd.output().count("Error executing DNS-SD query: ErrorFailed"), 1);
    EXPECT_EQ(kivd.stop(), 0);
}
