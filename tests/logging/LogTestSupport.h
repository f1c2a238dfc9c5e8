#pragma once

#include <QByteArray>
#include <QString>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Redirects a standard stream's file descriptor into a temporary file for the lifetime of the
// object, so a test sees the bytes a log output really wrote.
class FdCapture {
public:
    explicit FdCapture(FILE* stream)
        : _stream(stream)
        , _fd(fileno(stream))
    {
        _file.open();
        std::fflush(_stream);
        _saved = ::dup(_fd);
        ::dup2(_file.handle(), _fd);
    }
    ~FdCapture() { restore(); }

    // Everything written so far.
    QByteArray bytes()
    {
        std::fflush(_stream);
        QFile reader(_file.fileName());
        reader.open(QIODevice::ReadOnly);
        return reader.readAll();
    }
    QString text() { return QString::fromUtf8(bytes()); }

    void restore()
    {
        if (_saved < 0)
            return;
        std::fflush(_stream);
        ::dup2(_saved, _fd);
        ::close(_saved);
        _saved = -1;
    }

private:
    FILE* _stream;
    int _fd;
    int _saved = -1;
    QTemporaryFile _file;
};

#include "Logger.h"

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
