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
#include <QTemporaryDir>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

// A syslog daemon of the test's own: an AF_UNIX datagram socket that KIV_SYSLOG_SOCKET names.
class SyslogReceiver {
public:
    SyslogReceiver()
    {
        _path = _dir.filePath(QStringLiteral("log")).toLocal8Bit();
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, _path.constData(), sizeof addr.sun_path - 1);
        _bound = _fd >= 0 && ::bind(_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
        ::setenv("KIV_SYSLOG_SOCKET", _path.constData(), 1);
    }
    ~SyslogReceiver()
    {
        ::unsetenv("KIV_SYSLOG_SOCKET");
        if (_fd >= 0)
            ::close(_fd);
    }
    bool bound() const { return _bound; }

    // The next datagram, empty after two seconds without one.
    QByteArray receive()
    {
        struct pollfd p = {_fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1)
            return QByteArray();
        QByteArray buffer(65536, '\0');
        ssize_t n = ::recv(_fd, buffer.data(), static_cast<size_t>(buffer.size()), 0);
        buffer.resize(n > 0 ? static_cast<int>(n) : 0);
        return buffer;
    }
    // True when nothing more arrives within a short while.
    bool idle()
    {
        struct pollfd p = {_fd, POLLIN, 0};
        return ::poll(&p, 1, 100) == 0;
    }

private:
    QTemporaryDir _dir;
    QByteArray _path;
    int _fd = -1;
    bool _bound = false;
};

struct Datagram {
    int priority = -1;
    QString ident;
    qint64 pid = 0;
    int category = -1;
    QString eventId;
    QByteArray message;
};

inline Datagram parse(const QByteArray& bytes)
{
    static const QRegularExpression re(QStringLiteral(
        R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (.+)\[(\d+)\]: \[cat (\d+) id 0x([0-9A-F]{8})\] )"));
    Datagram d;
    const QString text = QString::fromUtf8(bytes);
    QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return d;
    d.priority = m.captured(1).toInt();
    d.ident = m.captured(2);
    d.pid = m.captured(3).toLongLong();
    d.category = m.captured(4).toInt();
    d.eventId = m.captured(5);
    d.message = text.mid(m.capturedLength()).toUtf8();
    return d;
}
