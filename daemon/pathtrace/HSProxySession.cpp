/*
 * Runs one proxied path trace over a VORP session. activate must succeed first: it opens the
 * session for the flow and builds the request packet once. Each sendInitiatorRequest then stamps
 * the next request id into that same packet, sends it and opens a response window with a
 * single-shot timer. While the window is open, every VORP message is passed on through
 * proxyResponseReady. The timer closes the window, and messages that arrive later are logged and
 * dropped.
 */
#include "pathtrace/HSProxySession.h"

#include "pathtrace/PathTracePacket.h"
#include "pathtrace/VmRequest.h"

#include "capi/NetAddr.h"
#include "log/InputLog.h"
#include "log/Logger.h"
#include "platform/OsInfo.h"

#include <QtEndian>

#include <netinet/in.h>

namespace kiv {

namespace {

// The request number's offset in the packet header.
constexpr int requestIdOffset = 9;

} // namespace

uint16_t nextVORPInstanceId()
{
    // Shared across every caller in the process and counts up from 0.
    static uint16_t last = 0;
    // When the counter wraps from 65535 to 0, it skips to 1, so the ids cycle through 1..65535.
    if (++last == 0)
        last = 1;
    return last;
}

HSProxySession::HSProxySession(const FiveTuple& flow, const kiv_hs_session_conf_t& conf, const QString& profileType,
                               const QString& profile, VORPManager& vorp)
    : _logger(hsLogger())
    , _flow(flow)
    , _conf(conf)
    , _profileType(profileType)
    , _profile(profile)
    , _vorp(vorp)
    , _sessionId(randomUInt32())
    , _instanceId(nextVORPInstanceId())
{
    // Each successful send restarts this one-shot window, so only the latest send's time-out
    // applies.
    _responseTimer.setSingleShot(true);
    connect(&_responseTimer, &QTimer::timeout, this, &HSProxySession::onResponseTimeout);
}

HSProxySession::~HSProxySession()
{
    _responseTimer.stop();
    // Only set when activate reached createVORPSession successfully.
    if (_session)
        _vorp.destroyVORPSession(_session);
}

int HSProxySession::activate()
{
    // The initiator is the flow's source with its port dropped. It is passed to the session and
    // written into the address block.
    const sockaddr_storage initiator = withoutPort(_flow.getSource());
    const int result = _vorp.createVORPSession(_flow.getSource(), _flow.getDestination(), uint8_t(_flow.getProtocol()),
                                               initiator, _instanceId, this, false, _session);
    if (result != 0) {
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("HSProxySession::activate: failed to open the VORP session for ") + _flow.toString());
        return result;
    }
    // The profile type picks the payload. "HS_SYS_GETDATA" carries the profile string as is; any
    // other type carries a VM request built from the flow.
    const bool system = _profileType == QLatin1String("HS_SYS_GETDATA");
    _packet.clear();
    _packet.reserve(pathTraceMaxPacket);
    // The header's length field is not known yet and is patched after the body is encoded.
    encodePacketHeader(system ? PT_SYSTEM_REQUEST : PT_VM_REQUEST, _sessionId, 0, 0, _packet);
    if (encodeAddressBlock(initiator, uint16_t(_conf.inactivity_timeout_s), _packet) != 0)
        return KIV_ERR_INVALID_PARAMETER;
    if (system) {
        writeString(_packet, _profile);
    } else {
        kiv_hs_profile_conf_t profile{};
        profile.profile_type = _flow.getProtocol() == KIV_IP_PROTOCOL_TCP ? KIV_HS_PROFILE_VM_TCP : KIV_HS_PROFILE_VM_RTP;
        NFv9::TemplateRecord templateRecord; // gets a fresh template id
        if (encodeVmRequest(_flow.getSource(), _flow.getDestination(), profile, templateRecord, _packet, _profile) != 0)
            return KIV_ERR_INVALID_PARAMETER;
    }
    // reserve does not limit growth, so the size is checked after encoding.
    if (_packet.size() > pathTraceMaxPacket) {
        KIV_LOG_INPUT(_logger, Logger::error, QStringLiteral("HSProxySession::activate: the request is too big"));
        return KIV_ERR_PARAMETER_TOO_BIG;
    }
    // The big-endian length at offset 2 counts only the body. A header followed by 40 body bytes
    // stores 40.
    qToBigEndian(quint16(_packet.size() - pathTraceHeaderSize), _packet.data() + 2);
    return KIV_OK;
}

int HSProxySession::sendInitiatorRequest()
{
    // A packet shorter than a header means activate never succeeded.
    if (_packet.size() < pathTraceHeaderSize)
        return KIV_ERR_INVALID_SEQUENCE;
    // The one-byte id counts up per send; the first send carries 1, and after 255 it wraps to 0.
    _packet[requestIdOffset] = char(++_requestId);
    const int result = _vorp.sendVORPRequest(_session, _packet.constData(), _packet.size());
    if (result < 0) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HSProxySession::sendInitiatorRequest: failed to send initiator request"));
        return result;
    }
    // The window opens only after a send that succeeded.
    _waiting = true;
    _responseTimer.start(int(_conf.response_timeout_s * 1000));
    return KIV_OK;
}

void HSProxySession::onVORPMsgReceived(const VORPMessage& message)
{
    // Messages that arrive before the first send are dropped in the same way as late ones.
    if (_waiting)
        Q_EMIT proxyResponseReady(message);
    else
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("HSProxySession::onVORPMsgReceived: Msg arrive after response_timeout, discard"));
}

void HSProxySession::onResponseTimeout()
{
    _waiting = false;
}

} // namespace kiv
