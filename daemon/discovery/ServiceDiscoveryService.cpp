/*
 * Fans each client query out to every matching backend, giving each backend its own process-wide
 * id. Three maps are kept in step: _queries maps an id to its client handle, client and backend;
 * _clientQueries maps a client/handle key to its ids; _backends maps a backend name to its ids.
 * queryResult turns backend results into client events. queryCompleted sends one final event once
 * a client query's last id is removed. cancel, clientGone and backendStatusChanged remove ids from
 * all three maps themselves. _ownerGone filters reports that were already posted for queries whose
 * client went.
 */
#include "discovery/ServiceDiscoveryService.h"

#include "discovery/ConfValueNotifier.h"
#include "discovery/TextHash.h"

#include "core/SubscriptionRegistry.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "platform/DaemonRunner.h"
#include "runtime/SafeConnect.h"
#include "xdr/XdrRecord.h"
#include "kiv/ServiceRegistration.h"

#include <QSignalMapper>

#include <cstdlib>

namespace kiv {

namespace {

// One counter for every execution in the process; 0 is never handed out, and after a wrap the
// counting goes on from 1 so that no id is handed out twice in a row.
uint64_t g_queryCounter = 0;

// Pre-increments, so the first id is 1. With the counter at UINT64_MAX, the increment wraps to 0,
// which is replaced by 1 and returned.
uint64_t nextQueryId()
{
    if (++g_queryCounter == 0)
        g_queryCounter = 1;
    return g_queryCounter;
}

// Lower-case hex without a prefix: 255 gives "ff". The log lines add the "0x" themselves.
QString hex(uint64_t value)
{
    return QString::number(value, 16);
}

} // namespace

// The next nextQueryId then returns value + 1, or 1 when value is UINT64_MAX.
void ServiceDiscoveryService::setQueryCounter(uint64_t value)
{
    g_queryCounter = value;
}

ServiceDiscoveryService::ServiceDiscoveryService(ClientManager& clientManager, ProtocolManager& protocolManager,
                                                 QObject* parent)
    : QObject(parent)
    , ServiceImpl(clientManager, protocolManager)
    , _logger(LoggerRepository::getLogger("server.services.sd"))
    , _mapper(new QSignalMapper(this))
{
    // No templates are read here; reload runs on each getTypes and execute.
    _templates.setDirectory(getInstallDataPath() + QStringLiteral("/templates"));
    contract::registerServiceDiscoveryClientFunctions(_clientFunctions, this);
    contract::registerServiceDiscoveryServiceFunctions(_internalFunctions, this);
    // watchBackend maps each notifier to itself, so backendStatusChanged receives the notifier and
    // can read which backend's section changed.
    safeConnect(_mapper, SIGNAL(mapped(QObject*)), this, SLOT(backendStatusChanged(QObject*)));
}

ServiceDiscoveryService::~ServiceDiscoveryService()
{
    // Nothing may call in while the tables go.
    _clientFunctions.unregisterAll();
    _internalFunctions.unregisterAll();
}

// The presence of the name in _backends marks it as watched, so each backend gets at most one
// notifier no matter how often findImplementations runs. The same entry later holds the backend's
// pending query ids.
void ServiceDiscoveryService::watchBackend(const QString& name)
{
    if (_backends.count(name) != 0)
        return;
    // Watches the "enabled" key in the configuration section named after the backend;
    // backendStatusChanged reads the notifier's section() back as the backend name.
    ConfValueNotifier* notifier = ConfValueNotifier::create(name, QStringLiteral("enabled"), _mapper, SLOT(map()));
    _mapper->setMapping(notifier, notifier);
    _backends[name];
}

int ServiceDiscoveryService::backendInfo(ClientSessionInfo& client, const QString& name, kiv_psb_sd_info& info)
{
    // Asks the named backend for its type, version, name and vendor; a negative result means the
    // call failed.
    return _protocolDispatcher.callImplementationOut(client, fid::protocol::SdBackendInfo, name, info);
}

// Polls, watches and filters every protocol instance that has an SdBackendInfo function. A zero
// backend id or type in the query acts as a wildcard: backend 0 with type DNS-SD keeps all DNS-SD
// backends, whatever their names. A backend whose info call fails is only skipped.
ServiceDiscoveryService::Backends ServiceDiscoveryService::findImplementations(ClientSessionInfo& client,
                                                                               const kiv_sd_query_impl_t& query)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("ServiceDiscoveryService::findImplementations()"));
    Backends selected;
    const CallDispatcher::FunctionList functions = _protocolDispatcher.getFunctions(fid::protocol::SdBackendInfo);
    for (Function* function : functions) {
        const QString name = function->getImplementation()->name();
        watchBackend(name);
        XdrRecord<kiv_psb_sd_info> info;
        if (backendInfo(client, name, info.value) < 0) {
            log_error(QStringLiteral("Could not get info from protocol ") + name);
            continue;
        }
        // The client's backend id is the text hash of the backend name, the same value getBackends
        // hands out as each entry's id.
        if ((query.attr.backend == 0 || query.attr.backend == textHash(name))
            && (query.attr.type == 0 || uint32_t(query.attr.type) == uint32_t(info.value.type))) {
            KIV_LOG(_logger, Logger::debug, QStringLiteral("Adding backend ") + name);
            // The type is kept so execute can pick that backend type's template without asking
            // again.
            selected.emplace_back(name, uint32_t(info.value.type));
        }
    }
    return selected;
}

