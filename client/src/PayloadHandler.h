#pragma once

// Registration of the families' event handlers: the event table gives each payload type its
// subscription code and the notification arm that carries it.

#include "EventAttr.h"
#include "capi/KivUtil.h"
#include "kiv/EventTable.h"
#include "log/Logger.h"

namespace kiv {

// Puts a handler for the payload's subscription code (or, with a null fn, removes it); call
// receives the application's function, the notification and its payload. A notification that
// came without its payload is logged and dropped, so no handler sees a null payload.
template <class Payload, class Fn, class Call>
void setPayloadHandler(event_attr& attr, Fn fn, Call call)
{
    EventHandler* handler = nullptr;
    if (fn)
        handler = makeEventHandler([fn, call](const kiv_event_notification& n, kiv_event_ctx ctx) {
            const Payload* payload = EventRow<Payload>::payload(n);
            if (!payload) {
                log_error(QStringLiteral("Received event ") + QString::fromLatin1(strevent(n.event)) +
                          QStringLiteral(" with empty payload"));
                return;
            }
            call(fn, n, *payload, ctx);
        });
    attr.setSubscription(handler, EventRow<Payload>::code);
}

// The common shape: the application's function gets the code, the payload and the context.
template <class Payload, class Fn>
void setTypedHandler(event_attr& attr, Fn fn)
{
    setPayloadHandler<Payload>(attr, fn, [](Fn f, const kiv_event_notification& n, const Payload& p, kiv_event_ctx ctx) {
        f(n.event, &p, ctx);
    });
}

} // namespace kiv
