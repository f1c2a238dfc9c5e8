/*
 * Serves a proxy request. decodeRequest accepts it only if it targets this host, names the flow
 * from this host back to the session's initiator, and passes the same configuration check as a
 * local session. serviceRequest creates and activates at most one HSProxySession per server and
 * routes its answers to the responder session's reflectProxyResponse. encodeResponse appends the
 * hop information and an acknowledgement of whether servicing succeeded. After the response,
 * finishingActions has the proxy send its request.
 */
#include "pathtrace/HSResponderProxyRequestServer.h"

#include "pathtrace/HSProxySession.h"
#include "pathtrace/HSResponderSession.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/ProxyRequest.h"
#include "pathtrace/SessionConfiguration.h"

#include "capi/NetAddr.h"
#include "log/InputLog.h"
#include "log/Logger.h"

#include <netinet/in.h>

#include <cstring>

namespace kiv {

namespace {

// Same family and address bytes; ports do not count.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b)
{
    // Addresses of different families never match, so an IPv4 host never equals its IPv6 form.
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr
            == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    // For IPv6, all 16 address bytes are compared; the scope id is ignored.
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16)
            == 0;
    // Any other family never matches, even against an identical copy.
    return false;
}

} // namespace

HSResponderProxyRequestServer::HSResponderProxyRequestServer(int payloadType, const RequestServerContext& context,
                                                             HSResponderSession& session)
    : HSResponderRequestServer(payloadType, context)
    , _session(session)
{
}

HSResponderProxyRequestServer::~HSResponderProxyRequestServer() = default;

bool HSResponderProxyRequestServer::decodeRequest(ByteReader& reader)
{
    if (!parseProxyRequest(reader, _target, _flow, _conf, _profileType, _profile))
        return false;
    const QString prefix = QStringLiteral("HSResponderProxyRequestServer::decodeRequest: ");
    // The target is checked before the flow, so a request meant for another host is refused
    // without the flow being looked at.
    if (!kiv_netaddr_eq(&_target, &_context.address)) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      prefix
                          + QStringLiteral("The proxy session is not targeted for this host. The target proxy address is ")
                          + NetAddr(_target).toString() + QStringLiteral(" and this host is ")
                          + NetAddr(_context.address).toString());
        return false;
    }
    // Only the reverse of the trace itself may be traced from here: from this host back to the
    // initiator. Any other flow would have this host signal towards a destination of a
    // stranger's choosing.
    if (!sameHost(_flow.getSource(), _context.address) || !sameHost(_flow.getDestination(), _session.initiatorAddress())) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      prefix + QStringLiteral("The proxied flow ") + _flow.toString()
                          + QStringLiteral(" does not run from this host (") + NetAddr(_context.address).toString()
                          + QStringLiteral(") to the initiator (") + NetAddr(_session.initiatorAddress()).toString()
                          + QLatin1Char(')'));
        return false;
    }
    // The proxied session's timing is held to the bounds of a session made on this host.
    kiv_hs_profile_conf_t profile{};
    profile.profile_type = KIV_HS_PROFILE_SYSTEM_INTERFACE;
    // Stands in for the statistics when the context has none, so the check always gets a
    // reference.
    static const HopscanStatistics noCache;
    // The check runs on a copy whose report cache size is 0; _conf itself keeps the requested
    // value.
    kiv_hs_session_conf_t conf = _conf;
    conf.hs_report_cache_size = 0;
    // An empty string means the configuration was accepted; otherwise the string holds the reason,
    // which is logged.
    const QString refused = checkSessionConfiguration(conf, profile, ReverseConf(), _flow,
                                                      _context.statistics ? *_context.statistics : noCache);
    if (!refused.isEmpty()) {
        KIV_LOG_INPUT(_logger, Logger::warn, prefix + QStringLiteral("invalid proxied session: ") + refused);
        return false;
    }
    return true;
}

void HSResponderProxyRequestServer::serviceRequest()
{
    // A repeated proxy request on this server does not start a second session; it is acknowledged
    // as serviced.
    if (_proxy) {
        _serviced = true;
        return;
    }
    // Stays false until activation succeeds, so every early return below sends a negative
    // acknowledgement.
    _serviced = false;
    // Any zero timing value is refused. For example, a response time-out of 0 would otherwise
    // start a 0 ms window.
    if (_conf.response_timeout_s == 0 || _conf.inactivity_timeout_s == 0 || _conf.collect_period_s == 0) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("HSResponderProxyRequestServer::serviceRequest: invalid sessionConf parameters"));
        return;
    }
    if (_profileType != QLatin1String("HS_DP_GET") && _profileType != QLatin1String("HS_SYS_GETDATA")) {
        KIV_LOG_INPUT(_logger, Logger::warn, QStringLiteral("HSResponderProxyRequestServer: unexpected profile type"));
        return;
    }
    if (!_flow.isValid()) {
        KIV_LOG_INPUT(_logger, Logger::warn, QStringLiteral("HSResponderProxyRequestServer: invalid flow 5 tuple"));
        return;
    }
    // The proxy is kept only if activation succeeds. On failure, the unique_ptr destroys it, and
    // its destructor releases any VORP session it had opened.
    auto proxy = std::make_unique<HSProxySession>(_flow, _conf, _profileType, _profile, _session.vorp());
    if (proxy->activate() != KIV_OK) {
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("HSResponderProxyRequestServer::serviceRequest: failed to activate the proxy session"));
        return;
    }
    _proxy = std::move(proxy);
    // Connected once, when the proxy is stored, so each answer reaches the responder session
    // exactly once.
    connect(_proxy.get(), &HSProxySession::proxyResponseReady, &_session, &HSResponderSession::reflectProxyResponse);
    _serviced = true;
}

bool HSResponderProxyRequestServer::encodeResponse(QByteArray& packet)
{
    encodeHopInfoBlock(_context.address, _context.interfaceName, _context.local, RB_HOP_INFORMATION, packet);
    // Carries the value that serviceRequest left in _serviced.
    encodeProxyAckBlock(_serviced, packet);
    return true;
}

void HSResponderProxyRequestServer::finishingActions()
{
    // Runs at every finishing pass, so each repeated request causes one more send, each with the
    // next request id.
    if (_proxy)
        _proxy->sendInitiatorRequest();
}

} // namespace kiv