// Produces one entry per info function, in dispatcher order. Unlike findImplementations, any
// failed info call ends the whole call with that call's error code.
int ServiceDiscoveryService::getBackends(ClientSessionInfo& client, kiv_sd_backend_list_t& list)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("ServiceDiscoveryService::getBackends()"));
    const CallDispatcher::FunctionList functions = _protocolDispatcher.getFunctions(fid::protocol::SdBackendInfo);
    // Reset first, so an empty backend set returns a valid empty list and a failed allocation
    // returns no pointer.
    list.num_backends = 0;
    list.backends = nullptr;
    if (functions.empty())
        return KIV_OK;
    list.backends = static_cast<kiv_sd_backend_t*>(std::calloc(functions.size(), sizeof(kiv_sd_backend_t)));
    if (!list.backends)
        return KIV_ERR_NO_MEMORY;
    // Set before the loop, so an early return still reports the allocated length; calloc leaves
    // the unreached entries zeroed.
    list.num_backends = functions.size();
    for (size_t i = 0; i < functions.size(); ++i) {
        const QString name = functions[i]->getImplementation()->name();
        XdrRecord<kiv_psb_sd_info> info;
        const int r = backendInfo(client, name, info.value);
        if (r < 0) {
            log_error(QStringLiteral("Could not get info from protocol(s)"));
            return r;
        }
        kiv_sd_backend_t& entry = list.backends[i];
        entry.id = textHash(name);
        entry.type = uint32_t(info.value.type);
        entry.version = info.value.version;
        // The wrapper frees the partly filled list.
        if (kivCopy(entry.name, info.value.name) < 0 || kivCopy(entry.vendor_name, info.value.vendor_name) < 0)
            return KIV_ERR_NO_MEMORY;
    }
    return KIV_OK;
}

int ServiceDiscoveryService::getTypes(ClientSessionInfo&, kiv_string_list_t& list)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("ServiceDiscoveryService::getTypes()"));
    // Every call rereads the template directory, so new or removed .sdt files show up without a
    // restart.
    _templates.reload();
    QStringList types = _templates.serviceTypes();
    // Drops the types past CppXdr::MAX_ARRAY, logging how many were left out.
    keepTypesForOneAnswer(types);
    list.num_strings = 0;
    list.strings = nullptr;
    if (types.isEmpty())
        return KIV_OK;
    // calloc leaves unfilled slots null if a duplication fails partway through.
    list.strings = static_cast<unsigned char**>(std::calloc(size_t(types.size()), sizeof(unsigned char*)));
    if (!list.strings)
        return KIV_ERR_NO_MEMORY;
    list.num_strings = size_t(types.size());
    for (int i = 0; i < types.size(); ++i)
        if (!(list.strings[i] = cppstrduputf8(types[i], false)))
            return KIV_ERR_NO_MEMORY;
    return KIV_OK;
}

