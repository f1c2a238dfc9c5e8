/*
 * Checks the line format of the stdout backend for each severity: "[" time stamp, a space, a
 * severity letter, the thread number, the logger name, "] " and the text. The fixture resets the
 * repository and its defaults around each test, like LoggingTest.
 */
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerBackend.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using kiv::LogInfo;
using kiv::Logger;
using kiv::LoggerBase;
using kiv::LoggerRepository;

namespace {

// Every test starts from an empty repository with the library's own defaults.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        LoggerRepository::clearRepository();
        LoggerRepository::setConfigurator(nullptr);
        LoggerRepository::defaultBackend = QStringLiteral("stdout;Debug");
        LoggerRepository::setAllowedDirs(QString());
        LoggerRepository::allowedDirsUnrestricted = false;
    }
    static int configure(const char* name, const char* target)
    {
        kiv::DefaultLogBackendFactory factory;
        return LoggerRepository::configure(name, target, factory);
    }
};

QStringList lines(const QString& text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

const QString kStamp = QStringLiteral(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d)");

} // namespace

TEST_F(LoggerTest, StdoutLineFormatPerSeverity)
{
    // The capture begins before configure, so everything the stdout backend writes lands in the
    // temporary file.
    FdCapture out(stdout);
    ASSERT_EQ(configure("server", "stdout"), 0);
    Logger& logger = LoggerRepository::getLogger("server");
    logger.log(QStringLiteral("Started"), LoggerBase::info);
    logger.log(QStringLiteral("d"), LoggerBase::debug);
    logger.log(QStringLiteral("s"), LoggerBase::success);
    logger.log(QStringLiteral("w"), LoggerBase::warn);
    logger.log(QStringLiteral("e"), LoggerBase::error);
    logger.log(QStringLiteral("x"), static_cast<LoggerBase::Severity>(7));
    logger.log(QStringLiteral("grüße"), LoggerBase::info);
    const QStringList got = lines(out.text());
    out.restore();

    // Every line written from this thread carries the same number, which threadNumber returns.
    const unsigned thread = kiv::StdioLoggerBackend::threadNumber();
    // The letters are I, D, S and W; error has no letter and the unknown severity 7 gets "?".
    // Non-ASCII text passes through as UTF-8.
    const QString expected[] = {
        QStringLiteral("I%1 server] Started"), QStringLiteral("D%1 server] d"), QStringLiteral("S%1 server] s"),
        QStringLiteral("W%1 server] w"),       QStringLiteral("%1 server] e"),  QStringLiteral("?%1 server] x"),
        QStringLiteral("I%1 server] grüße"),
    };
    // The captured file can still be read after restore, so out.text() works in the failure
    // message.
    ASSERT_EQ(got.size(), 7) << out.text().toStdString();
    for (int i = 0; i < 7; ++i) {
        // Only the stamp is a pattern; the rest is escaped so "]" and "?" match literally.
        QRegularExpression re(QStringLiteral("^\\[") + kStamp + QLatin1Char(' ')
                              + QRegularExpression::escape(expected[i].arg(thread)) + QLatin1Char('$'));
        EXPECT_TRUE(re.match(got[i]).hasMatch()) << got[i].toStdString();
    }
}
