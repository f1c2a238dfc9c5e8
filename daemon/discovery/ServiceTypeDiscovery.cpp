// Service-type discovery: the client's request for the service types of a domain, the
// backends' reports and the one event that joins the template types with the discovered ones.
#include "discovery/ServiceDiscoveryService.h"

#include "discovery/TextHash.h"

#include "core/SubscriptionRegistry.h"

#include "capi/KivUtil.h"
#include "xdr/XdrRecord.h"
#include "kiv/FunctionIds.h"

#include <cstdlib>

namespace kiv {

// The key under which each client's type-discovery state is stored in its session. discoverTypes
// creates that state; the result and cleanup paths look it up.
const QString ServiceDiscoveryService::DiscoveredTypesClientData::clientDataKey =
    QStringLiteral("DiscoveredTypesClientData");

// Starts one type discovery for the client's domain. The request id handed back is the domain's
// textHash. Each backend that accepts the broadcast is recorded as awaited until it reports or is
// dropped.
int ServiceDiscoveryService::discoverTypes(ClientSessionInfo& client, unsigned char* const& domain,
                                           uint64_t& requestId)
{
    const QString domainText = QStringFromUtf8(domain);
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("ServiceDiscoveryService::discoverTypes(domain=") + domainText
                + QStringLiteral(") for client ") + QString::number(client.getId()));
    // The same domain text always gives the same id, so a second call for a domain reuses the
    // client's entry. That call is refused while any backend is still awaited.
    const uint64_t id = textHash(domainText);
    requestId = id;
    auto* data = client.getOrCreateData<DiscoveredTypesClientData>(DiscoveredTypesClientData::clientDataKey);
    auto entry = data->requests.find(id);
    // Backends are listed only when the client has no entry for this id. A listing error passes
    // its negative code back, and an empty list gives KIV_ERR_SERVICE_UNAVAILABLE.
    if (entry == data->requests.end()) {
        XdrRecord<kiv_sd_backend_list_t> backends;
        const int r = getBackends(client, backends.value);
        if (r < 0) {
            log_error(QStringLiteral("DiscoverTypes: failed to get backends (") + QString::number(r)
                      + QLatin1Char(')'));
            return r;
        }
        if (backends.value.num_backends == 0) {
            KIV_LOG(_logger, Logger::warn,
                    QStringLiteral("No backend has been found to issue the dynamic service types discovery"));
            return KIV_ERR_SERVICE_UNAVAILABLE;
        }
        entry = data->requests.emplace(id, DiscoveredTypesClientData::Request()).first;
    } else if (!entry->second.awaited.isEmpty()) {
        log_error(QStringLiteral("An existing request for service types discovery on domain ") + domainText
                  + QStringLiteral(" is still pending."));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    // Awaited are exactly the backends that took the request: a refusal leaves the others in.
    const CallDispatcher::FunctionList functions = _protocolDispatcher.getCheckedFunctions(
        fid::protocol::SdBackendDiscoverTypes, kivTypeName<unsigned char*>(), nullptr);
    _protocolDispatcher.reportUnimplementedBroadcast(functions.empty(), fid::protocol::SdBackendDiscoverTypes);
    QSet<uint32_t> awaited;
    QStringList awaitedNames;
    // A thrown KivException becomes its code, so a throwing backend counts as a refusal, like a
    // negative return. The loop then goes on to the other backends.
    for (Function* function : functions) {
        int r;
        try {
            r = static_cast<FunctionBaseIn<unsigned char*>*>(function)->invoke(client, domain);
        } catch (const KivException& e) {
            r = e.code();
        }
        if (r >= 0) {
            const QString name = function->getImplementation()->name();
            // The awaited id is the hash of the implementation's name, the same value a backend
            // reports as backend_id.
            awaited.insert(textHash(name));
            awaitedNames.append(name);
        }
    }
    // No backend accepted the request, so the entry is dropped and a later call starts afresh.
    if (awaited.isEmpty()) {
        data->requests.erase(entry);
        KIV_LOG(_logger, Logger::debug, QStringLiteral("DiscoverTypes: no protocols support service type discovery"));
        return KIV_ERR_NO_RESOURCES;
    }
    entry->second.awaited = awaited;
    // A backend switched off while the request waits must not leave it waiting for ever.
    for (const QString& name : awaitedNames)
        watchBackend(name);
    return KIV_OK;
}

int ServiceDiscoveryService::typesDiscoveryResult(ClientSessionInfo& client, const kiv_sdisp_sd_types_discovery& record)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("ServiceDiscoveryService::typesDiscoveryResult() for client ")
                + QString::number(client.getId()));
    // Null when this client never started a discovery.
    auto* data = client.getData<DiscoveredTypesClientData>(DiscoveredTypesClientData::clientDataKey);
    if (!data) {
        log_error(QStringLiteral("typesDiscoveryResult: client info does not contain type discovery data!"));
        return KIV_ERR_FAILED;
    }
    // operator[] yields an empty Request for an unknown handle. Its empty awaited set makes the
    // check below refuse the report.
    DiscoveredTypesClientData::Request& request = data->requests[record.handle];
    if (!request.awaited.contains(record.backend_id)) {
        log_error(QStringLiteral("ServiceDiscoveryService::typesDiscoveryResult results for unknown protocol ")
                  + QString::number(record.backend_id));
        return KIV_ERR_INVALID_HANDLE;
    }
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("ServiceDiscoveryService::typesDiscoveryResult results for protocol ")
                + QString::number(record.backend_id));
    // The backend is removed before its types are taken, so a second report from the same backend
    // is refused. Null strings in its list are skipped.
    request.awaited.remove(record.backend_id);
    for (size_t i = 0; i < record.types.num_strings; ++i)
        if (record.types.strings[i])
            request.types.append(QStringFromUtf8(record.types.strings[i]));
    // Only the last awaited report completes the request; earlier reports just add their types.
    if (!request.awaited.isEmpty())
        return KIV_OK;
    return completeTypeDiscovery(client.getId(), *data, record.handle);
}