// Sends the query to each selected backend under its own id. It succeeds if any backend accepted;
// otherwise it returns the first backend's error. For example, with two backends where the first
// has no template (invalid parameter) and the second accepts, the result is KIV_OK; if both
// refuse, the first error is returned.
int ServiceDiscoveryService::execute(ClientSessionInfo& client, const kiv_sd_query_impl_t& query)
{
    const Backends backends = findImplementations(client, query);
    // No backend matches the type/id combination, so nothing is recorded and the client gets
    // service unavailable.
    if (backends.empty()) {
        log_error(QStringLiteral("Invalid Backend Type/Id combination: type=")
                  + QLatin1String(backendTypeToAscii(int(query.attr.type))) + QStringLiteral(", id=")
                  + QString::number(query.attr.backend));
        return KIV_ERR_SERVICE_UNAVAILABLE;
    }
    const QString serviceType = QStringFromUtf8(query.service_type);
    const QString domain = QStringFromUtf8(query.domain_search);
    _templates.reload();
    std::vector<int> results;
    for (const auto& backend : backends) {
        const QString& name = backend.first;
        const uint32_t type = backend.second;
        // A template for the backend type wins. A DNS-SD backend without one uses the service type
        // itself as its query text; other backend types without a template get invalid parameter.
        // An empty template query is non-null, so it still goes out.
        QString text = _templates.query(serviceType, int(type));
        if (text.isNull() && type == KIV_SD_BACKEND_TYPE_DNS_SD)
            text = serviceType;
        if (text.isNull()) {
            KIV_LOG(_logger, Logger::debug,
                    QStringLiteral("No query format for client ") + QString::number(client.getId())
                        + QStringLiteral(" service ") + serviceType + QStringLiteral(" on domain '") + domain
                        + QStringLiteral("' for backend ") + QString::number(type) + QLatin1Char('/') + name);
            results.push_back(KIV_ERR_INVALID_PARAMETER);
            continue;
        }
        // An id is only taken for a backend that is actually sent a query.
        const uint64_t id = nextQueryId();
        XdrRecord<kiv_pdisp_sd_query> backendQuery;
        backendQuery.value.handle = id;
        backendQuery.value.attr.specific = cppstrduputf8(text);
        backendQuery.value.attr.netif = query.attr.netif;
        // A null copy of empty text is accepted. Only a null copy of non-empty text, or a failed
        // domain copy, counts as out of memory, and then only for this backend.
        if ((!text.isEmpty() && !backendQuery.value.attr.specific)
            || kivCopy(backendQuery.value.attr.domain_search, query.domain_search) < 0) {
            results.push_back(KIV_ERR_NO_MEMORY);
            continue;
        }
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("ServiceDiscoveryService::execute(0x") + hex(id) + QStringLiteral(", ") + text
                    + QStringLiteral(") for backend ") + name);
        const int r = _protocolDispatcher.callImplementation(client, fid::protocol::SdBackendExecute, name,
                                                             backendQuery.value);
        results.push_back(r);
        // A refusing backend is never recorded, so no report or cancel can later refer to its id.
        if (r < 0) {
            log_error(QStringLiteral("Backend ") + name + QStringLiteral(" refused to execute the query: ")
                      + QLatin1String(kiv_get_strerror(r)));
            continue;
        }
        // Recorded in all three maps only after the backend accepted: _queries for reports,
        // _clientQueries for the final event and cancel, and _backends for when the backend is
        // disabled.
        _queries[id] = BackendQuery{query.handle, client.getId(), name};
        _clientQueries[clientQueryKey(client.getId(), query.handle)].append(id);
        _backends[name].append(id);
    }
    // results is never empty, because each selected backend adds exactly one entry.
    for (int r : results)
        if (r == KIV_OK)
            return KIV_OK;
    return results.front();
}

