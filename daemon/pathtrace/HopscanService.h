#pragma once

#include "pathtrace/SessionConfiguration.h"
#include "pathtrace/VORPManager.h"

#include "core/HandleManager.h"
#include "core/Service.h"

#include "kiv/HopscanInterface.h"
#include "runtime/ClientSessionInfo.h"

#include <QObject>

#include <memory>

namespace kiv {

class Flow;
class HopscanStatistics;
class HSSession;
class Logger;
class ProtocolManager;

// The daemon's path trace: initiator sessions for clients (events to the owner, notifications to
// the management plane for external owners), the VORP transport, and the admission of responder
// sessions when another agent's trace reaches this host.
class HopscanService : public QObject, public ServiceImpl, public HopscanInterface, public VORPResponderBase {
    Q_OBJECT

public:
    HopscanService(ClientManager& clientManager, ProtocolManager& protocolManager);
    ~HopscanService() override;
    QString name() const override { return QStringLiteral("hopscan"); }

    int createSession(ClientSessionInfo& client, const kiv_hs_creation_tuple_t& tuple, uint64_t& handle) override;
    int createReverseSessionAuto(ClientSessionInfo& client, const ReverseAutoParams& in, uint64_t& handle) override;
    int createReverseSessionTargeted(ClientSessionInfo& client, const ReverseTargetedParams& in,
                                     uint64_t& handle) override;
    int destroySession(ClientSessionInfo& client, const uint64_t& handle) override;
    int getFlow(ClientSessionInfo& client, const uint64_t& handle, uint64_t& flow) override;
    int getSessionStatus(ClientSessionInfo& client, const uint64_t& handle, kiv_hs_status_t& status) override;
    int getReport(ClientSessionInfo& client, const kiv_hs_report_info_t& info, kiv_hs_report_tuple_t& report) override;

    VORPClientBase* createResponderSession(VORPSession* session) override;
    // The client is going: its traces stop now, before its subscriptions and handles go.
    int clientGone(ClientSessionInfo& client);

    // The running service, or null.
    static HopscanService* instance();
    // destroySession's work on a session the caller looked up in the table.
    void destroyInTable(ClientSessionInfo& client, HandleManager<HSSession>& table, HSSession* session);

    VORPManager& vorp() { return _vorp; }
    HopscanStatistics& statistics() { return *_statistics; }
    ClientSessionInfo& serviceClient() { return _self; }

public Q_SLOTS:
    void onReportReady(kiv::HSSession* session, const kiv_hs_report_info_t& info);
    void onSessionFailed(kiv::HSSession* session, const kiv_hs_status_t& status);
    void onRouteChanged(kiv::HSSession* session);
    void flowDeletionPending(kiv::ClientSessionInfo* client, kiv::Flow* flow);

private:
    int createSessionImpl(ClientSessionInfo& client, uint64_t flowHandle, const kiv_hs_session_conf_t& session,
                          const kiv_hs_profile_conf_t& profile, const ReverseConf& reverse, uint64_t& handle);
    bool admitInitiatorSession(ClientSessionInfo& client);
    bool admitResponderSession();
    int reverseFlowCheck(ClientSessionInfo& client, uint64_t flowHandle, const char* operation);
    template <class N>
    void fillGrouping(N& notification, const HSSession& session);
    // Whether the session's owner still exists and still holds the session; otherwise the
    // event is dropped with a debug line.
    bool ownerHolds(const HSSession& session, const char* event) const;

    Logger& _logger;
    std::shared_ptr<HopscanStatistics> _statistics;
    VORPManager _vorp;
    ProtocolManager& _protocolManager;
    ClientSessionInfo _self{false};
};

} // namespace kiv
