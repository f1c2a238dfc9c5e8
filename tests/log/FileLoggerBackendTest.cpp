/*
 * Tests FileLoggerBackend by calling init with the arguments {path, maxSize, maxFiles}, writing
 * numbered lines and reading back which numbers each file holds. Every line from write is exactly
 * 40 bytes, so each byte limit in the tests maps to a known number of lines. The first tests drive
 * one backend directly. The last two go through configure with a "file;path;size;count" target and
 * capture standard output or standard error, where failures of the file itself are reported.
 */
#include "log/FileLoggerBackend.h"
#include "LogTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

using kiv::FileLoggerBackend;
using kiv::LoggerBase;
using kiv::LoggerRepository;

namespace {

class FileLoggerBackendTest : public LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        ASSERT_TRUE(_dir.isValid());
        // Registers the temporary directory as the allowed log directory before any backend opens
        // a file in it.
        LoggerRepository::setAllowedDirs(_dir.path());
        _file = _dir.filePath(QStringLiteral("x.log"));
    }
    QString path(const char* suffix) const { return _file + QLatin1String(suffix); }
    // Lines of exactly 40 bytes: "[" stamp " t] msg 00000000n" and LF.
    static void write(FileLoggerBackend& backend, int number)
    {
        // Zero-padding to 9 digits fixes the line length: "[ t] msg 000000001\n" is 19 bytes, and
        // the stamp adds 21 more, making 40.
        backend.log(QStringLiteral("t"), QStringLiteral("msg %1").arg(number, 9, 10, QLatin1Char('0')),
                    LoggerBase::info);
    }
    // The message numbers in a file, in order.
    static QList<int> numbers(const QString& file)
    {
        QList<int> result;
        // The last 9 characters of each line are the padded number, so toInt recovers it.
        for (const QString& line : splitLines(readFile(file)))
            result.append(line.right(9).toInt());
        return result;
    }

    QTemporaryDir _dir;
    QString _file;
};

} // namespace

