// Markings of a real kivd in a network namespace of the test's own, made by client programs of
// the C API: a client that ends with kiv_exit or is killed while its flows are marked leaves no
// nftables rule and no policy key behind, and the rules and keys that a killed kivd left are
// removed by the next start, which names how many in one line.
#include "KivdProcess.h"
#include "../platform/TestNetns.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <unistd.h>

namespace {

// Owner read/write and read for group and others, set on each copied sample whatever mode the
// source file had.
const QFile::Permissions mode0644 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Copies the named sample from the source tree's etc directory into dir and returns the new path,
// which start() then writes into kivd's configuration.
QString copySample(const QString& dir, const char* name)
{
    const QString path = dir + QLatin1Char('/') + QLatin1String(name);
    QFile::copy(QStringLiteral(KIV_SOURCE_DIR "/etc/") + QLatin1String(name), path);
    QFile::setPermissions(path, mode0644);
    return path;
}

// Polls every 50 ms until condition holds or ms has passed; the condition is tested before the
// first sleep, so one that already holds returns true at once. With the default 15000 ms that is
// about 300 polls before it gives up and returns false.
bool eventually(const std::function<bool()>& condition, int ms = 15000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// A kivd with the sample traffic rules inside the namespace, its state directory given.
class MarkingKivd {
public:
    // The wrapper runs kivd inside the namespace. KIV_STATE_DIR points at the shared state
    // directory, which policyKeys() reads and which a second daemon in the same test finds again.
    MarkingKivd(const TestNetns& ns, const QString& stateDir)
        : _ns(ns)
    {
        _kivd.setWrapper({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns.name()});
        _kivd.setEnv(QStringLiteral("KIV_STATE_DIR"), stateDir);
    }
    // Both samples are copied into the daemon's own directory, and their paths go into a
    // configuration that turns on the TrafficRules service; the result is whether the daemon came
    // up serving.
    bool start()
    {
        const QString rules = copySample(_kivd.dir(), "traffic-rules.txt");
        const QString metadata = copySample(_kivd.dir(), "traffic-metadata.json");
        return _kivd.startServing("[Services]\nTrafficRules = true\n[TrafficRules]\nrule_file = " + rules.toUtf8()
                                  + "\nmetadata_file = " + metadata.toUtf8() + "\n");
    }
    e2e::Daemon& process() { return _kivd; }

    // A client program that marks `count` flows from `firstPort` on.
    std::unique_ptr<QProcess> client(int count, int firstPort)
    {
        // The caller owns the process; it must be reaped or killed before the unique_ptr goes.
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the client at this kivd's IPC port, which is known only after start().
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(_kivd.port()));
        p->setProcessEnvironment(env);
        // Merged channels let waitForLine find the client's lines whether it prints them on stdout
        // or stderr.
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), _ns.name(),
                                        QStringLiteral(MARKING_CLIENT), QString::number(count),
                                        QString::number(firstPort)});
        return p;
    }

private:
    // A reference only, so a MarkingKivd must not outlive the TestNetns it was given.
    const TestNetns& _ns;
    e2e::Daemon _kivd;
};

// Output accumulates in the caller's buffer across calls, so a later wait on the same buffer still
// sees earlier lines. The wait stops early once the process has exited, and the result is true
// only if text was seen. For example, after "marked 4" is found, waiting for "exited" keeps
// reading into the same buffer.
bool waitForLine(QProcess& p, const QByteArray& text, QByteArray& output)
{
    return eventually([&] {
        p.waitForReadyRead(50);
        output += p.readAll();
        return output.contains(text) || p.state() == QProcess::NotRunning;
    }) && output.contains(text);
}

