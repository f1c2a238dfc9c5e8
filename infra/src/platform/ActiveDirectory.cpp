#include "platform/ActiveDirectory.h"

#include "Logger.h"
#include "SystemError.h"

#include <QFile>
#include <QList>
#include <QMutex>

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace kiv {

namespace {

QMutex& pathMutex()
{
    static QMutex m;
    return m;
}

QString& resolvConfPath()
{
    static QString path = QStringLiteral("/etc/resolv.conf");
    return path;
}

} // namespace

QString AD::domainFromResolvConf(const QByteArray& content)
{
    QString domain;
    for (const QByteArray& raw : content.split('\n')) {
        QByteArray line = raw;
        int comment = line.indexOf('#');
        int semi = line.indexOf(';');
        if (semi >= 0 && (comment < 0 || semi < comment))
            comment = semi;
        if (comment >= 0)
            line.truncate(comment);
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2)
            continue;
        // "domain" and "search" exclude each other; the last line of either kind wins.
        if (words[0] == "domain" || words[0] == "search")
            domain = QString::fromLatin1(words[1]);
    }
    while (domain.endsWith(QLatin1Char('.')))
        domain.chop(1);
    return domain;
}

void AD::setResolvConfPath(const QString& path)
{
    QMutexLocker lock(&pathMutex());
    resolvConfPath() = path;
}

QString AD::getDomainName()
{
    QString path;
    {
        QMutexLocker lock(&pathMutex());
        path = resolvConfPath();
    }
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        QString domain = domainFromResolvConf(file.read(1 << 20));
        if (!domain.isEmpty())
            return domain;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        log_error(QStringLiteral("Cannot get domain name. Error ") + kivStrerror(errno));
        return QString();
    }
    QString name = QString::fromLatin1(host);
    int dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString(QLatin1String("")) : name.mid(dot + 1);
}

bool AD::isLocalComputerJoinedToADomain()
{
    return !getDomainName().isEmpty();
}

} // namespace kiv
