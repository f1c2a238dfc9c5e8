/*
 * Answers management reads of the session tree. The constructor binds four paths under
 * session-service/sessions to getters, and each getter fills a zs structure for the registry. The
 * list getter gives one link per session handle. The element, attributes and flows getters each
 * find their session through findSession and pass its error straight back if the lookup fails.
 * Links are built by appending to the requested name's own string, so they lead back to the other
 * paths registered here.
 */
#include "core/SessionServiceMgmHelper.h"

#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/ManagementRegistry.h"
#include "core/MediaSession.h"

namespace kiv {

// The element paths carry a bracketed key on the session-element component, and findSession reads
// the session handle from that position in the names that reach the getters.
SessionServiceMgmHelper::SessionServiceMgmHelper(ManagementRegistry& registry)
    : ManagementHelper(QStringLiteral("SESSION_SERVICE"), registry)
{
    registry.registerGet(QStringLiteral("session-service/sessions"), CommonName::SameShape, this,
                         &SessionServiceMgmHelper::getSessions);
    registry.registerGet(QStringLiteral("session-service/sessions/session-element[0]"), CommonName::SameShape, this,
                         &SessionServiceMgmHelper::getSessionElement);
    registry.registerGet(QStringLiteral("session-service/sessions/session-element[0]/session-attributes"),
                         CommonName::SameShape, this, &SessionServiceMgmHelper::getSessionAttributes);
    registry.registerGet(QStringLiteral("session-service/sessions/session-element[0]/flows"), CommonName::SameShape,
                         this, &SessionServiceMgmHelper::getSessionFlows);
}

kiv_err_t SessionServiceMgmHelper::findSession(const CommonName& name, MediaSession*& session)
{
    session = nullptr;
    bool ok = false;
    // The handle is the first value of the third name component, so for
    // session-service/sessions/session-element[42]/flows it is 42. A name with fewer than three
    // components, or an empty third one, leaves ok false and the handle 0.
    const Handle handle = name.size() > 2 && !name.at(2).isEmpty() ? name.at(2).first().toULongLong(&ok, 10) : 0;
    // A number that does not parse and a parsed 0 are both rejected as an invalid parameter before
    // any lookup.
    if (!ok || handle == 0) {
        logInvalidCommonNameParameter(QStringLiteral("[session handle]"), name);
        return KIV_ERR_INVALID_PARAMETER;
    }
    // The lookup does not use the requesting station: every getter leaves its ClientSessionInfo
    // unnamed, so any station reads any client's session.
    session = HandleManager<MediaSession>::findAnywhere(handle);
    // A well-formed handle with no session behind it gives a different code from a bad parameter,
    // even though both log the same message.
    if (!session) {
        logInvalidCommonNameParameter(QStringLiteral("[session handle]"), name);
        return KIV_ERR_INVALID_HANDLE;
    }
    return KIV_OK;
}

// The links are a snapshot of the handles at call time. For the name session-service/sessions and
// handles 7 and 9, the links are session-service/sessions/session-element[7] and [9]. With no
// sessions, the list is empty.
kiv_err_t SessionServiceMgmHelper::getSessions(ClientSessionInfo&, const CommonName& name, zs::Sessions& sessions)
{
    const QString text = name.toString();
    QList<YangLink> links;
    for (Handle handle : MediaSession::getAllHandles())
        links.append(YangLink(text + QStringLiteral("/session-element[%1]").arg(handle)));
    sessions.setSessionElementLinks(links);
    return KIV_OK;
}

kiv_err_t SessionServiceMgmHelper::getSessionElement(ClientSessionInfo&, const CommonName& name,
                                                     zs::Sessions::SessionElement& element)
{
    MediaSession* session = nullptr;
    // Any nonzero code is returned as it is. This relies on KIV_OK being zero, since only nonzero
    // values take the early return.
    if (const kiv_err_t found = findSession(name, session))
        return found;
    element.getClientIdGrouping().setClientId(session->getClientId());
    // The session id reported to management is the session's handle itself.
    element.getSessionIdGrouping().setSessionId(session->getHandle());
    const QString text = name.toString();
    zs::SessionDescriptorGrouping& descriptor = element.getSessionDescriptorGrouping();
    // Both links extend the element's own name and point at the flows and session-attributes paths
    // registered in the constructor.
    descriptor.setFlowsLink(YangLink(text + QStringLiteral("/flows")));
    descriptor.setSessionAttributesLink(YangLink(text + QStringLiteral("/session-attributes")));
    return KIV_OK;
}

kiv_err_t SessionServiceMgmHelper::getSessionAttributes(ClientSessionInfo&, const CommonName& name,
                                                        zs::SessionDescriptorGrouping::SessionAttributes& attributes)
{
    MediaSession* session = nullptr;
    if (const kiv_err_t found = findSession(name, session))
        return found;
    fillProperties(session->getAttributes(), attributes.getPropertiesGrouping());
    return KIV_OK;
}

kiv_err_t SessionServiceMgmHelper::getSessionFlows(ClientSessionInfo&, const CommonName& name,
                                                   zs::SessionDescriptorGrouping::Flows& flows)
{
    MediaSession* session = nullptr;
    if (const kiv_err_t found = findSession(name, session))
        return found;
    // Each flow is reported by its handle only. The list is built locally and set in one call, so
    // a session without flows yields an empty list.
    QList<zs::SessionDescriptorGrouping::Flows::FlowElement> elements;
    for (const Flow* flow : session->getFlows()) {
        zs::SessionDescriptorGrouping::Flows::FlowElement element;
        element.getFlowIdGrouping().setFlowId(flow->getHandle());
        elements.append(element);
    }
    flows.setFlowElements(elements);
    return KIV_OK;
}

} // namespace kiv
