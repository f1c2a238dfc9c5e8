#pragma once

#include "pathtrace/SessionConfiguration.h"
#include "pathtrace/VORPManager.h"

#include "flowrecord/FlowRecord.h"

#include "core/FiveTuple.h"
#include "core/Handle.h"
#include "core/HandleManager.h"

#include "kiv.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kiv {

class CallDispatcher;
class ClientSessionInfo;
class Flow;
class HopscanStatistics;
class Logger;

// One decoded answer of a round.
struct HopResponse {
    struct Block {
        QVariantList values;
        QString text;
    };
    bool valid = false;
    bool tunnelled = false;
    uint8_t hopNumber = 0;
    uint8_t ttl = 0;
    QString hostName;
    std::map<int, Block> blocks;
};

// What the management plane reads of one stored report.
struct HSReportData {
    QVariantList request;
    std::vector<std::pair<QVariantList, QVariantList>> hops;
};

// One path trace of one flow for one client: rounds of one request each along the flow, the
// answers of a response window, a report per round in a ring, until the duration elapses, the
// transport fails or the client destroys it. A reverse session has a proxy at the far end trace
// back and reflect the answers; the proxy is given or found by a last-node discovery.
class HSSession : public QObject, public VORPClientBase {
    Q_OBJECT

public:
    enum State { Created = 0, Initializing = 1, Collecting = 2, Established = 3, Finished = 4 };

    HSSession(std::shared_ptr<HopscanStatistics> statistics, VORPManager& vorp, ClientSessionInfo& owner,
              CallDispatcher& clientDispatcher, const Flow& flow, const kiv_hs_session_conf_t& session,
              const kiv_hs_profile_conf_t& profile, const ReverseConf& reverse);
    ~HSSession() override;

    int activate();
    // Ends the session; one no longer in its owner's table deletes itself from the event loop
    // unless the caller deletes it (deleteLater false).
    void cleanup(bool deleteLater = true);
    // The owner's table is going: destroy through 0x0604 on the owner's behalf.
    void requestDestroy();
    // The transport is going before this session: forget it, stop the timers.
    void detachTransport();

    void onVORPMsgReceived(const VORPMessage& message) override;
    void onVORPTransportSessionDown() override;
    void onVORPRouteChanged() override;

    static QString stateName(int state);

    Handle getHandle() const { return _handle; }
    // The owner's table the session was entered in.
    HandleManager<HSSession>* table() const { return _table; }
    Handle getFlowHandle() const { return _flowHandle; }
    // The traced flow's 5-tuple, as it was when the session was made.
    const FiveTuple& getFiveTuple() const { return _tuple; }
    Handle getMediaSessionHandle() const { return _mediaSessionHandle; }
    ClientSessionInfo& getOwner() const { return _owner; }
    uint32_t getOwnerId() const { return _ownerId; }
    uint32_t getSessionId() const { return _sessionId; }
    uint16_t getInstanceId() const { return _instanceId; }
    State getState() const { return _state; }
    kiv_hs_activity_status_t getActivity() const { return _activity; }
    bool isCleanedUp() const { return _cleanedUp; }
    bool isReverse() const { return _reverse.isReverse(); }
    const kiv_hs_session_conf_t& getSessionConf() const { return _sessionConf; }
    const kiv_hs_profile_conf_t& getProfileConf() const { return _profileConf; }
    const ReverseConf& getReverseConf() const { return _reverse; }
    uint32_t getReportCacheSize() const { return _cacheSize; }
    uint32_t getResponsePerInterval() const { return _responsePerInterval; }
    uint8_t getRequestNumber() const { return _requestNumber; }
    const QByteArray& getRequestPacket() const { return _packet; }
    bool isProxyKnown() const { return _proxyKnown; }
    const sockaddr_storage& getProxyAddress() const { return _proxy; }
    const std::map<uint8_t, HopResponse>& roundResponses() const { return _responses; }
    int undecodableCount() const { return _undecodable; }
    uint64_t getReportCount() const { return _reportCount; }

    // Activity, and a malloc'ed copy of the status text or null.
    void getStatus(kiv_hs_status_t& status) const;
    uint32_t getRemainingTime() const;
    // 0 with a malloc'ed copy of report seq, or -3 with null when it is not cached.
    int getReport(uint32_t seq, unsigned char*& text) const;
    // The stored values of report seq, or null.
    const HSReportData* getReportData(uint32_t seq) const;

    // The report of the round that just ended; fills the current report data.
    QString createReport();
    // Decodes one answer into record (left invalid when refused).
    void decodeResponse(const VORPMessage& message, HopResponse& record);

Q_SIGNALS:
    void reportReady(kiv::HSSession* session, const kiv_hs_report_info_t& info);
    void sessionFailed(kiv::HSSession* session, const kiv_hs_status_t& status);
    void routeChanged(kiv::HSSession* session);

public Q_SLOTS:
    void onSessionTimeout();
    void onCollectionTimeout();
    void onResponseTimeout();
    void onDiscoveryTimeout();

private:
    int initializeRequest(int kind, QByteArray& packet);
    int initializeProxyRequest(QByteArray& packet);
    int writeCommonFields(uint8_t type, QByteArray& packet, const char* failure);
    void finishPacket(QByteArray& packet);
    void fail(const char* statusText);
    void startSessionTimer();
    bool inOwnerTable() const;
    void logUnexpected(const char* slot, const char* event);
    void storeReport(const QString& report);

    Logger& _logger;
    std::shared_ptr<HopscanStatistics> _statistics;
    VORPManager* _vorp;
    VORPSession* _vorpSession = nullptr;
    ClientSessionInfo& _owner;
    uint32_t _ownerId;
    CallDispatcher& _clientDispatcher;
    FiveTuple _tuple;
    Handle _flowHandle;
    Handle _mediaSessionHandle;
    Handle _handle = 0;
    HandleManager<HSSession>* _table = nullptr;
    kiv_hs_session_conf_t _sessionConf;
    kiv_hs_profile_conf_t _profileConf;
    ReverseConf _reverse;
    uint32_t _sessionId;
    uint16_t _instanceId;
    State _state = Created;
    kiv_hs_activity_status_t _activity = KIV_HS_ACTIVITY_STATUS_NONE;
    const char* _statusText = nullptr;
    bool _cleanedUp = false;
    QElapsedTimer _sessionStart;
    QElapsedTimer _roundStart;
    QElapsedTimer _lastRouteChange;
    QTimer _sessionTimer;
    QTimer _collectionTimer;
    QTimer _responseTimer;
    QTimer _discoveryTimer;
    uint8_t _requestNumber = 0;
    QByteArray _packet;
    std::map<uint8_t, HopResponse> _responses;
    int _undecodable = 0;
    uint32_t _cacheSize;
    std::vector<QString> _reports;
    uint64_t _reportCount = 0;
    std::vector<HSReportData> _reportData;
    uint64_t _reportDataCount = 0;
    HSReportData _current;
    bool _routeChangedFlag = false;
    uint32_t _routeIndex = 0;
    uint32_t _routeChangeCount = 0;
    sockaddr_storage _proxy{};
    bool _proxyKnown = false;
    uint32_t _proxySessionId = 0;
    bool _proxySessionIdKnown = false;
    NFv9::TemplateRecord _template;
    uint32_t _responsePerInterval;
};

} // namespace kiv