class MarkingTeardown : public ::testing::Test {
protected:
    // Missing root, a missing nft binary or a namespace that cannot be made skips the test rather
    // than failing it.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace and nftables";
        if (QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                .isEmpty())
            GTEST_SKIP() << "nftables is not installed (scripts/install-deps.sh installs it)";
        QString reason;
        if (!_ns.create(reason))
            GTEST_SKIP() << reason.toStdString();
        QString out;
        // A new namespace starts with loopback down; the client reaches kivd over it.
        ASSERT_TRUE(_ns.ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, &out))
            << out.toStdString();
    }

    // The comments of the rules in chain qos of table inet kiv in the namespace.
    QStringList qosRules()
    {
        QByteArray json;
        // Runs nft inside the namespace with JSON output; invalid or empty output parses to an
        // empty document and so to an empty list.
        runProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), _ns.name(), QStringLiteral("nft"),
                                          QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("ruleset")},
                   &json);
        QStringList comments;
        // Items that are tables, chains or other objects have no "rule" key, give an empty object
        // and fail the table test; a matching rule without a comment adds an empty string.
        for (const QJsonValue& item : QJsonDocument::fromJson(json).object().value(QStringLiteral("nftables")).toArray()) {
            const QJsonObject rule = item.toObject().value(QStringLiteral("rule")).toObject();
            if (rule.value(QStringLiteral("table")).toString() == QLatin1String("kiv")
                && rule.value(QStringLiteral("chain")).toString() == QLatin1String("qos"))
                comments.append(rule.value(QStringLiteral("comment")).toString());
        }
        return comments;
    }
    int policyKeys() const
    {
        // Counts directories named kiv_policy* under the state directory's registry tree; a tree
        // that does not exist yet counts 0.
        return QDir(_state.path() + QStringLiteral("/registry/local_machine/software/policies/microsoft/windows/qos"))
            .entryList({QStringLiteral("kiv_policy*")}, QDir::Dirs)
            .size();
    }
    bool marked(int count)
    {
        // Both counts must match in the same poll, so a rule removed while its key remains still
        // reads as not done.
        return eventually([&] { return qosRules().size() == count && policyKeys() == count; });
    }

    TestNetns _ns;
    // Removed with the fixture, so each test starts with an empty state directory.
    QTemporaryDir _state;
};

TEST_F(MarkingTeardown, AClientThatEndsOrIsKilledLeavesNoMarking)
{
    MarkingKivd kivd(_ns, _state.path());
    ASSERT_TRUE(kivd.start()) << kivd.process().output().toStdString();
    const struct {
        const char* end;
        int firstPort;
    } cases[] = {{"kiv_exit", 41000}, {"SIGKILL", 42000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        auto client = kivd.client(4, c.firstPort);
        QByteArray output;
        // The client prints "marked 4" once its four flows are marked; the rules and keys are then
        // checked independently of what it says.
        ASSERT_TRUE(waitForLine(*client, "marked 4", output)) << output.toStdString();
        ASSERT_TRUE(marked(4)) << qosRules().join(QLatin1Char(' ')).toStdString() << " keys " << policyKeys();
        if (QByteArray(c.end) == "kiv_exit") {
            // Asks the client over stdin to call kiv_exit; "exited" confirms it returned before
            // the markings are checked.
            client->write("exit\n");
            ASSERT_TRUE(waitForLine(*client, "exited", output)) << output.toStdString();
        } else {
            ::kill(pid_t(client->processId()), SIGKILL);
        }
        // Either ending must remove all four rules and keys within the poll time.
        EXPECT_TRUE(marked(0)) << qosRules().join(QLatin1Char(' ')).toStdString() << " keys " << policyKeys();
        // Closing stdin and waiting reaps the client before the next case starts.
        client->closeWriteChannel();
        client->waitForFinished(5000);
    }
    EXPECT_EQ(kivd.process().stop(), 0);
    // Both kinds of teardown must run without the daemon logging "flow not found".
    EXPECT_FALSE(kivd.process().output().contains("flow not found")) << kivd.process().output().toStdString();
}

TEST_F(MarkingTeardown, WhatACrashLeftGoesAtTheNextStart)
{
    {
        // The inner scope destroys the crashed daemon's wrapper and its client before the next
        // daemon starts on the same state directory.
        MarkingKivd crashed(_ns, _state.path());
        ASSERT_TRUE(crashed.start()) << crashed.process().output().toStdString();
        auto client = crashed.client(3, 43000);
        QByteArray output;
        ASSERT_TRUE(waitForLine(*client, "marked 3", output)) << output.toStdString();
        ASSERT_TRUE(marked(3));
        // A hard kill gives the daemon no chance to clean up, so its nftables rules and
        // state-directory keys stay behind.
        crashed.process().killHard();
        client->closeWriteChannel();
        client->waitForFinished(5000);
    }
    ASSERT_EQ(qosRules().size(), 3) << "a crash leaves its rules";
    ASSERT_EQ(policyKeys(), 3) << "and its keys";

    MarkingKivd next(_ns, _state.path());
    ASSERT_TRUE(next.start()) << next.process().output().toStdString();
    // The next start removes the leftovers and reports both counts in one line.
    EXPECT_TRUE(next.process().output().contains("Qos clean-up removed 3 nftables rules and 3 policy keys"))
        << next.process().output().toStdString();
    EXPECT_TRUE(qosRules().isEmpty());
    EXPECT_EQ(policyKeys(), 0);
    EXPECT_EQ(next.process().stop(), 0);
}

} // namespace
