/*
 * Exposes DNS-SD service discovery as a protocol instance. The constructor registers the backend's
 * contract functions, and start() builds a query factory plus a manager that runs queries through
 * it. Each contract call is then forwarded to that manager, and calls made while stopped return
 * KIV_ERR_SERVICE_UNAVAILABLE. The descriptor function hands out one static descriptor whose
 * factory creates the adapter.
 */
#include "discovery/DNSSDAdapter.h"

#include "discovery/DNSSDQueryManager.h"

#include "core/ProtocolInstance.h"

#include "capi/KivUtil.h"
#include "kiv/ServiceRegistration.h"

#include <exception>
#include <memory>

namespace kiv {

namespace {

// The protocol instance "DNS_SD": the service-discovery backend contract over DNS-SD queries.
// Its query manager exists exactly while it is started.
class DNSSDAdapter : public ProtocolInstance {
public:
    DNSSDAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
        : ProtocolInstance(QStringLiteral("DNS_SD"), serviceDispatcher, protocolDispatcher)
    {
        contract::registerDnsSdProtocolFunctions(_functions, this);
    }
    // Stopping first deletes the manager and its queries, and only then are the registered
    // functions removed.
    ~DNSSDAdapter() override
    {
        stop();
        _functions.unregisterAll();
    }

    bool isRunning() override { return _manager != nullptr; }
    // A repeated start keeps the running manager. The factory is made first because the manager is
    // given a reference to it.
    int start() override
    {
        if (!_manager) {
            _factory = std::make_unique<DNSSDQueryFactory>();
            _manager = std::make_unique<DNSSDQueryManager>(*_factory, _serviceDispatcher);
        }
        return KIV_OK;
    }
    // The manager goes before the factory it refers to. Stopping an adapter that is already
    // stopped does nothing more.
    int stop() override
    {
        _manager.reset();
        _factory.reset();
        return KIV_OK;
    }

    int getInfo(ClientSessionInfo&, kiv_psb_sd_info& info)
    {
        info.type = KIV_SD_BACKEND_TYPE_DNS_SD;
        info.version = 1;
        info.name = kiv_strdup(reinterpret_cast<const unsigned char*>("KIV DNS_SD"));
        info.vendor_name = kiv_strdup(reinterpret_cast<const unsigned char*>("ORVAN"));
        // Both names are allocated, and if either allocation fails the call reports
        // KIV_ERR_NO_MEMORY.
        return info.name && info.vendor_name ? KIV_OK : KIV_ERR_NO_MEMORY;
    }
    // While stopped the backend answers as an absent one, without a manager to touch.
    int executeQuery(ClientSessionInfo& client, const kiv_pdisp_sd_query& query)
    {
        if (!_manager)
            return KIV_ERR_SERVICE_UNAVAILABLE;
        // An exception from the manager becomes KIV_ERR_FAILED, so no exception leaves the
        // contract call.
        try {
            return _manager->execute(client.getId(), query.handle, query.attr);
        } catch (const std::exception&) {
            log_error(QStringLiteral("Failed to execute DNS-SD query %1.").arg(query.handle));
            return KIV_ERR_FAILED;
        }
    }
    int cancelQuery(ClientSessionInfo&, const uint64_t& id)
    {
        if (!_manager)
            return KIV_ERR_SERVICE_UNAVAILABLE;
        _manager->cancel(id);
        return KIV_OK;
    }
    int discoverTypes(ClientSessionInfo& client, unsigned char* const& domain)
    {
        return _manager ? _manager->discoverTypes(client.getId(), domain) : KIV_ERR_SERVICE_UNAVAILABLE;
    }
    // Only the client's type discoveries are cancelled here; its service queries stay.
    int clientGone(ClientSessionInfo& client)
    {
        if (!_manager)
            return KIV_ERR_SERVICE_UNAVAILABLE;
        _manager->cancelTypesDiscovery(client.getId());
        return KIV_OK;
    }

private:
    std::unique_ptr<DNSSDQueryFactory> _factory;
    std::unique_ptr<DNSSDQueryManager> _manager;
};

} // namespace

ProtocolInstance* createDnsSdAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
{
    return new DNSSDAdapter(serviceDispatcher, protocolDispatcher);
}

const ProtocolDescriptor* dnsSdProtocolDescriptor()
{
    static const ProtocolDescriptor descriptor{"DNS_SD", false, &createDnsSdAdapter};
    return &descriptor;
}

} // namespace kiv
