#pragma once
// Shared helpers of the TLS tests: the PKI made by make-pki.sh, captured log output, running
// the openssl command.

#include "config/DynConf.h"
#include "log/Logger.h"
#include "platform/ActiveDirectory.h"
#include "OutputCapture.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstdio>
#include <utility>
#include <vector>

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

// Everything written on standard output and error while it lives (the loggers write there).
class LogCapture : public OutputCapture {
public:
    QString text() const { return QString::fromStdString(OutputCapture::text()); }
};

// A private machine: the store "CA" (OpenSSL's default path), the state directory with its
// personal stores, and the resolver configuration, each in a temporary folder.
class MachineStores {
public:
    MachineStores()
    {
        _saved = {{"SSL_CERT_DIR", qgetenv("SSL_CERT_DIR")}, {"SSL_CERT_FILE", qgetenv("SSL_CERT_FILE")}, {"KIV_STATE_DIR", qgetenv("KIV_STATE_DIR")}, {"KIV_RESOLV_CONF", qgetenv("KIV_RESOLV_CONF")}};
        QDir(_dir.path()).mkpath(QStringLiteral("ca"));
        QDir(_dir.path()).mkpath(QStringLiteral("state/certs/My"));
        QDir(_dir.path()).mkpath(QStringLiteral("state/certs/CRL"));
        qputenv("SSL_CERT_DIR", QFile::encodeName(_dir.filePath(QStringLiteral("ca"))));
        qputenv("SSL_CERT_FILE", QFile::encodeName(_dir.filePath(QStringLiteral("ca/none"))));
        qputenv("KIV_STATE_DIR", QFile::encodeName(_dir.filePath(QStringLiteral("state"))));
        setDomain(QStringLiteral("example.test"));
        qputenv("KIV_RESOLV_CONF", QFile::encodeName(_dir.filePath(QStringLiteral("resolv.conf"))));
    }
    ~MachineStores()
    {
        for (const auto& v : _saved) {
            if (v.second.isNull())
                qunsetenv(v.first);
            else
                qputenv(v.first, v.second);
        }
    }
    void setDomain(const QString& domain)
    {
        QFile f(_dir.filePath(QStringLiteral("resolv.conf")));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write("nameserver 127.0.0.1\nsearch " + domain.toLatin1() + "\n");
    }
    // Copies a file of the PKI into a store folder: "ca", "My" or "CRL".
    QString add(const QString& store, const QString& pkiName, const QString& as = QString())
    {
        const QString folder = store == QLatin1String("ca") ? _dir.filePath(QStringLiteral("ca")) : _dir.filePath(QStringLiteral("state/certs/") + store);
        const QString target = QDir(folder).filePath(as.isEmpty() ? pkiName : as);
        QFile::remove(target);
        QFile::copy(Pki::instance().path(pkiName), target);
        return target;
    }
    QString path(const QString& name) const { return _dir.filePath(name); }

private:
    QTemporaryDir _dir;
    std::vector<std::pair<const char*, QByteArray>> _saved;
};

// A configuration file in a private folder, loaded into the process's store while it lives.
// Files of the PKI named in copies are copied beside it (relative paths resolve there).
class Configuration {
public:
    explicit Configuration(const QString& ini, const QStringList& copies = QStringList())
    {
        for (const QString& name : copies) {
            QFile::copy(Pki::instance().path(name), _dir.filePath(name));
            if (name.endsWith(QLatin1String(".key")))
                QFile::setPermissions(_dir.filePath(name), QFile::ReadOwner | QFile::WriteOwner);
        }
        QFile f(path(QStringLiteral("kiv.ini")));
        f.open(QIODevice::WriteOnly);
        f.write(ini.toUtf8());
        f.close();
        kiv::DynConf::shutdown();
        ok = kiv::DynConf::init(path(QStringLiteral("kiv.ini")), kiv::LoggerRepository::getLogger("test.conf")) == 0;
    }
    ~Configuration() { kiv::DynConf::shutdown(); }
    QString path(const QString& name) const { return _dir.filePath(name); }
    bool ok = false;

private:
    QTemporaryDir _dir;
};

} // namespace kivtest

#define KIV_REQUIRE_PKI()                                                                         \
    do {                                                                                          \
        if (!kivtest::Pki::instance().ok())                                                       \
            GTEST_SKIP() << "the openssl command could not make the test certificates";           \
    } while (0)