// Forwards one backend result to the owning client as a new-result event carrying the client's own
// handle, not the backend id. It checks the id, the reporting backend, the client query and the
// result part before copying anything.
int ServiceDiscoveryService::queryResult(ClientSessionInfo&, const kiv_sdisp_sd_query_result& record)
{
    const uint64_t id = record.handle;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("ServiceDiscoveryService::queryResult(0x") + hex(id) + QLatin1Char(')'));
    // A report for a query whose client went is swallowed with success, since no one is left to
    // receive it.
    if (!reportable(id, "result"))
        return KIV_OK;
    const auto query = _queries.find(id);
    if (query == _queries.end()) {
        log_error(QStringLiteral("Unknown query 0x") + hex(id));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const QString reporter = QString::fromLocal8Bit(record.name);
    const BackendQuery& pending = query->second;
    // Only the backend the id was sent to may report a result for it; a mismatched result is
    // refused, not forwarded.
    if (reporter != pending.backend) {
        log_error(QStringLiteral("Backend result (") + reporter + QStringLiteral(" ) not matching backend query!"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (_clientQueries.count(clientQueryKey(pending.clientId, pending.handle)) == 0) {
        log_error(QStringLiteral("No NB matching query for 0x") + hex(id));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!record.result) {
        log_error(QStringLiteral("Query 0x") + hex(id) + QStringLiteral(" reported a result without its result part"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    XdrRecord<kiv_sd_event> event;
    event.value.handle = pending.handle;
    event.value.result.res = static_cast<kiv_sd_query_result_t*>(std::calloc(1, sizeof(kiv_sd_query_result_t)));
    if (!event.value.result.res)
        return KIV_ERR_NO_MEMORY;
    kiv_sd_query_result_t& copy = event.value.result.res[0];
    if (!copyXdrRecord(record.result->result, copy)) {
        log_error(QStringLiteral("Query 0x") + hex(id) + QStringLiteral(": a result that cannot be copied is dropped"));
        return KIV_ERR_FAILED;
    }
    event.value.result.num_res = 1;
    // A result copied without an extension gets one allocated, so every forwarded result carries
    // backend_id.
    if (!copy.extension) {
        copy.extension = static_cast<kiv_sd_query_result_ext_t*>(std::calloc(1, sizeof(kiv_sd_query_result_ext_t)));
        if (!copy.extension)
            return KIV_ERR_NO_MEMORY;
    }
    // Same hash as the ids getBackends reports, so the client can tell which backend found the
    // service.
    copy.extension->backend_id = textHash(pending.backend);
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("Query 0x") + hex(id) + QStringLiteral(" got a new result from backend ") + reporter);
    // The session is gone but clientGone has not run yet. The result is dropped, but the query
    // stays recorded, so its completion still clears the maps.
    if (!ClientSessionInfo::getClientSessionInfo(pending.clientId)) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Query 0x") + hex(id) + QStringLiteral(" result dropped: its client ")
                    + QString::number(pending.clientId) + QStringLiteral(" is gone"));
        return KIV_OK;
    }
    return _clientManager.getSubscriptionRegistry().dispatch(uint32_t(KIV_EVENT_SD_QUERY_NEW_RESULT), event.value,
                                                             pending.clientId);
}

// Ends one backend's part of a client query. The id leaves _queries, the client query's list and
// the backend's list; when the client query's list becomes empty, it is removed and the final
// event goes out. For example, a query sent to two backends gets its final event only on the
// second completion; the first logs "Still waiting for 1".
int ServiceDiscoveryService::queryCompleted(ClientSessionInfo&, const kiv_sdisp_sd_query_complete& record)
{
    const uint64_t id = record.handle;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("ServiceDiscoveryService::queryCompleted(0x") + hex(id) + QLatin1Char(')'));
    if (!reportable(id, "completion"))
        return KIV_OK;
    const auto query = _queries.find(id);
    if (query == _queries.end()) {
        log_error(QStringLiteral("Unknown query 0x") + hex(id));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Copied before the erase, because the erase destroys the element the iterator points to. The
    // id is removed before the checks below, so it is gone even if they fail.
    const BackendQuery pending = query->second;
    _queries.erase(query);
    const QString reporter = QString::fromLocal8Bit(record.name);
    // Unlike a result, a completion from a mismatching backend still ends the query; the mismatch
    // is only logged.
    if (reporter != pending.backend)
        log_error(QStringLiteral("Backend result (") + reporter + QStringLiteral(" ) not matching backend query!"));
    const uint64_t key = clientQueryKey(pending.clientId, pending.handle);
    const auto clientQuery = _clientQueries.find(key);
    if (clientQuery == _clientQueries.end()) {
        log_error(QStringLiteral("No NB matching query for 0x") + hex(id));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!clientQuery->second.removeOne(id)) {
        log_error(QStringLiteral("Query 0x") + hex(id) + QStringLiteral(" not found"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    _backends[pending.backend].removeOne(id);
    if (clientQuery->second.isEmpty()) {
        _clientQueries.erase(clientQuery);
        return sendFinalEvent(pending.clientId, pending.handle);
    }
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("Query 0x") + hex(pending.handle) + QStringLiteral(". Still waiting for ")
                + QString::number(clientQuery->second.size()) + QStringLiteral(" notification(s)"));
    return KIV_OK;
}

// The final event carries no result and the error KIV_ERR_NO_MORE_RESOURCE. If the client's
// session is already gone, nothing is sent and success is returned.
int ServiceDiscoveryService::sendFinalEvent(uint32_t clientId, uint32_t handle)
{
    if (!ClientSessionInfo::getClientSessionInfo(clientId)) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Query 0x") + hex(handle) + QStringLiteral(" final event dropped: its client ")
                    + QString::number(clientId) + QStringLiteral(" is gone"));
        return KIV_OK;
    }
    XdrRecord<kiv_sd_event> event;
    event.value.handle = handle;
    event.value.error = KIV_ERR_NO_MORE_RESOURCE;
    return _clientManager.getSubscriptionRegistry().dispatch(uint32_t(KIV_EVENT_SD_QUERY_NEW_RESULT), event.value,
                                                             clientId);
}

// Ends a client query without a final event. Every still-recorded id leaves _queries and its
// backend's list, and that backend is asked to cancel it. Ids already completed or aborted are
// skipped. A backend's cancel failure is logged, and the call still succeeds.
int ServiceDiscoveryService::cancel(ClientSessionInfo& client, const uint32_t& handle)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("ServiceDiscoveryService::cancel(0x") + hex(handle));
    const uint64_t key = clientQueryKey(client.getId(), handle);
    const auto clientQuery = _clientQueries.find(key);
    if (clientQuery == _clientQueries.end()) {
        log_error(QStringLiteral("Trying to cancel non-existing query: 0x") + hex(key));
        return KIV_ERR_INVALID_HANDLE;
    }
    // Taken out first: a backend's cancel must not find the entry half emptied.
    const QList<uint64_t> ids = clientQuery->second;
    _clientQueries.erase(clientQuery);
    for (uint64_t id : ids) {
        const auto query = _queries.find(id);
        if (query == _queries.end())
            continue;
        const QString backend = query->second.backend;
        _queries.erase(query);
        _backends[backend].removeOne(id);
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("ServiceDiscoveryService::cancel(0x") + hex(id) + QStringLiteral(") for backend ")
                    + backend);
        if (_protocolDispatcher.callImplementation(client, fid::protocol::SdBackendCancel, backend, id) < 0)
            log_error(QStringLiteral("Backend ") + backend + QStringLiteral("failed to cancel the query"));
    }
    return KIV_OK;
}

