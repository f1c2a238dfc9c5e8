#pragma once

#include "discovery/CAresChannel.h"

#include "log/Logger.h"
#include "kiv_internal_records.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

struct ares_srv_reply;
struct ares_txt_ext;

namespace kiv {

// What a DNS-SD query reports through error(); only the browse and the instances raise them.
enum DNSSDQueryErrors {
    ErrorDiscoveryRequestFailed = 1,
    ErrorDiscoveryFailedAnswer = 2,
    ErrorResolutionRequestFailed = 3,
    ErrorResolveFailedAnswer = 4,
    ErrorResolveInvalidAnswer = 5,
    ErrorFailed = 6,
};
// "<No description available>" outside the enumeration.
const char* dnssdErrorName(int error);

// 1 for a "_tcp" label, else 2 for a "_udp" label, else 0.
int transportOfServiceType(const QString& text);
// The name without ".<domain>" when it ends with it, else the name whole.
QString stripDomain(const QString& name, const QString& domain);

// One browse of a service type in a domain: PTR, then SRV and TXT per instance (service query),
// or the PTR of the type enumeration name alone (type discovery). Ends with exactly one
// completed(), at the latest at its time-out. It holds its client's id only.
class DNSSDQuery : public QObject {
    Q_OBJECT

public:
    // The most instances one PTR answer may start resolutions for.
    static constexpr int MaxInstances = 256;

    DNSSDQuery(uint32_t clientId, uint64_t id, QObject* parent, bool resolveInstances);
    ~DNSSDQuery() override;

    // 0, or -3 when the query text names neither "_tcp" nor "_udp" (nothing is sent).
    int start(const kiv_psb_sd_query_attr& attributes);

    uint64_t id() const { return _id; }
    uint32_t clientId() const { return _clientId; }
    const QString& domain() const { return _domain; }
    const QString& name() const { return _name; }

Q_SIGNALS:
    void error(int error);
    void result(uint32_t clientId, uint64_t id, const kiv_psb_sd_query_result& record);
    void completed(uint32_t clientId, uint64_t id);

private Q_SLOTS:
    void timeoutSlot();

private:
    class InstanceResolver;
    friend class InstanceResolver;
    class DomainRequest;

    void resolveDomainAndBrowse(const QString& domain, const QString& queryText, uint32_t interfaceIndex);
    void browse(const QString& queryText);
    static void ptrCallback(void* arg, int status, int timeouts, unsigned char* answer, int length);
    void ptrAnswer(int status, const unsigned char* answer, int length);
    void reportType(const QString& alias);
    void instanceFinished(InstanceResolver& instance);
    void complete();

    Logger& _logger;
    uint32_t _clientId;
    uint64_t _id;
    bool _resolveInstances;
    uint64_t _netif = ~uint64_t(0);
    int _transport = 0;
    QString _domain;
    QString _name;
    QTimer _timer;
    std::vector<std::unique_ptr<InstanceResolver>> _instances;
    size_t _done = 0;
    bool _completed = false;
    CAresChannel _channel;
};

// The result record of one resolved instance (instance name, lowest-priority SRV target and
// port, transport, TXT properties); false when it cannot be allocated (the record is then
// empty). Shared by the query and its fuzz target.
bool buildInstanceResult(kiv_psb_sd_query_result& record, uint64_t netif, const QString& instance, int transport,
                         const ares_srv_reply* srv, const ares_txt_ext* txt);
// The TXT strings as properties: key before the first "=" (Latin-1), the bytes after it.
bool txtToProperties(kiv_binary_map& properties, const ares_txt_ext* txt);

} // namespace kiv
