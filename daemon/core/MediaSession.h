#pragma once

#include "core/FlowTupleEntry.h"
#include "core/Handle.h"

#include "runtime/ClientSessionInfo.h"

#include <vector>

namespace kiv {

class Flow;

// One media session (a call, a conference, a stream) of a client with its flows in creation
// order. Kept in the client's HandleManager<MediaSession>; deleting it destroys its flows.
class MediaSession {
public:
    MediaSession(ClientSessionInfo& client, const PropertyMap& attributes);
    ~MediaSession();
    MediaSession(const MediaSession&) = delete;
    MediaSession& operator=(const MediaSession&) = delete;

    ClientSessionInfo& getClient() const { return _client; }
    quint32 getClientId() const { return _clientId; }
    Handle getHandle() const { return _handle; }
    void setHandle(Handle handle) { _handle = handle; }
    bool isStarted() const { return _started; }
    void setStarted(bool started) { _started = started; }
    const PropertyMap& getAttributes() const { return _attributes; }
    void setAttributes(const PropertyMap& attributes) { _attributes = attributes; }

    const std::vector<Flow*>& getFlows() const { return _flows; }
    void addFlow(Flow* flow) { _flows.push_back(flow); }
    void removeFlow(Flow* flow);

    // A new session in the client's table, its handle in `handle` (0 on failure): -6 for an
    // external client at [Session] clientlimits.max_sessions, -25 for a too large property list.
    static int create(ClientSessionInfo& client, const kiv_session_attr_t& attr, Handle& handle);
    // Deletes the client's session with its flows; the table's lookup code for a handle it
    // does not hold.
    static int destroy(ClientSessionInfo& client, Handle handle);
    // The attributes of a session as a map, refused (-25) when their encoded size is too large.
    static int toAttributes(const kiv_session_attr_t& attr, PropertyMap& map);

    // The handles of the client's sessions, ascending (its table is created when absent).
    static std::vector<Handle> getClientHandles(ClientSessionInfo& client);
    // The sessions of every external client, client by client in ascending id.
    static std::vector<Handle> getAllHandles();
    static size_t getSessionCount(ClientSessionInfo& client);

private:
    ClientSessionInfo& _client;
    quint32 _clientId;
    Handle _handle = 0;
    bool _started = false;
    PropertyMap _attributes;
    std::vector<Flow*> _flows;
};

} // namespace kiv
