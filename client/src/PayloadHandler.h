#pragma once

// Registration of the families' event handlers whose payload sits behind one pointer of the
// notification.

#include "EventAttr.h"
#include "capi/KivUtil.h"
#include "log/Logger.h"

namespace kiv {

// Puts a handler for the code (or, with a null fn, removes it); call receives the application's
// function, the notification and its payload. A notification that came without its payload
// is logged and dropped, so no handler sees a null payload.
template <class Fn, class Payload, class Call>
void setPayloadHandler(event_attr& attr, uint32_t event, Fn fn, Payload payloadOf, Call call)
{
    EventHandler* handler = nullptr;
    if (fn)
        handler = makeEventHandler([fn, payloadOf, call](const kiv_event_notification& n, kiv_event_ctx ctx) {
            const auto* payload = payloadOf(n);
            if (!payload) {
                log_error(QStringLiteral("Received event ") + QString::fromLatin1(strevent(n.event)) +
                          QStringLiteral(" with empty payload"));
                return;
            }
            call(fn, n, *payload, ctx);
        });
    attr.setSubscription(handler, event);
}

// The common shape: the application's function gets the code, the payload and the context.
template <class Fn, class Payload>
void setTypedHandler(event_attr& attr, uint32_t event, Fn fn, Payload payloadOf)
{
    setPayloadHandler(attr, event, fn, payloadOf, [](Fn f, const kiv_event_notification& n, const auto& p, kiv_event_ctx ctx) {
        f(n.event, &p, ctx);
    });
}

} // namespace kiv
