#pragma once

#include "pathtrace/HSResponderRequestServer.h"

#include "core/FiveTuple.h"
#include "kiv.h"

#include <memory>

namespace kiv {

class HSProxySession;
class HSResponderSession;

// Proxy (12): traces the reverse flow of a request on the initiator's behalf; the answers of that
// trace are reflected to the initiator by the responder session.
class HSResponderProxyRequestServer : public HSResponderRequestServer {
    Q_OBJECT
public:
    HSResponderProxyRequestServer(int payloadType, const RequestServerContext& context, HSResponderSession& session);
    ~HSResponderProxyRequestServer() override;

    bool decodeRequest(ByteReader& reader) override;
    void serviceRequest() override;
    bool encodeResponse(QByteArray& packet) override;
    void finishingActions() override;

    HSProxySession* proxySession() const { return _proxy.get(); }

private:
    HSResponderSession& _session;
    sockaddr_storage _target{};
    FiveTuple _flow;
    kiv_hs_session_conf_t _conf{};
    QString _profileType;
    QString _profile;
    std::unique_ptr<HSProxySession> _proxy;
};

} // namespace kiv