TEST_F(FileLoggerBackendTest, LineFormatHasNoSeverityOrThread)
{
    FileLoggerBackend backend;
    QString error = QStringLiteral("stale");
    // The error string starts non-empty to show that a successful init clears it.
    ASSERT_TRUE(backend.init({_file}, error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(backend.getName(), QStringLiteral("file:") + _file);
    backend.log(QStringLiteral("server.ipc"), QStringLiteral("grüße"), LoggerBase::warn);
    backend.log(QStringLiteral("error"), QStringLiteral("bad"), LoggerBase::error);
    QFile f(_file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const QStringList lines = splitLines(QString::fromUtf8(bytes));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(linePattern(QStringLiteral("server.ipc] grüße")).match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(linePattern(QStringLiteral("error] bad")).match(lines[1]).hasMatch());
    EXPECT_FALSE(bytes.contains('\r'));
    // Each line is 21 stamp bytes longer than "[logger] message\n". size() counts UTF-8 bytes, so
    // ü and ß are two bytes each.
    EXPECT_EQ(bytes.size(), 2 * 21 + QByteArray("[ server.ipc] grüße\n[ error] bad\n").size());
}

TEST_F(FileLoggerBackendTest, RotatesIntoNumberedFiles)
{
    FileLoggerBackend backend;
    QString error;
    // 100-byte limit and 3 files in total: the current one plus .1 and .2.
    ASSERT_TRUE(backend.init({_file, QStringLiteral("100"), QStringLiteral("3")}, error));
    write(backend, 1);
    write(backend, 2);
    EXPECT_EQ(QFileInfo(_file).size(), 80);
    EXPECT_FALSE(QFileInfo::exists(path(".1")));
    write(backend, 3); // 120 bytes would exceed 100
    EXPECT_EQ(numbers(path(".1")), (QList<int>{1, 2}));
    EXPECT_EQ(numbers(_file), (QList<int>{3}));
    for (int i = 4; i <= 9; ++i)
        write(backend, i);
    EXPECT_EQ(numbers(path(".2")), (QList<int>{5, 6}));
    EXPECT_EQ(numbers(path(".1")), (QList<int>{7, 8}));
    EXPECT_EQ(numbers(_file), (QList<int>{9}));
    EXPECT_EQ(QDir(_dir.path()).entryList(QDir::Files).size(), 3);
    EXPECT_FALSE(QFileInfo::exists(path(".3")));
}

TEST_F(FileLoggerBackendTest, SingleFileKeepsOneBackup)
{
    for (const char* count : {"1", "0", "-4", static_cast<const char*>(nullptr)}) {
        // Each case gets a fresh subdirectory, so files from an earlier case do not enter the file
        // count.
        QTemporaryDir dir(_dir.filePath(QStringLiteral("single")));
        const QString file = dir.filePath(QStringLiteral("x.log"));
        QStringList args{file, QStringLiteral("100")};
        if (count)
            args << QString::fromLatin1(count);
        FileLoggerBackend backend;
        QString error;
        ASSERT_TRUE(backend.init(args, error)) << error.toStdString();
        for (int i = 1; i <= 7; ++i)
            write(backend, i);
        // Bounded: the current file never exceeds the limit and one backup is replaced.
        EXPECT_EQ(numbers(file + QStringLiteral(".1")), (QList<int>{5, 6})) << (count ? count : "default");
        EXPECT_EQ(numbers(file), (QList<int>{7}));
        EXPECT_LE(QFileInfo(file).size(), 100);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    }
}

TEST_F(FileLoggerBackendTest, ContinuesAnExistingFileAndDropsOversizedLines)
{
    {
        QFile old(_file);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // 70 bytes plus LF: 71 bytes of old content that the backend must append to.
        old.write(QByteArray(70, 'o') + '\n');
    }
    FileLoggerBackend backend;
    QString error;
    ASSERT_TRUE(backend.init({_file, QStringLiteral("100"), QStringLiteral("2")}, error));
    write(backend, 1); // 71 + 40 > 100: the old content moves to the backup
    EXPECT_EQ(QFileInfo(path(".1")).size(), 71);
    EXPECT_EQ(numbers(_file), (QList<int>{1}));
    backend.log(QStringLiteral("t"), QString(80, QLatin1Char('L')), LoggerBase::info); // 106 bytes
    write(backend, 2);
    EXPECT_EQ(numbers(_file), (QList<int>{1, 2}));
    EXPECT_FALSE(readFile(_file).contains(QLatin1Char('L')));
}

TEST_F(FileLoggerBackendTest, RefusesBadArguments)
{
    struct Case {
        QStringList args;
        QString error;
    };
    // Each error names the file and the raw argument that failed to parse. The last case shows
    // that arguments beyond the third are ignored and that success leaves error empty.
    const Case cases[] = {
        {{}, QStringLiteral("Cannot instantiate a file logger backend without filename")},
        {{_file, QStringLiteral("abc")}, QStringLiteral("Cannot parse the maxSize for file logger ") + _file + QStringLiteral(": abc")},
        {{_file, QStringLiteral("10"), QStringLiteral("2x")},
         QStringLiteral("Cannot parse the maxFiles for file logger ") + _file + QStringLiteral(": 2x")},
        {{_file, QStringLiteral("10"), QStringLiteral("2"), QStringLiteral("ignored")}, QString()},
    };
    for (const Case& c : cases) {
        FileLoggerBackend backend;
        QString error;
        // init returns true exactly when no error message is expected.
        EXPECT_EQ(backend.init(c.args, error), c.error.isEmpty()) << c.args.join(QLatin1Char(';')).toStdString();
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(FileLoggerBackendTest, RenameFailureIsReported)
{
    // A non-empty directory in the backup's place cannot be replaced by the current file.
    ASSERT_TRUE(QDir().mkpath(path(".1/inside")));
    FdCapture out(stdout);
    // configure returns 0 on success, and the target creates a FileLoggerBackend with 100 bytes
    // and 2 files.
    ASSERT_EQ(configure("t", QStringLiteral("file;%1;100;2").arg(_file)), 0);
    kiv::Logger& logger = LoggerRepository::getLogger("t");
    // The third 40-byte line needs a rotation, and the rename onto .1 fails.
    for (int i = 1; i <= 3; ++i)
        logger.log(QStringLiteral("msg %1").arg(i, 9, 10, QLatin1Char('0')), LoggerBase::info);
    const QString text = out.text();
    out.restore();
    // The report goes through the "error" logger, which here writes to the captured standard
    // output.
    EXPECT_TRUE(text.contains(QStringLiteral(" error] Cannot rename ") + _file + QLatin1Char('\n'))) << text.toStdString();
    // Nothing is lost: the file is reopened and goes on.
    EXPECT_EQ(numbers(_file), (QList<int>{1, 2, 3}));
}

TEST_F(FileLoggerBackendTest, ErrorLoggerOnTheFailingFileNeitherDeadlocksNorLoops)
{
    const QString sub = _dir.filePath(QStringLiteral("sub"));
    ASSERT_TRUE(QDir().mkpath(sub));
    const QString file = sub + QStringLiteral("/x.log");
    // Room for the error report, two ordinary lines of 90 bytes, not three.
    const QString target = QStringLiteral("file;%1;200;2").arg(file);
    FdCapture out(stdout);
    FdCapture err(stderr);
    // The "error" logger writes to the same file as "t", so reporting a failure of that file
    // writes into it again.
    ASSERT_EQ(configure("error", target), 0);
    ASSERT_EQ(configure("t", target), 0);
    kiv::Logger& logger = LoggerRepository::getLogger("t");
    // 63 characters make a 90-byte line: 4 + 1 + 63 + 1 = 69 bytes plus the 21-byte stamp.
    const QString text(63, QLatin1Char('x'));
    logger.log(text, LoggerBase::info);
    ASSERT_TRUE(QDir(sub).removeRecursively());
    for (int i = 2; i <= 4; ++i) // the third line needs a rotation, which cannot reopen the file
        logger.log(text, LoggerBase::info);
    const QString errText = err.text();
    out.restore();
    err.restore();
    const QString line = QStringLiteral("Error: Cannot open '") + file + QStringLiteral("' for writing: ");
    // One report per failed attempt of line 3 and line 4, on standard error as the last resort.
    EXPECT_EQ(errText.count(line), 2) << errText.toStdString();
    // Exactly two lines in all: the report of the failure is not itself reported again.
    EXPECT_EQ(splitLines(errText).size(), 2);
}
