/*
 * Implements a flow's lifetime. Construction links the flow into its 5-tuple entry and its
 * session, setHandle records its place in the client's handle table, and deletion undoes all three
 * links. Destroying a read/write flow cascades to every view on the same 5-tuple. Each view's
 * client is told through the subscription registry, and external clients also get a FlowDestroyed
 * notification. The remaining functions fill YANG flow notifications from a flow, its entry's
 * properties and the process-wide hooks.
 */
#include "core/Flow.h"

#include "core/ClientManager.h"
#include "core/FlowNotificationHooks.h"
#include "core/MediaSession.h"
#include "core/Notification.h"
#include "core/Server.h"

#include <QPointer>

#include <vector>

namespace kiv {

// Deletes through Flow::destroy, so a read/write flow still takes its views with it.
void destroyHandleObject(Flow* flow)
{
    Flow::destroy(flow);
}

Flow::Flow(ClientSessionInfo& client, MediaSession& session, const FiveTuple& tuple, bool readWrite)
    : _client(client)
    , _clientId(client.getId())
    , _session(session)
    , _tuple(tuple)
    , _entry(&FlowTupleEntry::obtain(tuple))
    , _readWrite(readWrite)
    , _logger(LoggerRepository::getLogger("server.services.session"))
{
    // The entry keeps flows in the order they were added, and findPrimaryFlow returns the first of
    // them.
    _entry->addFlow(this);
    _session.addFlow(this);
}

Flow::~Flow() = default;

Flow* Flow::findPrimaryFlow(const FiveTuple& tuple)
{
    FlowTupleEntry* entry = FlowTupleEntry::find(tuple);
    return entry && !entry->getFlows().empty() ? entry->getFlows().front() : nullptr;
}

bool Flow::isFlowCreationAllowed(const FiveTuple& tuple, bool readWrite)
{
    // A free 5-tuple allows only read/write, and an owned one allows only views. For example, a
    // second read/write flow on an owned tuple is refused with an error, and a view on a free
    // tuple is refused with a warning.
    const bool owned = FlowTupleEntry::find(tuple) != nullptr;
    if (!owned && !readWrite) {
        Logger& logger = LoggerRepository::getLogger("server.services.session");
        KIV_LOG(logger, Logger::warn,
                QStringLiteral("Flow::isFlowCreationAllowed(). This is the first flow associated to this 5-tuple, "
                               "but in VIEW MODE. It needs to be created first in READ/WRITE MODE (")
                    + tuple.toString() + QLatin1Char(')'));
        return false;
    }
    if (owned && readWrite) {
        log_error(QStringLiteral("Flow::isFlowCreationAllowed(). Trying to create an additional flow associated to this "
                                 "5-tuple (")
                  + tuple.toString()
                  + QStringLiteral("), but in READ/WRITE MODE. There is already one in READ/WRITE MODE."));
        return false;
    }
    return true;
}

void Flow::setHandle(Handle handle, HandleManager<Flow>* table)
{
    _handle = handle;
    _table = table;
    // Only the read/write flow publishes its handle on the entry, where views read it as their
    // observed flow id.
    if (_readWrite)
        _entry->setPrimaryHandle(handle);
}

Handle Flow::getSessionHandle() const
{
    return _session.getHandle();
}

void Flow::toYangFlowNotif(zf::FlowNotifGrouping& notif) const
{
    notif.getClientIdGrouping().setClientId(_clientId);
    zf::FlowNotifGrouping::FlowDescriptor descriptor;
    // When the descriptor cannot be written, only the client id is set.
    if (!_tuple.toYangFlowDescriptor(descriptor.getFlowDescriptorGrouping()))
        return;
    notif.setFlowDescriptor(descriptor);
    notif.getSessionIdGrouping().setSessionId(getSessionHandle());
    notif.getFlowIdGrouping().setFlowId(_handle);
    if (!_readWrite)
        notif.setObservedFlowId(_entry->getPrimaryHandle());
}

void Flow::destroy(Flow* flow)
{
    if (!flow->_readWrite) {
        deleteFlow(flow);
        return;
    }
    // Deleting one flow runs other services' slots: walk guarded copies.
    std::vector<QPointer<Flow>> flows;
    // The entry's own list cannot be walked here: each deleteFlow erases from it, and removing the
    // last flow deletes the entry itself. The copy keeps the list order.
    for (Flow* f : flow->_entry->getFlows())
        flows.emplace_back(f);
    for (const QPointer<Flow>& f : flows) {
        if (!f)
            continue;
        // A view's client gets KIV_EVENT_FLOW_DESTROYED, addressed to that client's id, before the
        // view is deleted. The handle is copied first because dispatch runs listeners.
        if (!f->_readWrite) {
            ClientManager* clientManager = serverState().clientManager;
            if (clientManager) {
                const uint64_t handle = f->_handle;
                clientManager->getSubscriptionRegistry().dispatch<uint64_t>(KIV_EVENT_FLOW_DESTROYED, handle,
                                                                            f->_clientId);
            }
        }
        // Checked again because the dispatch may already have deleted this view.
        if (f)
            deleteFlow(f);
    }
}

void Flow::deleteFlow(Flow* flow)
{
    // The signal fires while the flow is still fully linked, so slots can read its client, session
    // and entry.
    Q_EMIT flow->flowDeletionPending(&flow->_client, flow);
    if (flow->_client.isExternal()) {
        zf::FlowDestroyed notification;
        flow->toYangFlowNotif(notification.getFlowNotifGrouping());
        sendNotification(flow->_client, notification);
    }
    // Table removal is skipped for a flow that never got a handle.
    if (flow->_table)
        flow->_table->remove(flow->_handle);
    flow->_session.removeFlow(flow);
    // The entry is unlinked after the notification, which reads its primary handle, because
    // removeFlow may delete the entry.
    flow->_entry->removeFlow(flow);
    delete flow;
}

void fillProperties(const PropertyMap& map, zb::PropertiesGrouping& properties)
{
    QList<zb::PropertiesGrouping::Properties::Property> list;
    // Each map entry becomes one property with the same key and value, and the built list replaces
    // the grouping's properties.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        zb::PropertiesGrouping::Properties::Property property;
        property.setKey(it.key());
        property.setValue(it.value());
        list.append(property);
    }
    zb::PropertiesGrouping::Properties all;
    all.setPropertys(list);
    properties.setProperties(all);
}

FlowNotificationHooks& flowNotificationHooks()
{
    // A function-local static, created on first use and shared by every caller for the life of the
    // process.
    static FlowNotificationHooks hooks;
    return hooks;
}

namespace {
template <class N>
void fillNotification(const Flow& flow, N& notification)
{
    fillProperties(getFlowAttrProperties(flow.getEntry()), notification.getPropertiesGrouping());
    // The metadata is built in a local grouping and copied in only on a non-negative hook result.
    // A failing hook leaves the notification's grouping untouched.
    zf::MetadataGrouping metadata;
    const auto metadataToYang = flowNotificationHooks().metadataToYang;
    if (metadataToYang && metadataToYang(flow, metadata) >= 0)
        notification.getMetadataGrouping() = metadata;
    flow.toYangFlowNotif(notification.getFlowNotifGrouping());
}
} // namespace

void fillFlowNotification(const Flow& flow, zf::FlowCreated& notification)
{
    fillNotification(flow, notification);
}

void fillFlowNotification(const Flow& flow, zf::FlowUpdated& notification)
{
    fillNotification(flow, notification);
}

} // namespace kiv