// Runs on any change to a watched backend's "enabled" key, but only acts when the backend turns
// disabled; a missing key counts as enabled. Each pending query is then ended as if it had
// completed: its id leaves the maps, and a client query whose last id belonged to this backend
// gets its final event.
void ServiceDiscoveryService::backendStatusChanged(QObject* sender)
{
    auto* notifier = qobject_cast<ConfValueNotifier*>(sender);
    if (!notifier)
        return;
    const QString name = notifier->section();
    if (DynConf::instance().getBool(name, QStringLiteral("enabled"), true))
        return;
    // A stopped backend reports nothing more: its type discoveries stop waiting for it.
    dropAwaitedBackend(textHash(name));
    QList<uint64_t>& pending = _backends[name];
    if (pending.isEmpty())
        return;
    KIV_LOG(_logger, Logger::warn,
            QStringLiteral("Backend ") + name + QStringLiteral(" has been stopped with ")
                + QString::number(pending.size()) + QStringLiteral(" pending querie(s)"));
    // Copied and cleared before the loop, so the backend's list is empty afterwards even when ids
    // are skipped.
    const QList<uint64_t> ids = pending;
    pending.clear();
    for (uint64_t id : ids) {
        const auto query = _queries.find(id);
        if (query == _queries.end())
            continue;
        const BackendQuery aborted = query->second;
        _queries.erase(query);
        const auto clientQuery = _clientQueries.find(clientQueryKey(aborted.clientId, aborted.handle));
        // Every other query of the backend still gets its end.
        if (clientQuery == _clientQueries.end() || !clientQuery->second.removeOne(id)) {
            KIV_LOG(_logger, Logger::debug,
                    QStringLiteral("Query 0x") + hex(id) + QStringLiteral(" not associated with backend!"));
            continue;
        }
        KIV_LOG(_logger, Logger::warn, QStringLiteral("Query 0x") + hex(id) + QStringLiteral(" has been aborted"));
        if (clientQuery->second.isEmpty()) {
            _clientQueries.erase(clientQuery);
            sendFinalEvent(aborted.clientId, aborted.handle);
        }
    }
}

