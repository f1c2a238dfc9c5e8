// Service registration between applications: requests, cancellations, responses and the
// service types this application serves.

#include "ApiHelpers.h"
#include "PayloadHandler.h"
#include "kiv/RegistrationInterface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace kiv;

namespace {

// Source of request handles. It starts at 1, and each kiv_reg_request draws the next value
// atomically, so concurrent requests get different handles.
std::atomic<int32_t> g_nextRequest{1};

// Byte values with a length and no bytes are refused.
bool validAppData(const kiv_buff_val_t* data) { return data && (data->data_len == 0 || data->data); }

// Replaces the record's app data (or redirect list) by a copy; the copy is made first, so the
// record's own value may be given. A failed copy leaves the value empty.
template <class T>
kiv_err_t replaceWithCopy(T& target, const T& source)
{
    T copy;
    const int rc = copyRecord(copy, source);
    releaseRecord(target);
    if (rc == KIV_OK)
        target = copy;
    // Returns copyRecord's result: KIV_OK, or KIV_ERR_FAILED when the codec refused the source.
    return rc;
}


// The three handlers that pass every event on, with the attribute record and the error.
template <class Payload, class Fn>
kiv_err_t setRegHandler(kiv_event_attr_t* attr, Fn fn, const char* nullMessage)
{
    if (!attr)
        return refuse(nullMessage);
    // The stored lambda gets the application's function and the decoded payload. It passes the
    // application a pointer to the payload's attr, the payload's error and the unchanged ctx.
    setPayloadHandler<Payload>(*attr, fn, [](Fn f, const kiv_event_notification& n, const Payload& p, kiv_event_ctx ctx) {
        f(n.event, &p.attr, p.error, ctx);
    });
    return KIV_OK;
}

} // namespace

// *attr is written before the allocation check, so every failure past the null checks leaves the
// caller holding null. A failed calloc gives null directly; a failed strdup frees the record and
// nulls *attr again.
kiv_err_t kiv_reg_request_attr_create(kiv_reg_request_attr_t** attr, const unsigned char* service_type, const kiv_netaddr_t* dest)
{
    if (!attr || !service_type || !dest)
        return refuse("kiv_reg_request_attr_create cannot be called with NULL attr, service_type or dst");
    kiv_reg_request_attr_t* record = allocRecord<kiv_reg_request_attr_t>();
    *attr = record;
    if (!record)
        return KIV_ERR_NO_MEMORY;
    // service_type is duplicated as a NUL-terminated string, so the caller keeps ownership of its
    // own buffer.
    record->service_type = reinterpret_cast<unsigned char*>(strdup(reinterpret_cast<const char*>(service_type)));
    if (!record->service_type) {
        std::free(record);
        *attr = nullptr;
        return KIV_ERR_NO_MEMORY;
    }
    // dest is copied as raw bytes; none of its members is duplicated separately.
    std::memcpy(&record->dest, dest, sizeof record->dest);
    return KIV_OK;
}

kiv_err_t kiv_reg_request_attr_set_app_data(kiv_reg_request_attr_t* attr, const kiv_buff_val_t* app_data)
{
    // Null app_data is refused here. A zero-length value with a null data pointer passes and is
    // stored as an empty value.
    if (!attr || !validAppData(app_data))
        return KIV_ERR_INVALID_PARAMETER;
    return replaceWithCopy(attr->app_data, *app_data);
}

kiv_err_t kiv_reg_request_attr_set_send_nghbr(kiv_reg_request_attr_t* attr, bool send)
{
    if (!attr)
        return KIV_ERR_INVALID_PARAMETER;
    attr->send_neighbors = send;
    return KIV_OK;
}

kiv_err_t kiv_reg_request_attr_set_send_loc(kiv_reg_request_attr_t* attr, bool send)
{
    if (!attr)
        return KIV_ERR_INVALID_PARAMETER;
    attr->send_locations = send;
    return KIV_OK;
}

void kiv_reg_request_attr_free(kiv_reg_request_attr_t* attr) { freeRecord(attr); }

// A cancellation holds only the request handle at creation; app data can be added afterwards with
// kiv_reg_cancel_attr_set_app_data.
kiv_err_t kiv_reg_cancel_attr_create(kiv_reg_cancel_attr_t** attr, uint64_t request_handle)
{
    if (!attr)
        return refuse("kiv_reg_cancel_attr_create cannot be called with NULL attr");
    kiv_reg_cancel_attr_t* record = allocRecord<kiv_reg_cancel_attr_t>();
    *attr = record;
    if (!record)
        return KIV_ERR_NO_MEMORY;
    record->request_handle = request_handle;
    return KIV_OK;
}

kiv_err_t kiv_reg_cancel_attr_set_app_data(kiv_reg_cancel_attr_t* attr, const kiv_buff_val_t* app_data)
{
    if (!attr || !validAppData(app_data))
        return refuse("kiv_reg_cancel_attr_set_app_data cannot be called with NULL attr or invalid app_data");
    return replaceWithCopy(attr->app_data, *app_data);
}

