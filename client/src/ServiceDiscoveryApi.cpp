// Service discovery: back ends and service types of the daemon, queries whose results arrive as
// events, and the results' extensions.

#include "ApiHelpers.h"
#include "EventAttr.h"
#include "SdQueryTable.h"
#include "kiv/EventTable.h"
#include "kiv/ServiceDiscoveryInterface.h"

#include <cstdlib>
#include <cstring>

using namespace kiv;

namespace {

// All bits set; the default netif given to new query attributes and new queries.
constexpr uint64_t AllInterfaces = ~uint64_t(0);

// The table's view of the client library.
class ClientBackend : public SdQueryTable::Backend {
public:
    // Started means a client currently exists.
    bool isStarted() override { return KivClient::get() != nullptr; }
    void checkSubscription() override
    {
        // Does nothing when there is no client; with a client, it warns when query results are not
        // subscribed.
        if (KivClient* client = KivClient::get())
            client->checkEventSubscription(KIV_EVENT_SD_QUERY_NEW_RESULT, "kiv_sd_query_execute");
    }
    void registerShutdown(SdQueryTable& table) override
    {
        if (KivClient* client = KivClient::get())
            client->registerShutdownCallback([&table](KivClient&) { table.shutdown(); });
    }
    int execute(const kiv_sd_query_impl_t& query) override
    {
        KivClient* client = KivClient::get();
        // Returns KIV_ERR_NO_INIT if the client has gone between the table's started check and
        // this call.
        return client ? client->getServiceDiscovery()->execute(client->getClientSession(), query) : KIV_ERR_NO_INIT;
    }
    int cancel(uint32_t handle) override
    {
        KivClient* client = KivClient::get();
        return client ? client->getServiceDiscovery()->cancel(client->getClientSession(), handle) : KIV_ERR_NO_INIT;
    }
    void logError(const std::string& text) override { log_error(QString::fromStdString(text)); }
    void logInfo(const std::string& text) override
    {
        KIV_LOG(LoggerRepository::getLogger("client"), Logger::info, QString::fromStdString(text));
    }
};

// The table's release function: frees the query's members, then the record.
void releaseQuery(kiv_sd_query_impl_t* record) { freeRecord(record); }

unsigned char* dupUtf8(const unsigned char* text)
{
    // Gives a strdup copy, or null when allocation fails; text must not be null.
    return reinterpret_cast<unsigned char*>(strdup(reinterpret_cast<const char*>(text)));
}

template <class T, class Get>
kiv_err_t getList(T** out, const char* nullMessage, const char* notStarted, Get get)
{
    // A null out is refused without being written. When the client is not started, *out is set to
    // null before KIV_ERR_NO_INIT is returned.
    if (!out)
        return refuse(nullMessage);
    KivClient* client = startedClient(notStarted);
    if (!client) {
        *out = nullptr;
        return KIV_ERR_NO_INIT;
    }
    // getInto fills the list through the supplied getter, which is called with the client's
    // service-discovery interface and session.
    return getInto(out, [client, &get](T& list) { return get(*client->getServiceDiscovery(), client->getClientSession(), list); });
}

bool clientGone()
{
    if (KivClient::get())
        return false;
    // Logs the error and reports true when no client exists, so the event wrappers return without
    // calling the application.
    log_error(QStringLiteral("sd_dispatch called after kiv_exit?"));
    return true;
}

} // namespace

SdQueryTable& SdQueryTable::instance()
{
    // The backend is constructed before the table, so as function-statics it is destroyed after
    // the table.
    static ClientBackend backend;
    static SdQueryTable table(backend, releaseQuery);
    return table;
}

kiv_err_t kiv_sd_query_attr_create(kiv_sd_query_attr** attr)
{
    if (!attr)
        return refuse("kiv_sd_query_attr_create called with a NULL attr");
    kiv_sd_query_attr* record = allocRecord<kiv_sd_query_attr>();
    if (!record)
        return KIV_ERR_NO_MEMORY;
    // A fresh attribute record is zero-filled except netif, which defaults to AllInterfaces.
    record->netif = AllInterfaces;
    *attr = record;
    return KIV_OK;
}