int ServiceDiscoveryService::clientGone(ClientSessionInfo& client)
{
    // The client's queries end now, before its subscriptions go: nothing of theirs is raised
    // afterwards. Reports the backends posted before are dropped when they arrive.
    std::vector<uint32_t> handles;
    // A client query key holds the client id in its upper 32 bits and the handle in its lower 32:
    // client 3 with handle 7 gives 0x0000000300000007.
    for (const auto& entry : _clientQueries)
        if (uint32_t(entry.first >> 32) == client.getId())
            handles.push_back(uint32_t(entry.first));
    bool ended = false;
    for (uint32_t handle : handles) {
        // Ids are marked before cancel runs, because cancel takes the id list out of
        // _clientQueries.
        for (uint64_t id : _clientQueries[clientQueryKey(client.getId(), handle)]) {
            _ownerGone.insert(id);
            ended = true;
        }
        cancel(client, handle);
    }
    // The clear is queued behind the reports already posted, so those run first and reportable
    // drops them. The clear is only queued when at least one id was marked.
    if (ended)
        QMetaObject::invokeMethod(this, [this] { _ownerGone.clear(); }, Qt::QueuedConnection);
    // Every backend that implements SdBackendClientGone is told, whether or not the client had
    // queries.
    _protocolDispatcher.broadcast(client, fid::protocol::SdBackendClientGone);
    return KIV_OK;
}

bool ServiceDiscoveryService::reportable(uint64_t id, const char* what)
{
    // An id stays marked only until the queued clear runs. A report arriving after that is not
    // filtered here, and queryResult or queryCompleted then refuse it as an unknown query.
    if (_ownerGone.count(id) == 0)
        return true;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("Query 0x") + hex(id) + QLatin1Char(' ') + QLatin1String(what)
                + QStringLiteral(" dropped: its client is gone"));
    return false;
}

int ServiceDiscoveryService::setTemplateDir(ClientSessionInfo&, const kiv_test_data_t& data)
{
    // A null char_data gives an empty directory. reload then reads nothing, so getTypes lists no
    // types and only DNS-SD backends can still run queries, using the service type as text.
    _templates.setDirectory(QString::fromUtf8(data.char_data ? data.char_data : ""));
    return KIV_OK;
}

} // namespace kiv
