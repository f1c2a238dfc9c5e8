#pragma once
// A kivd that management stations can reach: the management socket, the test PKI's client
// identity and CA, an access rule for the stations' "admin" role, and a private machine CA store
// (empty: no revocation list to consult). Notification requests time out after replyTimeoutMs.

#include "../e2e/KivdProcess.h"
#include "../tls/TlsTestSupport.h"

#include <QDir>
#include <QFile>

namespace kivtest {

class StationDaemon {
public:
    static constexpr int replyTimeoutMs = 2000;

    bool start(const QByteArray& extra)
    {
        const QDir dir(daemon.dir());
        for (const char* name : {"client.pem", "client.key", "ca.pem"})
            QFile::copy(Pki::instance().path(QLatin1String(name)), dir.filePath(QLatin1String(name)));
        QFile::setPermissions(dir.filePath(QStringLiteral("client.key")), QFile::ReadOwner | QFile::WriteOwner);
        QFile acl(dir.filePath(QStringLiteral("authorization.txt")));
        acl.open(QIODevice::WriteOnly);
        acl.write("admin:\"/\":crudx\n");
        acl.close();
        acl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        dir.mkpath(QStringLiteral("ca"));
        daemon.setEnv(QStringLiteral("SSL_CERT_DIR"), dir.filePath(QStringLiteral("ca")));
        daemon.setEnv(QStringLiteral("SSL_CERT_FILE"), dir.filePath(QStringLiteral("ca/none")));
        daemon.setEnv(QStringLiteral("KIV_TEST_NOTIFICATION_TIMEOUT_MS"), QString::number(replyTimeoutMs));
        return daemon.startServing("[Services]\nManagement=true\nHopscan=false\n"
                                   "[Identity]\ncertificate = file:client.pem\nprivate_key = file:client.key\n"
                                   "[Trust Store]\nMY_CA/certificate = file:ca.pem\n"
                                   + extra);
    }
    QString socketPath() const { return QDir(daemon.dir()).filePath(QStringLiteral("run/kiv_server")); }
    // Lines of the daemon's output holding the text, as far as it has come within ms.
    int count(const QByteArray& text, int ms = 100)
    {
        daemon.waitForOutput("\x01never", ms);
        return daemon.output().count(text);
    }

    e2e::Daemon daemon;
};

} // namespace kivtest