void kiv_reg_cancel_attr_free(kiv_reg_cancel_attr_t* attr) { freeRecord(attr); }

// The response type is fixed at creation, and kiv_reg_response_attr_set_redirects checks it before
// accepting any redirects.
kiv_err_t kiv_reg_response_attr_create(kiv_reg_response_attr_t** attr, uint64_t request_handle, kiv_reg_response_type type)
{
    if (!attr)
        return refuse("kiv_reg_response_attr_create cannot be called with NULL attr");
    kiv_reg_response_attr_t* record = allocRecord<kiv_reg_response_attr_t>();
    *attr = record;
    if (!record)
        return KIV_ERR_NO_MEMORY;
    record->request_handle = request_handle;
    record->type = type;
    return KIV_OK;
}

kiv_err_t kiv_reg_response_attr_set_app_data(kiv_reg_response_attr_t* attr, const kiv_buff_val_t* app_data)
{
    if (!attr || !validAppData(app_data))
        return refuse("kiv_reg_response_attr_set_app_data cannot be called with NULL attr, app_data or invalid app_data");
    return replaceWithCopy(attr->app_data, *app_data);
}

kiv_err_t kiv_reg_response_attr_set_redirects(kiv_reg_response_attr_t* attr, const kiv_netaddr_list_t* redirects)
{
    // A list that counts addresses but has no array is refused. A list with zero addresses and a
    // null array is accepted, and copying it leaves the redirects empty.
    if (!attr || !redirects || (redirects->num_addrs && !redirects->addrs))
        return refuse("kiv_reg_response_attr_set_redirects cannot be called with NULL attr, redirects or invalid redirects");
    // Only KIV_REG_REDIRECT responses may carry redirects; kiv_reg_respond checks the same rule
    // again when the response is sent.
    if (attr->type != KIV_REG_REDIRECT)
        return refuse("kiv_reg_response_attr_set_redirects cannot be called when type is not KIV_REG_REDIRECT");
    return replaceWithCopy(attr->redirects, *redirects);
}

void kiv_reg_response_attr_free(kiv_reg_response_attr_t* attr) { freeRecord(attr); }

