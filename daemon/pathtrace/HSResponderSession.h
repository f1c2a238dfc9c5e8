#pragma once

#include "pathtrace/HSResponderRequestServer.h"
#include "pathtrace/VORPManager.h"

#include "core/Handle.h"
#include "core/HandleManager.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>

namespace kiv {

class CallDispatcher;
class ClientSessionInfo;
class HopscanStatistics;
class Logger;

// The answering side of one trace on this host: decodes each request, lets the server of its
// payload type answer, sends the response, and ends after a while without requests. It owns its
// VORPSession and lives in the path-trace service's handle table for responder sessions.
class HSResponderSession : public QObject, public VORPClientBase {
    Q_OBJECT

public:
    enum State { Created, Established };

    HSResponderSession(CallDispatcher& clientDispatcher, ClientSessionInfo& serviceClient,
                       std::shared_ptr<HopscanStatistics> statistics, VORPManager& vorp, VORPSession* session);
    ~HSResponderSession() override;

    void onVORPMsgReceived(const VORPMessage& message) override;
    void onVORPTransportSessionDown() override;
    void onVORPRouteChanged() override {}

    Handle handle() const { return _handle; }
    State state() const { return _state; }
    uint32_t sessionId() const { return _sessionId; }
    const sockaddr_storage& initiatorAddress() const { return _initiator; }
    const sockaddr_storage& localAddress() const { return _localAddress; }
    VORPManager& vorp() const { return _vorp; }
    ClientSessionInfo& serviceClient() const { return _serviceClient; }
    CallDispatcher& clientDispatcher() const { return _clientDispatcher; }
    HSResponderRequestServer* server(int payloadType) const;
    const QByteArray& pendingResponse() const { return _pending; }

public Q_SLOTS:
    void reflectProxyResponse(const kiv::VORPMessage& message);
    void onInactivityTimeout();
    // Sends the pending response.
    void sendResponse();

private:
    HSResponderRequestServer* decodeRequest(const QByteArray& packet);
    bool createResponse(HSResponderRequestServer& server);
    void sendPacket(const QByteArray& packet);
    void storePending(QByteArray packet);

    Logger& _logger;
    CallDispatcher& _clientDispatcher;
    ClientSessionInfo& _serviceClient;
    std::shared_ptr<HopscanStatistics> _statistics;
    VORPManager& _vorp;
    VORPSession* _session;
    HandleManager<HSResponderSession>* _handles;
    Handle _handle = 0;
    State _state = Created;
    uint32_t _sessionId = 0;
    sockaddr_storage _initiator{};
    sockaddr_storage _localAddress{};
    uint16_t _inactivityTimeout = 0;
    QTimer _inactivityTimer;
    quint64 _inactivityRound = 0; // a queued time-out of 0 s counts only for its own round
    uint8_t _requestId = 0;
    std::map<int, std::unique_ptr<HSResponderRequestServer>> _servers;
    RequestServerContext _context;
    bool _contextReady = false;
    QByteArray _pending;
};

} // namespace kiv