int ServiceDiscoveryService::completeTypeDiscovery(uint32_t clientId, DiscoveredTypesClientData& data,
                                                   uint64_t requestId)
{
    const auto entry = data.requests.find(requestId);
    if (entry == data.requests.end())
        return KIV_ERR_FAILED;
    // Templates are reread at every completion, so edits to the template directory show in the
    // next answer.
    _templates.reload();
    QStringList types = _templates.serviceTypes();
    // Template types come first in ascending order, then discovered ones in arrival order, and
    // removeDuplicates keeps the first occurrence. For example, templates [a, b] and discovered
    // [c, a] give [a, b, c] before the cut to one answer's size.
    types.append(entry->second.types);
    types.removeDuplicates();
    keepTypesForOneAnswer(types);
    // The request is erased before the event is built, so it is gone even when an allocation below
    // fails.
    data.requests.erase(entry);

    XdrRecord<kiv_sd_types_event> event;
    event.value.handle = requestId;
    if (!types.isEmpty()) {
        // calloc zeroes the array, so slots left unfilled after a failed copy stay null.
        event.value.types.strings =
            static_cast<unsigned char**>(std::calloc(size_t(types.size()), sizeof(unsigned char*)));
        if (!event.value.types.strings)
            return KIV_ERR_NO_MEMORY;
        event.value.types.num_strings = size_t(types.size());
        for (int i = 0; i < types.size(); ++i)
            if (!(event.value.types.strings[i] = cppstrduputf8(types[i], false)))
                return KIV_ERR_NO_MEMORY;
    }
    // The event is dispatched only to the client that asked.
    return _clientManager.getSubscriptionRegistry().dispatch(uint32_t(KIV_EVENT_SD_SERVICE_TYPES_RESULT), event.value,
                                                             clientId);
}

// Runs when a watched backend goes away. Each request that waited for it stops waiting, and a
// request left waiting for nobody completes with the types gathered so far.
void ServiceDiscoveryService::dropAwaitedBackend(uint32_t backendId)
{
    for (ClientSessionInfo* client : ClientSessionInfo::getAll()) {
        auto* data = client->getData<DiscoveredTypesClientData>(DiscoveredTypesClientData::clientDataKey);
        if (!data)
            continue;
        // Ids are collected first because completeTypeDiscovery erases from the map being walked.
        std::vector<uint64_t> complete;
        for (auto& request : data->requests)
            if (request.second.awaited.remove(backendId) && request.second.awaited.isEmpty())
                complete.push_back(request.first);
        for (uint64_t requestId : complete)
            completeTypeDiscovery(client->getId(), *data, requestId);
    }
}

} // namespace kiv
