// Event attributes, subscriptions and dispatch.

#include "EventAttr.h"
#include "KivClient.h"
#include "capi/KivUtil.h"
#include "log/Logger.h"

using namespace kiv;

namespace {

// Logs the name of the public function that received a null attr.
kiv_err_t nullAttr(const char* function)
{
    log_error(QStringLiteral("attr cannot be NULL in %1()").arg(QLatin1String(function)));
    return KIV_ERR_INVALID_PARAMETER;
}

KivClient* startedOrLog(const char* message)
{
    // A null client means the library has not been started; each caller then returns
    // KIV_ERR_NO_INIT.
    KivClient* client = KivClient::get();
    if (!client)
        log_error(QString::fromLatin1(message));
    return client;
}

} // namespace

kiv_err_t kiv_event_attr_create(kiv_event_attr_t** attr)
{
    if (!attr)
        return KIV_ERR_INVALID_PARAMETER;
    *attr = new event_attr();
    return KIV_OK;
}

void kiv_event_attr_free(kiv_event_attr_t* attr) { delete attr; }

kiv_err_t kiv_event_attr_dispatch_mode_set(kiv_event_attr_t* attr, kiv_event_dispatch_mode mode)
{
    if (!attr)
        return nullAttr("kiv_event_attr_dispatch_mode_set");
    // Only the two modes that enableEvents can build a strategy for are accepted.
    if (mode != KIV_EVENT_DISPATCH_MODE_PULL && mode != KIV_EVENT_DISPATCH_MODE_PUSH) {
        log_error(QStringLiteral("Unknown mode in kiv_event_attr_dispatch_mode_set()"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    attr->setDispatchMode(mode);
    return KIV_OK;
}

kiv_err_t kiv_event_attr_notify_handler_set(kiv_event_attr_t* attr, kiv_event_notify_handler handler)
{
    if (!attr)
        return nullAttr("kiv_event_attr_notify_handler_set");
    attr->setNotifyHandler(handler);
    return KIV_OK;
}

kiv_err_t kiv_event_attr_context_set(kiv_event_attr_t* attr, kiv_event_ctx ctx)
{
    if (!attr)
        return nullAttr("kiv_event_attr_context_set");
    attr->setUserCtx(ctx);
    return KIV_OK;
}

kiv_err_t kiv_event_attr_daemon_gone_handler_set(kiv_event_attr_t* attr, kiv_event_daemon_gone_handler handler)
{
    if (!attr)
        return nullAttr("kiv_event_attr_daemon_gone_handler_set");
    // A null handler passes null through, which removes the daemon-gone entry instead of adding
    // one.
    EventHandler* wrapped = nullptr;
    if (handler)
        wrapped = makeEventHandler([handler](const kiv_event_notification&, kiv_event_ctx ctx) { handler(ctx); });
    attr->setSubscription(wrapped, KIV_EVENT_DAEMON_GONE);
    return KIV_OK;
}

kiv_err_t kiv_event_enable(const kiv_event_attr_t* attr)
{
    if (!attr)
        return nullAttr("kiv_event_enable");
    KivClient* client = startedOrLog("Cannot call kiv_event_enable before kiv_init");
    // enableEvents reads the attributes during the call only; the caller may free them afterwards.
    return client ? client->getEventHandling().enableEvents(*attr) : KIV_ERR_NO_INIT;
}

kiv_err_t kiv_event_disable(void)
{
    KivClient* client = startedOrLog("Cannot call kiv_event_disable before kiv_init");
    return client ? client->getEventHandling().disableEvents() : KIV_ERR_NO_INIT;
}

kiv_err_t kiv_event_dispatch(void)
{
    KivClient* client = startedOrLog("Cannot call kiv_event_dispatch before kiv_init");
    return client ? client->getEventHandling().dispatchEvents() : KIV_ERR_NO_INIT;
}

kiv_err_t kiv_event_timeddispatch(uint64_t timeout)
{
    KivClient* client = startedOrLog("Cannot call kiv_event_timeddispatch before kiv_init");
    return client ? client->getEventHandling().timedDispatchEvents(timeout) : KIV_ERR_NO_INIT;
}

// Forwards to strevent.
const char* kiv_strevent(kiv_event event) { return strevent(event); }
