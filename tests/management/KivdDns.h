#pragma once
// A real kivd pointed at the test's dnsmasq, and the records of one announced service there.
#include "../discovery/Dnsmasq.h"
#include "../e2e/KivdProcess.h"

#include <QDir>
#include <QFile>
#include <QStringList>

namespace kivtest {

// The domain the test's dnsmasq answers for.
inline QString dnsDomain()
{
    return QStringLiteral("example.test");
}

// kivd asks only that dnsmasq, with a resolv.conf of its own that searches the test's domain.
inline void useDnsmasq(e2e::Daemon& daemon, const sdtest::Dnsmasq& dns)
{
    QFile resolv(QDir(daemon.dir()).filePath(QStringLiteral("resolv.conf")));
    resolv.open(QIODevice::WriteOnly);
    resolv.write("nameserver 127.0.0.1\nsearch " + dnsDomain().toLatin1() + '\n');
    resolv.close();
    daemon.setEnv(QStringLiteral("KIV_DNS_SERVERS"), QString::fromLatin1(dns.servers()));
    daemon.setEnv(QStringLiteral("KIV_RESOLV_CONF"), resolv.fileName());
}

// One instance of a service type (such as "_zephlane-nms._tcp") in the test's domain: PTR, SRV
// with target localhost at the port, and TXT (an instance without one resolves to nothing).
inline QStringList serviceRecords(const QString& serviceType, quint16 port, const QString& txt)
{
    const QString type = serviceType + QLatin1Char('.') + dnsDomain();
    const QString instance = QStringLiteral("station.") + type;
    return {QStringLiteral("--ptr-record=%1,%2").arg(type, instance),
            QStringLiteral("--srv-host=%1,localhost,%2,0").arg(instance).arg(port),
            QStringLiteral("--txt-record=%1,%2").arg(instance, txt)};
}

} // namespace kivtest
