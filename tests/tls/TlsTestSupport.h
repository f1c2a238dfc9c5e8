#pragma once
// Shared helpers of the TLS tests: the PKI made by make-pki.sh, captured log output, running
// the openssl command.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kivtest {

// The test PKI, made once per test program in a private folder.
class Pki {
public:
    static Pki& instance()
    {
        static Pki pki;
        return pki;
    }
    bool ok() const { return _ok; }
    QString dir() const { return _dir.path(); }
    QString path(const QString& name) const { return _dir.filePath(name); }
    QByteArray read(const QString& name) const
    {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    Pki()
    {
        QProcess p;
        p.start(QStringLiteral("bash"), {QStringLiteral(KIV_TLS_TEST_DIR "/make-pki.sh"), _dir.path()});
        _ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!_ok)
            std::fprintf(stderr, "make-pki.sh failed: %s\n", p.readAllStandardError().constData());
    }
    QTemporaryDir _dir;
    bool _ok = false;
};

// Output of the openssl command, or a null array when it failed.
inline QByteArray runOpenssl(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QByteArray();
    return p.readAllStandardOutput();
}

// Everything written on standard output and error while it lives (the loggers write there);
// echoed to standard output afterwards, so a failing test still shows it.
class LogCapture {
public:
    LogCapture()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        _path = QDir(QDir::tempPath()).filePath(QStringLiteral("kiv-log-%1-%2").arg(::getpid()).arg(++counter()));
        int fd = ::open(QFile::encodeName(_path).constData(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
        _savedOut = ::dup(1);
        _savedErr = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~LogCapture()
    {
        restore();
        QFile::remove(_path);
    }
    QString text() const
    {
        std::fflush(stdout);
        std::fflush(stderr);
        QFile f(_path);
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }
    void restore()
    {
        if (_savedOut < 0)
            return;
        const QByteArray bytes = text().toLocal8Bit();
        ::dup2(_savedOut, 1);
        ::dup2(_savedErr, 2);
        ::close(_savedOut);
        ::close(_savedErr);
        _savedOut = _savedErr = -1;
        std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    QString _path;
    int _savedOut = -1;
    int _savedErr = -1;
};

} // namespace kivtest

#define KIV_REQUIRE_PKI()                                                                         \
    do {                                                                                          \
        if (!kivtest::Pki::instance().ok())                                                       \
            GTEST_SKIP() << "the openssl command could not make the test certificates";           \
    } while (0)
