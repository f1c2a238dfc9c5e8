#pragma once

#include "pathtrace/VORPManager.h"

#include "core/FiveTuple.h"
#include "kiv.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>

namespace kiv {

class Logger;

// The next VORP instance id of this process, shared by initiator and proxy sessions; never 0.
uint16_t nextVORPInstanceId();

// Sends the requests of a proxied (reverse) trace along the flow a proxy request names and hands
// every answer that arrives within the response time-out to the responder session.
class HSProxySession : public QObject, public VORPClientBase {
    Q_OBJECT

public:
    HSProxySession(const FiveTuple& flow, const kiv_hs_session_conf_t& conf, const QString& profileType,
                   const QString& profile, VORPManager& vorp);
    ~HSProxySession() override;

    // Opens the transport session and builds the request.
    int activate();
    // Sends the request once more, with the next request id.
    int sendInitiatorRequest();

    void onVORPMsgReceived(const VORPMessage& message) override;
    void onVORPTransportSessionDown() override {}
    void onVORPRouteChanged() override {}

    const QByteArray& requestPacket() const { return _packet; }
    bool isWaiting() const { return _waiting; }

Q_SIGNALS:
    void proxyResponseReady(const kiv::VORPMessage& message);

public Q_SLOTS:
    void onResponseTimeout();

private:
    Logger& _logger;
    FiveTuple _flow;
    kiv_hs_session_conf_t _conf;
    QString _profileType;
    QString _profile;
    VORPManager& _vorp;
    VORPSession* _session = nullptr;
    uint32_t _sessionId;
    uint16_t _instanceId;
    QByteArray _packet;
    uint8_t _requestId = 0;
    QTimer _responseTimer;
    bool _waiting = false;
};

} // namespace kiv