kiv_err_t kiv_reg_request(const kiv_reg_request_attr_t* attr, uint64_t* request_handle)
{
    if (!attr || !request_handle)
        return refuse("kiv_reg_request cannot be called with NULL attr or NULL request_handle");
    *request_handle = 0;
    KivClient* client = startedClient("kiv_reg_request cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // The result of the subscription check is not used: the request is still sent when responses
    // are not subscribed.
    client->checkEventSubscription(KIV_EVENT_SR_REG_RESPONSE, "kiv_reg_request");
    kiv_reg_request_attr_impl_t request;
    std::memset(&request, 0, sizeof request);
    // What is sent is a deep copy of the caller's attributes inside a zero-filled impl record.
    // That copy is released at the end whatever the outcome, and the caller's record is never
    // passed on.
    if (copyRecord(request.attr, *attr) != KIV_OK)
        return KIV_ERR_FAILED;
    const int32_t drawn = g_nextRequest.fetch_add(1);
    // The drawn value goes through int64 before uint64, so a positive draw keeps its value (5
    // gives handle 5). A negative draw gets its upper 32 bits set (-1 gives 0xFFFFFFFFFFFFFFFF).
    request.request_handle = uint64_t(int64_t(drawn));
    *request_handle = request.request_handle;
    const int rc = client->getRegistration()->request(client->getClientSession(), request);
    // A negative result is a failure, so the handle already written to the caller is taken back.
    if (rc < 0)
        *request_handle = 0;
    releaseRecord(request);
    return rc;
}

kiv_err_t kiv_reg_cancel(const kiv_reg_cancel_attr_t* attr)
{
    KivClient* client = startedClient("kiv_reg_cancel cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    if (!attr)
        return refuse("kiv_reg_cancel cannot be called with NULL attr");
    // The client is checked before attr here, so a call with no started client and a null attr
    // reports KIV_ERR_NO_INIT.
    return client->getRegistration()->cancel(client->getClientSession(), *attr);
}

kiv_err_t kiv_reg_client_close(uint64_t request_handle)
{
    KivClient* client = startedClient("kiv_reg_client_close cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    return client->getRegistration()->closeRequest(client->getClientSession(), request_handle);
}

kiv_err_t kiv_reg_respond(const kiv_reg_response_attr_t* attr)
{
    KivClient* client = startedClient("kiv_reg_respond cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    if (!attr)
        return refuse("kiv_reg_respond cannot be called with NULL attr");
    // A redirect list counts as present only when it has both a non-zero count and an array.
    const bool hasRedirects = attr->redirects.num_addrs != 0 && attr->redirects.addrs;
    if (attr->type == KIV_REG_REDIRECT && !hasRedirects)
        return refuse("kiv_reg_respond called without redirects when KIV_REG_REDIRECT is specified");
    // A response that is not a redirect is refused when its count is non-zero, whatever its array
    // pointer holds.
    if (attr->type != KIV_REG_REDIRECT && attr->redirects.num_addrs != 0)
        return refuse("kiv_reg_respond called with redirects when not in KIV_REG_REDIRECT mode");
    return client->getRegistration()->respond(client->getClientSession(), *attr);
}

kiv_err_t kiv_reg_terminate(const kiv_reg_response_attr_t* attr)
{
    KivClient* client = startedClient("kiv_reg_terminate cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    if (!attr)
        return refuse("kiv_reg_terminate cannot be called with NULL attr");
    // A record that already has type KIV_REG_TERMINATE is sent as it is, without a copy.
    if (attr->type == KIV_REG_TERMINATE)
        return client->getRegistration()->respond(client->getClientSession(), *attr);
    log_error(QStringLiteral("kiv_reg_terminate called with type != KIV_REG_TERMINATE"));
    // Otherwise the error is logged, yet the call still goes ahead. A copy with its type forced to
    // KIV_REG_TERMINATE is sent and then released, which leaves the caller's const record
    // unchanged.
    kiv_reg_response_attr_t terminate;
    if (copyRecord(terminate, *attr) != KIV_OK)
        return KIV_ERR_FAILED;
    terminate.type = KIV_REG_TERMINATE;
    const int rc = client->getRegistration()->respond(client->getClientSession(), terminate);
    releaseRecord(terminate);
    return rc;
}

kiv_err_t kiv_reg_server_close(uint64_t request_handle)
{
    KivClient* client = startedClient("kiv_reg_server_close cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    return client->getRegistration()->closeServing(client->getClientSession(), request_handle);
}

kiv_err_t kiv_reg_register_service_types(const kiv_string_list_t* types)
{
    KivClient* client = startedClient("kiv_reg_register_service_types cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // Refuses a null list, a zero count or a null array; the strings themselves are not checked
    // here.
    if (!types || types->num_strings == 0 || !types->strings)
        return refuse("kiv_reg_register_service_types called with NULL or empty types");
    // The list becomes the client's service-type filter. kiv_event_attr_reg_request_handler_set
    // refuses to run until this filter is set.
    client->setRegServiceTypesFilter(*types);
    return KIV_OK;
}

// This setter and the next two share setRegHandler and differ only in payload type and message.
kiv_err_t kiv_event_attr_reg_resp_handler_set(kiv_event_attr_t* attr, kiv_event_reg_resp_handler handler)
{
    return setRegHandler<kiv_reg_response_event_t>(attr, handler, "kiv_event_attr_reg_resp_handler_set called with NULL attr");
}

kiv_err_t kiv_event_attr_reg_connection_handler_set(kiv_event_attr_t* attr, kiv_event_reg_connection_handler handler)
{
    return setRegHandler<kiv_reg_connection_event_t>(attr, handler,
                                                     "kiv_event_attr_reg_connection_handler_set called with NULL attr");
}

kiv_err_t kiv_event_attr_reg_cancel_handler_set(kiv_event_attr_t* attr, kiv_event_reg_cancel_handler handler)
{
    return setRegHandler<kiv_reg_cancel_event_t>(attr, handler, "kiv_event_attr_reg_cancel_handler_set called with NULL attr");
}

kiv_err_t kiv_event_attr_reg_request_handler_set(kiv_event_attr_t* attr, kiv_event_reg_request_handler handler)
{
    if (!attr)
        return refuse("kiv_event_attr_reg_request_handler_set called with NULL attr");
    KivClient* client = startedClient("kiv_event_attr_reg_request_handler_set cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // Order rule: kiv_reg_register_service_types must come first, otherwise this setter returns
    // KIV_ERR_INVALID_SEQUENCE and subscribes nothing.
    if (!client->isRegServiceTypesFilterSet()) {
        log_error(QStringLiteral("kiv_event_attr_reg_request_handler_set called before kiv_reg_register_service_types"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    EventHandler* wrapped = nullptr;
    // A null handler leaves wrapped null, and that null is what setSubscription receives.
    if (handler)
        wrapped = makeEventHandler([handler](const kiv_event_notification& n, kiv_event_ctx ctx) {
            // The client is looked up again on every event instead of being captured, because
            // kiv_exit may have removed it since the subscription was made.
            KivClient* current = KivClient::get();
            if (!current) {
                log_error(QStringLiteral("reg_request called after kiv_exit?"));
                return;
            }
            const kiv_reg_request_event_t* event = EventRow<kiv_reg_request_event_t>::payload(n);
            // Events with no payload or no service type are dropped without calling the
            // application.
            if (!event || !event->attr.service_type)
                return;
            // Requests for service types this application does not serve are not its business.
            const QString type = QString::fromUtf8(reinterpret_cast<const char*>(event->attr.service_type));
            // The filter is read when each event arrives, so a later
            // kiv_reg_register_service_types changes which requests reach the handler.
            if (current->isRegServiceTypeHandled(type))
                handler(n.event, &event->attr, event->error, ctx);
        });
    attr->setSubscription(wrapped, EventRow<kiv_reg_request_event_t>::code);
    return KIV_OK;
}
