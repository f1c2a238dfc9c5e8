/*
 * Keeps the daemon's DNS-SD queries, which the factory creates as children of the manager. Service
 * queries are keyed by the id their client chose, and each result and completion is posted to the
 * service dispatcher for that client. Type discoveries are keyed by client and domain. Their names
 * are gathered without repeats and posted as one list when the query completes. A completed query
 * leaves its map before it is deleted later.
 */
#include "discovery/DNSSDQueryManager.h"

#include "discovery/BroadcastLater.h"
#include "discovery/DNSSDQuery.h"
#include "discovery/TextHash.h"

#include "capi/KivUtil.h"
#include "kiv/FunctionIds.h"
#include "log/InputLog.h"

#include <cstdlib>

namespace kiv {

namespace {

char backendName[] = "DNS_SD";
// Its "_udp" label always passes the transport check in DNSSDQuery::start().
const char* const TypeEnumeration = "_services._dns-sd._udp";

} // namespace

DNSSDQuery* DNSSDQueryFactory::create(uint32_t clientId, uint64_t id, QObject* parent, bool resolveInstances)
{
    return new DNSSDQuery(clientId, id, parent, resolveInstances);
}

DNSSDQueryManager::DNSSDQueryManager(DNSSDAbstractQueryFactory& factory, CallDispatcher& serviceDispatcher)
    : _factory(factory)
    , _serviceDispatcher(serviceDispatcher)
    , _logger(LoggerRepository::getLogger("server.services.sd"))
{
}

// The queries are children: they go with the manager, reporting nothing.
DNSSDQueryManager::~DNSSDQueryManager() = default;

int DNSSDQueryManager::execute(uint32_t clientId, uint64_t id, const kiv_psb_sd_query_attr& attributes)
{
    // A query id that is still running is refused before anything is created.
    if (_queries.count(id) != 0) {
        log_error(QStringLiteral("Query ID already in use"));
        return KIV_ERR_INVALID_HANDLE;
    }
    // true: each instance named by the PTR answer gets resolved.
    DNSSDQuery* query = _factory.create(clientId, id, this, true);
    connect(query, &DNSSDQuery::result, this, &DNSSDQueryManager::resultSlot);
    connect(query, &DNSSDQuery::completed, this, &DNSSDQueryManager::completedSlot);
    connect(query, &DNSSDQuery::error, this, &DNSSDQueryManager::errorSlot);
    // The query is listed and connected before start(), so any signal it sends from then on finds
    // it.
    _queries[id] = query;
    const int r = query->start(attributes);
    // A failed start sent nothing and armed no timer, so the query is removed without a completion
    // report.
    if (r < 0) {
        _queries.erase(id);
        delete query;
    }
    return r;
}

// Deleting the query cancels its lookups. Because it has already left the map, nothing more is
// reported for it, not even a completion. Unknown ids are ignored.
void DNSSDQueryManager::cancel(uint64_t id)
{
    const auto it = _queries.find(id);
    if (it == _queries.end())
        return;
    DNSSDQuery* query = it->second;
    _queries.erase(it);
    delete query;
}

int DNSSDQueryManager::discoverTypes(uint32_t clientId, const unsigned char* domain)
{
    const QString domainText = QStringFromUtf8(domain);
    KIV_LOG(_logger, Logger::debug, QStringLiteral("DNSSDQueryManager::discoverTypes('") + domainText + QStringLiteral("')"));
    // The upper 32 bits hold the client id and the lower 32 bits hold the domain hash: client 5
    // with hash 0x1234 gives 0x0000000500001234. A second discovery of the same domain by the same
    // client is therefore refused.
    const uint64_t key = (uint64_t(clientId) << 32) | textHash(domainText);
    if (_typeDiscoveries.count(key) != 0) {
        log_error(QStringLiteral("DNS-SD: cannot issue another service type discovery for ") + domainText
                  + QStringLiteral(" while one is already in progress"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    kiv_psb_sd_query_attr attributes{};
    attributes.specific = reinterpret_cast<unsigned char*>(const_cast<char*>(TypeEnumeration));
    // A domain that converts to empty text makes the query read the default domain from the system
    // DNS configuration.
    attributes.domain_search = const_cast<unsigned char*>(domain);
    attributes.netif = ~uint64_t(0);
    // The key is the query's id, so its signals carry the key back to the slots below.
    DNSSDQuery* query = _factory.create(clientId, key, this, false);
    connect(query, &DNSSDQuery::result, this, &DNSSDQueryManager::typeDiscoveryResultSlot);
    connect(query, &DNSSDQuery::completed, this, &DNSSDQueryManager::typeDiscoveryCompletedSlot);
    connect(query, &DNSSDQuery::error, this, &DNSSDQueryManager::errorSlot);
    _typeDiscoveries[key] = TypeDiscovery{QStringList(), query};
    return query->start(attributes);
}

void DNSSDQueryManager::cancelTypesDiscovery(uint32_t clientId)
{
    if (_typeDiscoveries.empty())
        return;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("DNSSDQueryManager::cancelTypesDiscovery for client ") + QString::number(clientId));
    for (auto it = _typeDiscoveries.begin(); it != _typeDiscoveries.end();) {
        // The upper half of the key is the client id.
        if (uint32_t(it->first >> 32) == clientId) {
            // Deleted at once, with no types report sent to the client.
            delete it->second.query;
            it = _typeDiscoveries.erase(it);
        } else {
            ++it;
        }
    }
}

void DNSSDQueryManager::resultSlot(uint32_t clientId, uint64_t id, const kiv_psb_sd_query_result& record)
{
    // Results of a query that was cancelled or has already completed are dropped.
    if (_queries.count(id) == 0)
        return;
    kiv_sdisp_sd_query_result report{id, const_cast<kiv_psb_sd_query_result*>(&record), backendName};
    if (!BroadcastLater<kiv_sdisp_sd_query_result>::post(_serviceDispatcher, fid::service::SdQueryResult, report,
                                                         clientId))
        log_error(QStringLiteral("DNS-SD result of query %1 dropped: it cannot be copied").arg(id));
}

void DNSSDQueryManager::completedSlot(uint32_t clientId, uint64_t id)
{
    const auto it = _queries.find(id);
    if (it == _queries.end())
        return;
    DNSSDQuery* query = it->second;
    // The query leaves the map before the report is posted, so any later signals from it are
    // ignored.
    _queries.erase(it);
    kiv_sdisp_sd_query_complete report{id, backendName};
    if (!BroadcastLater<kiv_sdisp_sd_query_complete>::post(_serviceDispatcher, fid::service::SdQueryCompleted, report,
                                                           clientId))
        log_error(QStringLiteral("DNS-SD completion of query %1 could not be posted").arg(id));
    // deleteLater is used because completed() is emitted from inside the query's own call chain,
    // and deleting the query here would destroy an object that is still running.
    query->deleteLater();
}

void DNSSDQueryManager::errorSlot(int error)
{
    // A not-found or unparsable PTR answer is not logged here; the query has already logged it as
    // input.
    if (error == ErrorDiscoveryFailedAnswer)
        return;
    KIV_LOG_INPUT_ERROR(QStringLiteral("Error executing DNS-SD query: ") + QLatin1String(dnssdErrorName(error)));
}

void DNSSDQueryManager::typeDiscoveryResultSlot(uint32_t clientId, uint64_t key, const kiv_psb_sd_query_result& record)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("DNSSDQueryManager::typeDiscoveryResultSlot - clientId %1 domainId %2").arg(clientId).arg(key));
    const auto it = _typeDiscoveries.find(key);
    if (it == _typeDiscoveries.end())
        return;
    if (record.event_type != KIV_EVENT_SD_SERVICE_TYPES_RESULT) {
        log_error(QStringLiteral("Wrong event type in typeDiscoveryResultSlot: ") + QString::number(uint32_t(record.event_type)));
        return;
    }
    const kiv_sd_netres_named_instance_t* named = record.result.net_res.u.named_instance;
    const QString type = named ? QStringFromUtf8(named->name) : QString();
    if (type.isEmpty()) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Received empty service type"));
        return;
    }
    // A server may name any number of types, and name them again: what reaches the client is one
    // list answer, so the distinct ones up to its limit are kept.
    TypeDiscovery& discovery = it->second;
    if (discovery.types.contains(type))
        return;
    // Once the list is full, later new names are dropped and the limit is logged only once.
    if (discovery.types.size() >= int(CppXdr::MAX_ARRAY)) {
        if (!discovery.full)
            log_error(QStringLiteral("DNS-SD types of %1: more than %2 service types, the others are left out")
                          .arg(key)
                          .arg(CppXdr::MAX_ARRAY));
        discovery.full = true;
        return;
    }
    discovery.types.append(type);
}

