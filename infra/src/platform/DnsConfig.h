#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>
#include <QStringList>

class QNetworkInterface;
class QTextStream;

namespace kiv {

class Logger;

// The local DNS domain and the suffix search order of the host or one interface.
class KIV_INFRA_EXPORT DnsConfig {
public:
    static const DnsConfig null;

    DnsConfig() = default;
    explicit DnsConfig(const QString& domain);

    const QString& localDomain() const { return _domain; }
    const QStringList& searchSuffixes() const { return _suffixes; }
    DnsConfig& setLocalDomain(const QString& domain);
    DnsConfig& setSearchSuffixes(const QStringList& suffixes);

    bool hasLocalDomain() const { return !_domain.isEmpty(); }
    bool hasSearchSuffixes() const { return !_suffixes.isEmpty(); }
    // Neither a domain (not even an empty one) nor suffixes.
    bool isNull() const { return _domain.isNull() && _suffixes.isEmpty(); }
    // The domain, else the first suffix, else a null string.
    QString getDefaultDomain() const;

private:
    QString _domain;
    QStringList _suffixes;
};

KIV_INFRA_EXPORT bool operator==(const DnsConfig& a, const DnsConfig& b);
KIV_INFRA_EXPORT bool operator!=(const DnsConfig& a, const DnsConfig& b);
// "local_domain=<domain> search_suffixes=<s1>,<s2>," ; nothing for a null config.
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const DnsConfig& config);

// Receives the result of getDnsConfig, which owns the future once handed over: it calls
// setResult exactly once and then deletes it.
class KIV_INFRA_EXPORT DnsConfigFuture {
public:
    DnsConfigFuture() = default;
    DnsConfigFuture(const DnsConfigFuture&) = default;
    DnsConfigFuture& operator=(const DnsConfigFuture&) = default;
    virtual ~DnsConfigFuture();
    virtual void setResult(const DnsConfig& config) = 0;
};

// The resolver configuration the host's DNS settings come from: $KIV_RESOLV_CONF, else
// /etc/resolv.conf.
KIV_INFRA_EXPORT QString resolvConfPath();
// Host-wide: the resolver configuration's "domain", else its first "search" entry; no suffixes.
// The resolver configuration is $KIV_RESOLV_CONF, else /etc/resolv.conf.
KIV_INFRA_EXPORT DnsConfig hostDnsConfig();
// The same, handed to the future.
KIV_INFRA_EXPORT void getDnsConfig(const Logger& logger, DnsConfigFuture* future);
// For one interface: the resolver's "domain" and "search" list; without a domain, the domain
// part of the host's fully qualified name as seen through the interface. Loopback gives null.
KIV_INFRA_EXPORT void getDnsConfig(const QNetworkInterface& interface, Logger& logger, DnsConfigFuture* future);

} // namespace kiv