kiv_err_t kiv_sd_query_attr_set_backend(kiv_sd_query_attr* attr, kiv_sd_backend_type type, uint64_t backend_id)
{
    if (!attr)
        return refuse("kiv_sd_query_attr_set_backend called with a NULL attr parameter");
    // The backend type and backend id are always set together.
    attr->type = type;
    attr->backend = backend_id;
    return KIV_OK;
}

kiv_err_t kiv_sd_query_attr_set_netif(kiv_sd_query_attr* attr, uint64_t netif)
{
    if (!attr)
        return refuse("kiv_sd_query_attr_set_netif called with a NULL attr parameter");
    attr->netif = netif;
    return KIV_OK;
}

void kiv_sd_query_attr_free(kiv_sd_query_attr* attr) { freeRecord(attr); }

kiv_err_t kiv_sd_backend_get_all(kiv_sd_backend_list_t** backends)
{
    return getList(backends, "kiv_sd_backend_get_all called with NULL backends", "kiv_sd_backend_get_all called before kiv_init",
                   [](ServiceDiscoveryInterface& s, ClientSessionInfo& c, kiv_sd_backend_list_t& l) { return s.getBackends(c, l); });
}

void kiv_sd_backend_list_free(kiv_sd_backend_list_t* list) { freeRecord(list); }

kiv_err_t kiv_sd_service_type_get_all(kiv_string_list_t** types)
{
    return getList(types, "kiv_sd_service_type_get_all called with NULL types", "kiv_sd_service_type_get_all called before kiv_init",
                   [](ServiceDiscoveryInterface& s, ClientSessionInfo& c, kiv_string_list_t& l) { return s.getTypes(c, l); });
}

kiv_err_t kiv_sd_discover_service_types(const unsigned char* domain_search, uint64_t* handle)
{
    KivClient* client = startedClient("kiv_sd_discover_service_types called before kiv_init");
    if (!client)
        return KIV_ERR_NO_INIT;
    if (!domain_search || !handle)
        return refuse("kiv_sd_discover_service_types: domain_search or handle is NULL");
    // Without the subscription the types would arrive unseen.
    if (!client->checkEventSubscription(KIV_EVENT_SD_SERVICE_TYPES_RESULT, "kiv_sd_discover_service_types"))
        return KIV_ERR_INVALID_SEQUENCE;
    // discoverTypes takes a non-const pointer, hence the cast; the caller's string is passed as it
    // is.
    unsigned char* const domain = const_cast<unsigned char*>(domain_search);
    uint64_t discovery = 0;
    const int rc = client->getServiceDiscovery()->discoverTypes(client->getClientSession(), domain, discovery);
    // The handle is written only when the call succeeds.
    if (rc >= 0)
        *handle = discovery;
    return rc;
}

kiv_err_t kiv_sd_query_create(const unsigned char* service_type, const unsigned char* domain_search, const kiv_sd_query_attr* attr,
                              kiv_sd_query** query)
{
    if (!query)
        return refuse("kiv_sd_query_create called with NULL query");
    if (!service_type) {
        *query = nullptr;
        return refuse("kiv_sd_query_create called with NULL service_type");
    }
    kiv_sd_query* record = allocRecord<kiv_sd_query>();
    if (!record)
        return KIV_ERR_NO_MEMORY;
    record->service_type = dupUtf8(service_type);
    // domain_search is optional and stays null when not given.
    record->domain_search = domain_search ? dupUtf8(domain_search) : nullptr;
    // netif starts at AllInterfaces and is overwritten when attr is given, because copyRecord
    // replaces the whole attr member.
    record->attr.netif = AllInterfaces;
    if (!record->service_type || (domain_search && !record->domain_search)) {
        // freeRecord releases whichever string was duplicated before freeing the record.
        freeRecord(record);
        return KIV_ERR_NO_MEMORY;
    }
    if (attr && copyRecord(record->attr, *attr) != KIV_OK) {
        freeRecord(record);
        return KIV_ERR_FAILED;
    }
    // The table takes ownership of the record and writes its handle into it; the handle returned
    // here is not used. The application refers to the query only by this pointer.
    SdQueryTable::instance().insert(record);
    *query = record;
    return KIV_OK;
}