void DNSSDQueryManager::typeDiscoveryCompletedSlot(uint32_t clientId, uint64_t key)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("DNSSDQueryManager::typeDiscoveryCompletedSlot - clientId %1 domainId %2").arg(clientId).arg(key));
    const auto it = _typeDiscoveries.find(key);
    if (it == _typeDiscoveries.end())
        return;
    // The list is copied and the entry erased before the report is built, so a second completion
    // finds nothing.
    const QStringList types = it->second.types;
    DNSSDQuery* query = it->second.query;
    _typeDiscoveries.erase(it);
    query->deleteLater();

    std::vector<QByteArray> texts;
    std::vector<unsigned char*> strings;
    for (const QString& type : types)
        texts.push_back(type.toUtf8());
    // All byte arrays exist before any pointer is taken, so the pointers refer to elements of a
    // vector that no longer grows.
    for (QByteArray& text : texts)
        strings.push_back(reinterpret_cast<unsigned char*>(text.data()));
    // The report's id is the lower half of the key, which is the domain hash.
    kiv_sdisp_sd_types_discovery report{uint64_t(uint32_t(key)), {strings.size(), strings.data()},
                                        KIV_SD_BACKEND_TYPE_DNS_SD, textHash(QStringLiteral("DNS_SD"))};
    // The pending discovery lives in the client's session: a gone client's report is dropped.
    if (!BroadcastLater<kiv_sdisp_sd_types_discovery>::post(_serviceDispatcher, fid::service::SdTypesDiscoveryResult,
                                                            report, clientId,
                                                            BroadcastLater<kiv_sdisp_sd_types_discovery>::ClientGone::Drop))
        log_error(QStringLiteral("DNS-SD types of %1 could not be posted").arg(key));
}

} // namespace kiv
