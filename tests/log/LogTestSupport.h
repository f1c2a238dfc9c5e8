#pragma once

#include "OutputCapture.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>

// One standard stream sent to a temporary file while it lives, so a test sees the bytes a log
// output really wrote.
class FdCapture : public kivtest::OutputCapture {
public:
    explicit FdCapture(std::FILE* stream)
        : OutputCapture(stream)
    {
    }
    QByteArray bytes() const { return QByteArray::fromStdString(OutputCapture::text()); }
    QString text() const { return QString::fromUtf8(bytes()); }
};

#include "log/Logger.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

// Every logging test starts and ends with an empty repository and the library's defaults.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        kiv::LoggerRepository::clearRepository();
        kiv::LoggerRepository::setConfigurator(nullptr);
        kiv::LoggerRepository::defaultBackend = QStringLiteral("stdout;Debug");
        kiv::LoggerRepository::setAllowedDirs(QString());
        kiv::LoggerRepository::allowedDirsUnrestricted = false;
    }
    static int configure(const char* name, const QString& target)
    {
        kiv::DefaultLogBackendFactory factory;
        return kiv::LoggerRepository::configure(name, target.toUtf8().constData(), factory);
    }
};

inline QStringList splitLines(const QString& text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The time stamp of every output: "yy/MM/dd hh:mm:ss.zzz".
inline QString stampPattern()
{
    return QStringLiteral(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d)");
}

// A regular expression for one whole line: "[" stamp " " rest, rest matched literally.
inline QRegularExpression linePattern(const QString& rest)
{
    return QRegularExpression(QStringLiteral("^\\[") + stampPattern() + QLatin1Char(' ')
                              + QRegularExpression::escape(rest) + QLatin1Char('$'));
}

inline QString readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}
