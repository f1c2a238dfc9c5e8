/*
 * Holds the DNS domain and search suffixes of the host or of one interface, and builds them from
 * the resolver configuration file. Each call reads that file afresh through readResolvConf.
 * hostDnsConfig reduces the settings to a single domain, while the interface overload also keeps
 * the search list and falls back to the interface's host name. Both getDnsConfig overloads hand
 * their result to a future that deliver takes over, fills once and deletes.
 */
#include "platform/DnsConfig.h"

#include "log/Logger.h"
#include "platform/NetworkUtils.h"

#include <QFile>
#include <QRegularExpression>
#include <QNetworkInterface>
#include <QTextStream>

#include <memory>

namespace kiv {

// The shared empty configuration, with a null domain and no suffixes, so isNull holds for it;
// handed out for loopback interfaces.
const DnsConfig DnsConfig::null;

DnsConfig::DnsConfig(const QString& domain)
    : _domain(domain)
{
}

DnsConfig& DnsConfig::setLocalDomain(const QString& domain)
{
    _domain = domain;
    return *this;
}

DnsConfig& DnsConfig::setSearchSuffixes(const QStringList& suffixes)
{
    _suffixes = suffixes;
    return *this;
}

QString DnsConfig::getDefaultDomain() const
{
    if (!_domain.isEmpty())
        return _domain;
    if (!_suffixes.isEmpty())
        return _suffixes.first();
    return QString();
}

bool operator==(const DnsConfig& a, const DnsConfig& b)
{
    return a.localDomain() == b.localDomain() && a.searchSuffixes() == b.searchSuffixes();
}

bool operator!=(const DnsConfig& a, const DnsConfig& b)
{
    return !(a == b);
}

QTextStream& operator<<(QTextStream& out, const DnsConfig& config)
{
    if (config.isNull())
        return out;
    out << "local_domain=" << config.localDomain() << " search_suffixes=";
    for (const QString& suffix : config.searchSuffixes())
        out << suffix << ",";
    return out;
}

DnsConfigFuture::~DnsConfigFuture() = default;

QString resolvConfPath()
{
    QString path = qEnvironmentVariable("KIV_RESOLV_CONF");
    return path.isEmpty() ? QStringLiteral("/etc/resolv.conf") : path;
}

namespace {

// Only the first 64 KiB of the file are read; anything past that is ignored.
const qint64 kMaxResolvConfSize = 64 * 1024;

struct ResolverSettings {
    bool found = false;
    QString domain; // null when there is no "domain" line
    QStringList search;
    bool hasSearch = false;
};

// The last "domain" and the last "search" line count, as for the resolver itself; comments
// start with "#" or ";" and other keywords are ignored.
ResolverSettings readResolvConf()
{
    ResolverSettings settings;
    QFile file(resolvConfPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return settings;
    settings.found = true;
    const QList<QByteArray> lines = file.read(kMaxResolvConfSize).split('\n');
    for (const QByteArray& raw : lines) {
        QString line = QString::fromUtf8(raw);
        // Everything from the first "#" or ";" onward is dropped, wherever it sits: "domain lan ;
        // old" keeps "domain lan".
        int comment = line.indexOf(QRegularExpression(QStringLiteral("[#;]")));
        if (comment >= 0)
            line.truncate(comment);
        QStringList words = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        // Blank lines and keywords without a value are skipped, so a bare "domain" line does not
        // clear an earlier one.
        if (words.size() < 2)
            continue;
        if (words.first() == QLatin1String("domain")) {
            settings.domain = words.at(1);
        } else if (words.first() == QLatin1String("search")) {
            // A later search line replaces the earlier list rather than adding to it.
            settings.search = words.mid(1);
            settings.hasSearch = true;
        }
    }
    return settings;
}

void deliver(DnsConfigFuture* future, const DnsConfig& config)
{
    // Taken over at once, so the future is deleted even if setResult throws; a null future is
    // accepted and nothing is delivered.
    std::unique_ptr<DnsConfigFuture> owned(future);
    if (owned)
        owned->setResult(config);
}

} // namespace

DnsConfig hostDnsConfig()
{
    ResolverSettings settings = readResolvConf();
    DnsConfig config;
    // Without a domain line, the first search entry becomes the domain: "search a.lan b.lan" gives
    // a.lan, and the suffix list stays empty.
    if (!settings.domain.isEmpty())
        config.setLocalDomain(settings.domain);
    else if (!settings.search.isEmpty())
        config.setLocalDomain(settings.search.first());
    return config;
}

void getDnsConfig(const Logger&, DnsConfigFuture* future)
{
    deliver(future, hostDnsConfig());
}

void getDnsConfig(const QNetworkInterface& interface, Logger& logger, DnsConfigFuture* future)
{
    if (interface.flags().testFlag(QNetworkInterface::IsLoopBack)) {
        deliver(future, DnsConfig::null);
        return;
    }
    ResolverSettings settings = readResolvConf();
    QString domain = settings.domain;
    QStringList suffixes = settings.search;

    if (domain.isEmpty()) {
        // The first label is dropped: host.corp.lan gives corp.lan. A name without a dot is kept
        // whole, so "host" itself would become the domain.
        QStringList parts = getHostFqdnFromInterface(interface).split(QLatin1Char('.'));
        if (parts.size() > 1)
            parts.removeFirst();
        QString joined = parts.join(QLatin1Char('.'));
        // An empty result becomes a null string, so a config with neither domain nor suffixes
        // stays isNull.
        domain = joined.isEmpty() ? QString() : joined;
    }

    if ((!domain.isEmpty() || !suffixes.isEmpty()) && logger.isEnabled(Logger::debug)) {
        logger.log(QStringLiteral("Returning domain configuration for interface '%1' : local domain name :'%2', "
                                  "DNS domain suffix search order : '%3'")
                       .arg(interface.humanReadableName(), domain, suffixes.join(QStringLiteral("' '"))),
                   Logger::debug);
    }
    DnsConfig config;
    config.setLocalDomain(domain).setSearchSuffixes(suffixes);
    deliver(future, config);
}

} // namespace kiv
