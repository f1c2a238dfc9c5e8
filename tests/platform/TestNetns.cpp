/*
 * Gives each test object a network namespace of its own through the ip command of iproute2, which
 * runProgram starts as a child process. The constructor only picks a name. create adds the
 * namespace and marks it for deletion in the destructor, so ip and runInside only make sense after
 * create has succeeded. runInside starts this same test binary again under ip netns exec, so a
 * disabled test can run inside the namespace and its exit code and output come back to the caller.
 */
#include "TestNetns.h"

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <unistd.h>

int runProgram(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err)
{
    QProcess process;
    process.start(program, args);
    // The child gets ten seconds to start and two minutes to finish. On a time-out it is killed
    // and reaped before -1 is returned.
    if (!process.waitForStarted(10000))
        return -1;
    // Closing stdin lets a child that reads input see end of file instead of waiting for input.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    // A crashed child gives -1 rather than whatever exit code Qt reports for it.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TestNetns::TestNetns()
{
    static std::atomic<int> counter{0};
    // The pid keeps the names of parallel test processes apart, and the counter keeps several
    // namespaces within one process apart, e.g. kivt-4711-0 then kivt-4711-1.
    _name = QStringLiteral("kivt-%1-%2").arg(::getpid()).arg(counter++);
}

TestNetns::~TestNetns()
{
    if (_created)
        runProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), _name});
}

bool TestNetns::create(QString& reason)
{
    QByteArray err;
    int code = runProgram(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), _name}, nullptr, &err);
    if (code != 0) {
        reason = QStringLiteral("cannot make a network namespace (needs root or CAP_SYS_ADMIN and iproute2): ")
                 + QString::fromLocal8Bit(err).trimmed();
        return false;
    }
    _created = true;
    return true;
}

bool TestNetns::ip(const QStringList& args, QString* output)
{
    QByteArray out;
    QByteArray err;
    int code = runProgram(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), _name} + args, &out, &err);
    if (output)
        *output = QString::fromLocal8Bit(out + err);
    return code == 0;
}

int TestNetns::runInside(const QString& filter, QString& output, const QStringList& wrapper)
{
    QByteArray out;
    QByteArray err;
    QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), _name};
    args << wrapper << QCoreApplication::applicationFilePath() << (QStringLiteral("--gtest_filter=") + filter)
         << QStringLiteral("--gtest_also_run_disabled_tests");
    int code = runProgram(QStringLiteral("ip"), args, &out, &err);
    output = QString::fromLocal8Bit(out + err);
    return code;
}