kiv_err_t kiv_sd_query_execute(kiv_sd_query* query)
{
    if (!query)
        return refuse("kiv_sd_query_execute called with NULL query");
    // Only null is checked here. Any other pointer, including one already destroyed, is checked by
    // the table against its map.
    return SdQueryTable::instance().execute(query);
}

kiv_err_t kiv_sd_query_cancel(kiv_sd_query* query)
{
    if (!query)
        return refuse("kiv_sd_query_cancel called with NULL query");
    return SdQueryTable::instance().cancel(query);
}

kiv_err_t kiv_sd_query_destroy(kiv_sd_query* query)
{
    if (!query)
        return refuse("kiv_sd_query_destroy called with a NULL query");
    return SdQueryTable::instance().destroy(query);
}

kiv_err_t kiv_sd_query_result_get_backend_id(const kiv_sd_query_result_t* result, uint64_t* backend_id)
{
    // The checks run in order: result, then its extension, then the output pointer.
    if (!result)
        return refuse("kiv_sd_query_result_get_backend_id called with NULL result");
    if (!result->extension)
        return refuse("kiv_sd_query_result_get_backend_id called with NULL extension");
    if (!backend_id)
        return refuse("kiv_sd_query_result_get_backend_id called with NULL backend_id");
    *backend_id = result->extension->backend_id;
    return KIV_OK;
}

kiv_err_t kiv_sd_query_result_get_properties(const kiv_sd_query_result_t* result, kiv_binary_map_t** properties)
{
    if (!result)
        return refuse("kiv_sd_query_result_get_properties called with NULL result");
    if (!result->extension)
        return refuse("kiv_sd_query_result_get_properties called with NULL extension");
    if (!properties)
        return refuse("kiv_sd_query_result_get_properties called with NULL properties");
    *properties = cloneRecord(&result->extension->properties);
    return KIV_OK;
}

kiv_err_t kiv_event_attr_sd_query_handler_set(kiv_event_attr_t* attr, kiv_event_sd_query_handler handler)
{
    if (!attr)
        return refuse("kiv_event_attr_sd_query_handler_set called with NULL attr");
    EventHandler* wrapped = nullptr;
    if (handler)
        wrapped = makeEventHandler([handler](const kiv_event_notification& n, kiv_event_ctx ctx) {
            // Events that arrive after kiv_exit are dropped.
            if (clientGone())
                return;
            const kiv_sd_event_t* event = EventRow<kiv_sd_event_t>::payload(n);
            if (!event) {
                log_error(QStringLiteral("Received a SD event without payload"));
                return;
            }
            // Keeps the query alive while the application looks at it.
            const SdQueryTable::EntryRef entry = SdQueryTable::instance().forEvent(event->handle, event->error);
            if (entry)
                handler(n.event, entry->record(), &event->result, event->error, ctx);
        });
    attr->setSubscription(wrapped, EventRow<kiv_sd_event_t>::code);
    return KIV_OK;
}

kiv_err_t kiv_event_attr_sd_service_types_handler_set(kiv_event_attr_t* attr, kiv_event_sd_service_types_handler handler)
{
    if (!attr)
        return refuse("kiv_event_attr_sd_service_types_handler_set called with NULL attr");
    EventHandler* wrapped = nullptr;
    if (handler)
        wrapped = makeEventHandler([handler](const kiv_event_notification& n, kiv_event_ctx ctx) {
            if (clientGone())
                return;
            const kiv_sd_types_event_t* event = EventRow<kiv_sd_types_event_t>::payload(n);
            if (!event) {
                log_error(QStringLiteral("Received a SD event without payload"));
                return;
            }
            // A struct copy of the list, so the handler gets a non-const pointer. Its strings
            // still belong to the event.
            kiv_string_list_t types = event->types;
            handler(n.event, event->error, event->handle, &types, ctx);
        });
    attr->setSubscription(wrapped, EventRow<kiv_sd_types_event_t>::code);
    return KIV_OK;
}
