#pragma once

#include "core/FiveTuple.h"
#include "core/FlowTupleEntry.h"
#include "core/Handle.h"
#include "core/HandleManager.h"

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "yang/ZephlaneFlows.h"

#include <QObject>

namespace kiv {

class MediaSession;

// One flow handle of a client: a read/write flow owns its 5-tuple's attributes, a view flow
// only sees them. A flow is in its entry's list, its session's list and its client's flow table
// at once, and leaves the three when it is destroyed.
class Flow : public QObject {
    Q_OBJECT

public:
    // Joins the 5-tuple's entry (created when there is none) and the session's flow list.
    Flow(ClientSessionInfo& client, MediaSession& session, const FiveTuple& tuple, bool readWrite);
    ~Flow() override;

    // The first flow of the 5-tuple's entry, or null.
    static Flow* findPrimaryFlow(const FiveTuple& tuple);
    // A read/write flow on a free 5-tuple, a view flow on an owned one; logs a refusal.
    static bool isFlowCreationAllowed(const FiveTuple& tuple, bool readWrite);

    // Set right after the flow entered its client's table.
    void setHandle(Handle handle, HandleManager<Flow>* table);
    Handle getHandle() const { return _handle; }
    Handle getSessionHandle() const;
    ClientSessionInfo& getClient() const { return _client; }
    quint32 getClientId() const { return _clientId; }
    MediaSession& getSession() const { return _session; }
    const FiveTuple& getFiveTuple() const { return _tuple; }
    FlowTupleEntry& getEntry() const { return *_entry; }
    bool isReadWrite() const { return _readWrite; }

    // Client id, then the flow descriptor and, when that could be written, the session, flow and
    // (for a view) observed flow ids.
    void toYangFlowNotif(zf::FlowNotifGrouping& notif) const;

    // A view goes alone; a read/write flow takes every flow of its 5-tuple with it, and the
    // client of each view is sent KIV_EVENT_FLOW_DESTROYED with the view's handle.
    static void destroy(Flow* flow);

Q_SIGNALS:
    // First thing when the flow is deleted: whoever attached work to it drops it here.
    void flowDeletionPending(ClientSessionInfo* client, Flow* flow);

private:
    static void deleteFlow(Flow* flow);

    ClientSessionInfo& _client;
    quint32 _clientId;
    Handle _handle = 0;
    HandleManager<Flow>* _table = nullptr;
    MediaSession& _session;
    FiveTuple _tuple;
    FlowTupleEntry* _entry;
    bool _readWrite;
    Logger& _logger;
};

// One key/value property of the grouping for each entry of the map.
void fillProperties(const PropertyMap& map, zb::PropertiesGrouping& properties);

// Fills a flow-created or flow-updated notification: the entry's properties, the flow's metadata
// attributes (left out when they cannot be read) and the flow-notif part.
void fillFlowNotification(const Flow& flow, zf::FlowCreated& notification);
void fillFlowNotification(const Flow& flow, zf::FlowUpdated& notification);

} // namespace kiv
