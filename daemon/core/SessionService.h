/*
 * Declares the session service, which implements SessionInterface on top of ServiceImpl. Every
 * operation takes the calling client's ClientSessionInfo, returns an int status and hands results
 * back through reference parameters. Sessions and flows cross the interface as uint64_t handles,
 * while the private resolvers take a Handle and give back the object through a pointer reference
 * alongside their own int status.
 */
#pragma once

#include "core/Handle.h"
#include "core/Service.h"

#include "log/Logger.h"
#include "kiv/SessionInterface.h"

namespace kiv {

class MediaSession;
class Flow;

// Media sessions and their flows for client applications, with the per-client limits of
// external clients and the session and flow notifications to management.
class SessionService : public ServiceImpl, public SessionInterface {
public:
    SessionService(ClientManager& clientManager, ProtocolManager& protocolManager);
    // The name is a fixed literal, so it stays the same for every instance.
    QString name() const override { return QStringLiteral("session"); }

    int sessionCreate(ClientSessionInfo& client, const kiv_session_attr_t& attr, uint64_t& handle) override;
    int sessionDestroy(ClientSessionInfo& client, const uint64_t& handle) override;
    int sessionSetAttr(ClientSessionInfo& client, const HandleAttrParams& params) override;
    int sessionGetAttr(ClientSessionInfo& client, const uint64_t& handle, kiv_session_attr_t& attr) override;
    int sessionStart(ClientSessionInfo& client, const uint64_t& handle) override;
    int sessionEnd(ClientSessionInfo& client, const uint64_t& handle) override;
    int sessionGetFlows(ClientSessionInfo& client, const uint64_t& handle, kiv_flow_list_t& flows) override;
    int sessionFlowCreate(ClientSessionInfo& client, const FlowCreateParams& params, uint64_t& flow) override;
    int sessionFlowDestroy(ClientSessionInfo& client, const uint64_t& flow) override;
    int sessionFlowGetSession(ClientSessionInfo& client, const uint64_t& flow, uint64_t& handle) override;
    int sessionFlowGet5Tuple(ClientSessionInfo& client, const uint64_t& flow, FiveTupleParams& tuple) override;
    int sessionFlowSetAttr(ClientSessionInfo& client, const FlowAttrParams& params) override;
    int sessionFlowGetAttr(ClientSessionInfo& client, const uint64_t& flow, kiv_flow_attr_t& attr) override;

private:
    void debug(const QString& text);
    // Both resolvers follow the public operations' shape: an int status, with the object returned
    // through the pointer reference.
    int resolveSession(ClientSessionInfo& client, Handle handle, MediaSession*& session);
    int resolveFlow(ClientSessionInfo& client, Handle handle, Flow*& flow);
    // Being static, it can use only the session it is given and not _logger or any other member.
    static void sendSessionNotification(MediaSession& session, bool created);

    // Held by reference, so the service does not own the logger and the logger must outlive it.
    Logger& _logger;
};

} // namespace kiv
