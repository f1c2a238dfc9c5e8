/*
 * Runs one path-trace session for a flow. activate opens a VORP transport session and builds the
 * request packet. After that, single-shot timers drive the rounds: the collection timer sends the
 * request with a fresh request number and opens a response window. The response timer closes that
 * window and schedules the next round one collect period after the round began; the next
 * collection turns the window's answers into a report kept in a ring. Answers come through
 * onVORPMsgReceived, are checked by decodeResponse and are kept per hop number until the report is
 * made. A reverse session uses a given proxy or finds one through a last-node discovery, and the
 * session timer, a transport failure or cleanup ends everything in Finished.
 */
#include "pathtrace/HSSession.h"

#include "pathtrace/HSProxySession.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/ProxyRequest.h"
#include "pathtrace/ResponseBlocks.h"
#include "pathtrace/VmRequest.h"

#include "core/CallDispatcher.h"
#include "core/Flow.h"
#include "core/HandleManager.h"

#include "capi/NetAddr.h"
#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "log/Logger.h"
#include "platform/OsInfo.h"
#include "xdr/CppXdr.h"
#include "yang/XmlDocument.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLocale>
#include <QtEndian>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {

// Byte offset of the request number inside the encoded request. Each round patches that byte in
// place instead of re-encoding the whole packet.
constexpr int requestNumberOffset = 9;
// Upper bound for the response_per_interval setting. A larger configured value is cut down to this
// in the constructor.
constexpr uint32_t maxResponsePerInterval = 20;
// What the hops may take of a report: the rest of the text (header, counts, route) stays far
// below 2 KiB.
constexpr int maxReportHopsBytes = int(CppXdr::MAX_STRING) - 2048;
// Kinds passed to initializeRequest for the tear request sent by cleanup and for the discovery
// request sent by activate.
constexpr int kindSessionTear = 7;
constexpr int kindLastNodeDiscovery = 8;
// Status text used whenever a send over the transport fails or the transport reports itself down.
const char* const transportFailure = "Hopscan's transport session (VORP) failure";

// Returns a malloc'ed copy that the receiver releases with free. A null text gives null, and so
// does a failed allocation.
char* duplicate(const char* text)
{
    if (!text)
        return nullptr;
    // The +1 makes sure the terminating NUL is copied along with the text.
    const size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

// A discovery answer names the proxy; only an address a request can be sent to counts.
bool usableUnicastIPv4(const QString& text, sockaddr_storage& out)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 v = address.toIPv4Address();
    const quint32 top = v >> 24;
    if (v == 0 || v == 0xFFFFFFFFu || top == 0 || top == 127 || top >= 224)
        return false;
    // The structure is zeroed first so the port and any padding stay 0; only the family and the
    // address are set.
    out = sockaddr_storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = qToBigEndian(v);
    return true;
}

QString reportTimestamp(qint64 millisecondsAgo)
{
    // Turns an age in milliseconds into the wall-clock moment it refers to: the current UTC time
    // moved back by that many milliseconds.
    const QDateTime when = QDateTime::currentDateTimeUtc().addMSecs(-millisecondsAgo);
    return QLocale::system().toString(when, QStringLiteral("*hh:mm:ss.zzz UTC ddd MMM dd yyyy"));
}

// The element a profile's metrics stand in within a hop.
const char* metricWrapper(int profile)
{
    static const char* const wrappers[] = {"VMTCPMetrics",  "VMRTPMetrics",  "SYSINTFMetrics",
                                           "SYSCPUMetrics", "SYSMEMMetrics", "AppHealthMetrics"};
    // Profiles 0 to 5 index the table. Any other profile gets null, and createReport then appends
    // its metrics text without a wrapper element.
    return profile >= 0 && profile < 6 ? wrappers[profile] : nullptr;
}

uint32_t readHopscanSetting(const char* key, uint32_t def)
{
    // Falls back to def when the dynamic configuration has not been initialized, so sessions still
    // work without it.
    return DynConf::initialized() ? DynConf::instance().getUInt32(QStringLiteral("Hopscan"), QLatin1String(key), def)
                                  : def;
}

} // namespace

HSSession::HSSession(std::shared_ptr<HopscanStatistics> statistics, VORPManager& vorp, ClientSessionInfo& owner,
                     CallDispatcher& clientDispatcher, const Flow& flow, const kiv_hs_session_conf_t& session,
                     const kiv_hs_profile_conf_t& profile, const ReverseConf& reverse)
    : _logger(hsLogger())
    , _statistics(std::move(statistics))
    , _vorp(&vorp)
    , _owner(owner)
    , _ownerId(owner.getId())
    , _clientDispatcher(clientDispatcher)
    , _tuple(flow.getFiveTuple())
    , _flowHandle(flow.getHandle())
    , _mediaSessionHandle(flow.getSessionHandle())
    , _sessionConf(session)
    , _profileConf(profile)
    , _reverse(reverse)
    , _sessionId(randomUInt32())
    , _instanceId(nextVORPInstanceId())
{
    // The clock frequency text is deep-copied so the session owns its own copy independently of
    // the caller's configuration. The destructor frees it under the same VM_RTP check.
    if (_profileConf.profile_type == KIV_HS_PROFILE_VM_RTP)
        _profileConf.u.vm_rtp.clock_freq = reinterpret_cast<unsigned char*>(
            duplicate(reinterpret_cast<const char*>(profile.u.vm_rtp.clock_freq)));
    // The cache size is taken from three places in order: the session's setting, then the
    // service-wide statistic, then 10. For example, a setting of 0 with a statistic of 0 gives a
    // ring of 10 slots.
    _cacheSize = session.hs_report_cache_size;
    if (_cacheSize == 0)
        _cacheSize = uint32_t(_statistics->read(HopscanStatistics::MaxReportCachedPerSession));
    if (_cacheSize == 0) // the service never stores 0; a ring needs a slot
        _cacheSize = 10;
    // Both rings get every slot allocated up front, because storeReport and the getters index them
    // with seq % _cacheSize.
    _reports.resize(_cacheSize);
    _reportData.resize(_cacheSize);

    _table = &HandleManager<HSSession>::of(owner);
    _handle = _table->add(this);
    // A handle of 0 means the session is not registered. It is still built, but inOwnerTable stays
    // false for it, so cleanup schedules its deletion.
    if (_handle == 0)
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HSSession::HSSession Failed to register this session in the handle manager"));

    _responsePerInterval = readHopscanSetting("response_per_interval", maxResponsePerInterval);
    if (_responsePerInterval > maxResponsePerInterval) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HSSession::HSSession: response_per_interval should not be above ")
                    + QString::number(maxResponsePerInterval) + QStringLiteral(", resetting it to ")
                    + QString::number(maxResponsePerInterval));
        _responsePerInterval = maxResponsePerInterval;
    }
    // All four timers are single-shot, so each round or phase has to start the next timer
    // explicitly.
    for (QTimer* timer : {&_sessionTimer, &_collectionTimer, &_responseTimer, &_discoveryTimer})
        timer->setSingleShot(true);
    connect(&_sessionTimer, &QTimer::timeout, this, &HSSession::onSessionTimeout);
    connect(&_collectionTimer, &QTimer::timeout, this, &HSSession::onCollectionTimeout);
    connect(&_responseTimer, &QTimer::timeout, this, &HSSession::onResponseTimeout);
    connect(&_discoveryTimer, &QTimer::timeout, this, &HSSession::onDiscoveryTimeout);
}

HSSession::~HSSession()
{
    for (QTimer* timer : {&_sessionTimer, &_collectionTimer, &_responseTimer, &_discoveryTimer})
        timer->stop();
    // The transport session is released here only if neither cleanup nor detachTransport has
    // already cleared it.
    if (_vorp && _vorpSession)
        _vorp->destroyVORPSession(_vorpSession);
    _statistics->decrement(HopscanStatistics::InitiatorSessions);
    if (_profileConf.profile_type == KIV_HS_PROFILE_VM_RTP)
        std::free(_profileConf.u.vm_rtp.clock_freq);
}

QString HSSession::stateName(int state)
{
    static const char* const names[] = {"Created", "Initializing", "Collecting", "Established", "Finished"};
    // The state value indexes the name table directly. Any value outside Created..Finished gives
    // "Unknown".
    return state >= 0 && state <= Finished ? QLatin1String(names[state]) : QStringLiteral("Unknown");
}

void HSSession::logUnexpected(const char* slot, const char* event)
{
    KIV_LOG(_logger, Logger::error,
            QStringLiteral("HSSession::") + QLatin1String(slot) + QStringLiteral(": Not expecting ")
                + QLatin1String(event) + QStringLiteral(" in state <") + stateName(_state) + QLatin1Char('>'));
}

int HSSession::writeCommonFields(uint8_t type, QByteArray& packet, const char* failure)
{
    // Every request is rebuilt from an empty buffer, starting with a header that carries this
    // session's id and the current request number.
    packet.clear();
    packet.reserve(pathTraceMaxPacket);
    encodePacketHeader(type, _sessionId, _requestNumber, 0, packet);
    // The address block carries the source address with its port removed, and the inactivity
    // timeout truncated to 16 bits.
    const int r = encodeAddressBlock(withoutPort(_tuple.getSource()), uint16_t(_sessionConf.inactivity_timeout_s), packet);
    if (r != 0)
        KIV_LOG(_logger, Logger::error, QLatin1String(failure));
    return r;
}

void HSSession::finishPacket(QByteArray& packet)
{
    // Writes the payload length, meaning everything after the header, big-endian at byte 2 of the
    // header. It must run after the last block is appended, or the length would not match the
    // packet.
    qToBigEndian(quint16(packet.size() - pathTraceHeaderSize), packet.data() + 2);
}

int HSSession::initializeRequest(int kind, QByteArray& packet)
{
    // The kind is a profile type or one of the special kinds, and the packet type is derived from
    // it. Only VM requests carry the flow's addresses and the profile configuration.
    const uint8_t type = requestTypeForProfile(kind);
    if (const int r = writeCommonFields(type, packet, "HSSession::initializeRequest: Error when encoding common "
                                                      "request fields");
        r != 0)
        return r;
    if (type == PT_VM_REQUEST) {
        const int r = encodeVmRequest(_tuple.getSource(), _tuple.getDestination(), _profileConf, _template, packet);
        if (r != 0) {
            KIV_LOG(_logger, Logger::error,
                    QStringLiteral("HSSession::initializeRequest: Error when encoding VM-type of VM request"));
            return r;
        }
    } else {
        encodeMetricIdRequest(kind, packet);
    }
    // The size is checked before the length is written, so an oversized packet is returned
    // unfinished along with the error.
    if (packet.size() > pathTraceMaxPacket)
        return KIV_ERR_PARAMETER_TOO_BIG;
    finishPacket(packet);
    return 0;
}

int HSSession::initializeProxyRequest(QByteArray& packet)
{
    if (const int r = writeCommonFields(PT_PROXY_REQUEST, packet, "HSSession::initializeProxyRequest: Error when "
                                                                   "encoding common request fields");
        r != 0)
        return r;
    // The proxy request carries the proxy address, the whole 5-tuple and both configurations. Its
    // encoder returns nothing, so only its resulting size is checked.
    kiv_hs_encode_proxy_request(_proxy, _tuple, _profileConf, _sessionConf, _template, packet);
    if (packet.size() > pathTraceMaxPacket)
        return KIV_ERR_PARAMETER_TOO_BIG;
    finishPacket(packet);
    return 0;
}

void HSSession::startSessionTimer()
{
    _sessionStart.start();
    // Marks the start that getRemainingTime measures from, and arms the timer for the whole
    // session duration.
    _sessionTimer.start(int(_sessionConf.session_duration_s * 1000));
}

int HSSession::activate()
{
    // A session whose transport was detached cannot be activated.
    if (!_vorp)
        return KIV_ERR_SERVICE_UNAVAILABLE;
    const int created = _vorp->createVORPSession(_tuple.getSource(), _tuple.getDestination(),
                                                 uint8_t(_tuple.getProtocol()), withoutPort(_tuple.getSource()),
                                                 _instanceId, this, _reverse.isReverse(), _vorpSession);
    if (created != 0) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("HSSession::activate: failed to create VORP transport session"));
        _vorpSession = nullptr;
        return created;
    }
    // Every error after the transport session exists goes through this lambda. It releases the
    // transport session so a failed activate leaves none behind.
    const auto failed = [this](int code, const char* text) {
        KIV_LOG(_logger, Logger::error, QLatin1String(text));
        _vorp->destroyVORPSession(_vorpSession);
        _vorpSession = nullptr;
        return code;
    };
    if (_reverse.type == ReverseConf::Discovery) {
        QByteArray discovery;
        if (const int r = initializeRequest(kindLastNodeDiscovery, discovery); r != 0)
            return failed(r, "HSSession::activate: failed to create HS last node discovery request");
        // The discovery's answers are read in the Initializing state.
        _state = Initializing;
        if (const int r = _vorp->sendVORPRequest(_vorpSession, discovery.constData(), discovery.size()); r < 0) {
            // The state goes back to Created on a failed send, so answers or timers arriving late
            // are logged as unexpected and not processed.
            _state = Created;
            return failed(r, "HSSession::activate: failed to send HS last node discovery request with VORP");
        }
        // In the discovery path no session timer runs yet. The session's duration only starts
        // counting once onDiscoveryTimeout has found a proxy.
        _discoveryTimer.start(int(_reverse.discoveryTimeoutS * 1000));
    } else {
        if (_reverse.type == ReverseConf::Target) {
            _proxy = withoutPort(_reverse.proxy);
            _proxyKnown = true;
            if (const int r = initializeProxyRequest(_packet); r != 0)
                return failed(r, "HSSession::activate: failed to initialize reverse HS request");
        } else if (const int r = initializeRequest(int(_profileConf.profile_type), _packet); r != 0) {
            return failed(r, "HSSession::activate: failed to initialize HS request");
        }
        startSessionTimer();
        // A zero delay runs the first round on the next pass of the event loop. By then the state
        // is already Initializing, which onCollectionTimeout accepts.
        _collectionTimer.start(0);
    }
    _state = Initializing;
    _activity = KIV_HS_ACTIVITY_STATUS_ACTIVE;
    return 0;
}

void HSSession::fail(const char* statusText)
{
    _activity = KIV_HS_ACTIVITY_STATUS_FAILED;
    // Only the pointer is kept, so statusText has to outlive the session; the callers pass string
    // literals or transportFailure. getStatus hands out copies of it.
    _statusText = statusText;
    kiv_hs_status_t status{};
    status.activity = _activity;
    status.status_string = reinterpret_cast<unsigned char*>(const_cast<char*>(statusText));
    Q_EMIT sessionFailed(this, status);
    // The status is FAILED before cleanup runs, so cleanup sends no tear request over the
    // transport that just failed.
    cleanup();
}

void HSSession::storeReport(const QString& report)
{
    const uint64_t seq = _reportCount;
    // Report seq goes into slot seq % cache size. With a cache of 10, report 23 lands in slot 3
    // and overwrites report 13.
    _reports[size_t(seq % _cacheSize)] = report;
    ++_reportCount;
    _reportData[size_t(_reportDataCount % _cacheSize)] = std::move(_current);
    ++_reportDataCount;
    // _current is reset so the next createReport starts from empty data.
    _current = HSReportData();
    kiv_hs_report_info_t info{};
    info.hs_handle = _handle;
    info.seq_number = uint32_t(seq);
    // The signal carries the sequence number a client passes back to getReport or getReportData.
    Q_EMIT reportReady(this, info);
}

void HSSession::onCollectionTimeout()
{
    // Only Initializing (the first round) and Established (a closed response window) may start a
    // round.
    if (_state == Created || _state == Collecting || _state == Finished) {
        logUnexpected("onCollectionTimeout", "CollectionTimeout");
        return;
    }
    _collectionTimer.stop();
    // In Established the previous round's window is closed, so its answers are turned into a
    // report and dropped before the next request is sent.
    if (_state == Established) {
        storeReport(createReport());
        _responses.clear();
        _undecodable = 0;
        if (_state == Finished) // a receiver of the report ended the session
            return;
    }
    // _requestNumber is 8 bits, so it wraps from 255 to 0. decodeResponse only accepts answers
    // carrying the current value.
    ++_requestNumber;
    if (_packet.size() > requestNumberOffset)
        _packet[requestNumberOffset] = char(_requestNumber);
    // Answers of the local responder may arrive inside the send: the window opens first.
    const State previous = _state;
    _state = Collecting;
    _roundStart.start();
    // A detached transport is treated like a failed send, and the session fails.
    if (!_vorp || _vorp->sendVORPRequest(_vorpSession, _packet.constData(), _packet.size()) < 0) {
        _state = previous;
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HSSession::onCollectionTimeout: failed to send HS request with VORP"));
        fail(transportFailure);
        return;
    }
    _responseTimer.start(int(_sessionConf.response_timeout_s * 1000));
    // The route index moves forward only after the next request is sent. The report of the round
    // in which the change arrived still shows the old index.
    if (_routeChangedFlag) {
        ++_routeIndex;
        _routeChangedFlag = false;
    }
}

void HSSession::onResponseTimeout()
{
    if (_state != Collecting) {
        logUnexpected("onResponseTimeout", "ResponseTimeout");
        return;
    }
    // The next round starts one collect period after the previous round began, not after the
    // window closed. With a 30 s period and a window that closed 5 s in, the next round starts
    // 25000 ms later; if the period has already passed, it starts at once.
    const qint64 rest = qint64(_sessionConf.collect_period_s) * 1000 - _roundStart.elapsed();
    _collectionTimer.start(int(qMax<qint64>(0, rest)));
    _state = Established;
}

void HSSession::onVORPMsgReceived(const VORPMessage& message)
{
    if (_state == Created || _state == Finished) {
        logUnexpected("onVORPMsgReceived", "VORPMsgReceived");
        return;
    }
    const QString prefix =
        QStringLiteral("HSSession::onVORPMsgReceived: VORPMsgReceived in state <") + stateName(_state) + QStringLiteral("> ");
    // Established means the response window has closed, so late answers are not mixed into the
    // report being prepared.
    if (_state == Established) {
        KIV_LOG(_logger, Logger::warn,
                prefix + QStringLiteral("HSResponse arrives after response timeout, will be discarded"));
        return;
    }
    // The cap counts distinct hop numbers held this round. Undecodable answers are not kept in the
    // map.
    if (_responses.size() >= _responsePerInterval) {
        KIV_LOG(_logger, Logger::warn,
                prefix + QStringLiteral("HSResponse exceed max allowance of ") + QString::number(_responsePerInterval)
                    + QStringLiteral(", will be discarded"));
        return;
    }
    HopResponse record;
    decodeResponse(message, record);
    // Proxy acknowledgements only confirm the proxy. They are neither kept nor counted as errors.
    if (record.blocks.count(RB_PROXY_ACK) != 0)
        return;
    if (record.valid) {
        // Only a decodable answer replaces the hop's earlier one: a garbled copy must not wipe it.
        if (_responses.erase(record.hopNumber) != 0)
            KIV_LOG(_logger, Logger::debug,
                    QStringLiteral("Two responses with the same HopNumber = ") + QString::number(record.hopNumber));
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Insert HopNumber = ") + QString::number(record.hopNumber));
        const uint8_t hop = record.hopNumber;
        _responses.emplace(hop, std::move(record));
    } else {
        ++_undecodable;
        KIV_LOG(_logger, Logger::warn,
                QStringLiteral("HSSession: one of the responses could not be decoded properly (hop ")
                    + QString::number(record.hopNumber) + QLatin1Char(')'));
    }
}

void HSSession::decodeResponse(const VORPMessage& message, HopResponse& record)
{
    // The record starts invalid with the transport's hop number, so every early return leaves a
    // refused record that carries the hop for logging.
    record = HopResponse();
    record.hopNumber = message.hopNumber;
    const auto refuse = [this](const QString& text) { KIV_LOG(_logger, Logger::warn, text); };
    // Negative lengths, lengths above the packet limit, and positive lengths with no payload are
    // refused before anything is copied.
    if (message.length > pathTraceMaxPacket || message.length < 0 || (message.length > 0 && !message.payload)) {
        refuse(QStringLiteral("HSSession::decodeResponse: response size is exceeding limit, discard response"));
        return;
    }
    const QByteArray packet = message.payloadCopy();
    ByteReader reader(packet);
    uint8_t type = 0, requestNumber = 0;
    uint32_t sessionId = 0;
    if (!decodePacketHeader(packet.size(), false, type, sessionId, requestNumber, reader)) {
        refuse(QStringLiteral("HSSession::decodeResponse: error when decoding header, discard response"));
        return;
    }
    if (type != PT_RESPONSE) {
        refuse(QStringLiteral("HSSession::decodeResponse: unexpected payload type, discard response"));
        return;
    }
    // A reverse session accepts a second session id: the first foreign id seen is taken as the
    // proxy's. After that, only its own id and that one are accepted.
    if (sessionId != _sessionId) {
        if (!_reverse.isReverse()) {
            refuse(QStringLiteral("HSSession::decodeResponse: unexpected session id, discard response"));
            return;
        }
        if (!_proxySessionIdKnown) {
            _proxySessionId = sessionId;
            _proxySessionIdKnown = true;
            KIV_LOG(_logger, Logger::debug,
                    QStringLiteral("HSSession::decodeResponse: reverse HS, setting proxy session id to ")
                        + QString::number(sessionId));
        } else if (sessionId != _proxySessionId) {
            refuse(QStringLiteral("HSSession::decodeResponse: unexpected proxy session id, discard response"));
            return;
        }
    }
    if (requestNumber != _requestNumber) {
        refuse(QStringLiteral("HSSession::decodeResponse: unexpected request id, discard response"));
        return;
    }
    // The blocks are decoded until the packet is used up, and any bad block refuses the whole
    // answer. Blocks of the same type overwrite each other, so the last one wins.
    while (reader.remaining() > 0) {
        uint8_t blockType = 0;
        HopResponse::Block block;
        if (!decodeResponseBlock(int(_profileConf.profile_type), _template, reader, blockType, block.text,
                                 block.values)) {
            refuse(QStringLiteral("HSSession::decodeResponse: fail to decode response blocks, discard response"));
            return;
        }
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Finished decoding ") + QString::number(blockType) + QLatin1Char(' ') + block.text);
        record.blocks[blockType] = std::move(block);
    }
    // A reflected answer takes its hop number, host name and TTL from the first three values of
    // its tunnelled block, not from the transport. Without that block it stays invalid, but its
    // blocks are kept so onVORPMsgReceived can still see a proxy acknowledgement.
    if (_proxySessionIdKnown && sessionId == _proxySessionId) {
        auto tunnel = record.blocks.find(RB_TUNNELED_HOP);
        if (tunnel == record.blocks.end() || tunnel->second.values.size() < 3) {
            if (record.blocks.count(RB_PROXY_ACK) == 0)
                refuse(QStringLiteral("HSSession::decodeResponse: Reflected Response does not contain a Tunneled VORP "
                                      "block, discard"));
            return;
        }
        const QVariantList& v = tunnel->second.values;
        record.hopNumber = uint8_t(v[0].toUInt());
        record.hostName = xmlSafeText(v[1].toString());
        record.ttl = uint8_t(v[2].toUInt());
        record.tunnelled = true;
    } else {
        record.hopNumber = message.hopNumber;
        record.ttl = message.ttl;
        record.hostName = xmlSafeText(message.senderHostName);
    }
    record.valid = true;
}

void HSSession::onDiscoveryTimeout()
{
    if (_state != Initializing) {
        logUnexpected("onDiscoveryTimeout", "DiscoveryTimeout");
        return;
    }
    _discoveryTimer.stop();
    // The hops are walked from the highest hop number down. The first answer with a four-value
    // initiator block, a positive fourth value and a usable first address becomes the proxy, and
    // the loop stops there.
    for (auto it = _responses.rbegin(); it != _responses.rend() && !_proxyKnown; ++it) {
        auto block = it->second.blocks.find(RB_HOP_INFORMATION_INITIATOR);
        if (block == it->second.blocks.end() || block->second.values.size() != 4) {
            KIV_LOG(_logger, Logger::warn,
                    QStringLiteral("HSSession::onDiscoveryTimeout: Response does not contain LastNodeInfo block, discard"));
            continue;
        }
        const QVariantList& v = block->second.values;
        if (v[3].toInt() > 0 && usableUnicastIPv4(v[0].toString(), _proxy))
            _proxyKnown = true;
    }
    // The discovery answers are cleared, so the first round's report does not count them.
    _responses.clear();
    _undecodable = 0;
    if (!_proxyKnown) {
        KIV_LOG(_logger, Logger::warn,
                QStringLiteral("HSSession::onDiscoveryTimeout: Auto-Discovery could NOT find Proxy Initiator"));
        fail("Reverse Hopscan Discovery could not find any Proxy Initiator on the flow path");
        return;
    }
    KIV_LOG(_logger, Logger::warn,
            QStringLiteral("HSSession::onDiscoveryTimeout: Auto-Discovery found Proxy Initiator at ")
                + NetAddr(_proxy).toString());
    // The session timer starts before the request is built. If the build fails, fail and cleanup
    // stop the timer again.
    startSessionTimer();
    // A first round with a half-built request would trace nothing useful: the session fails.
    if (initializeProxyRequest(_packet) != 0) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("HSSession::onDiscoveryTimeout: failed to initialize reverse HS request"));
        fail("Reverse Hopscan could not build the request for the Proxy Initiator");
        return;
    }
    _collectionTimer.start(0);
}

void HSSession::onVORPRouteChanged()
{
    // Route changes only count while rounds are running. Until then there is no route index to
    // advance.
    if (_state != Collecting && _state != Established) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HSSession::onVORPRouteChanged: route change ignored in state <") + stateName(_state)
                    + QLatin1Char('>'));
        return;
    }
    // The time and the count feed the route part of the next reports, and the flag is used by
    // onCollectionTimeout.
    _lastRouteChange.start();
    ++_routeChangeCount;
    _routeChangedFlag = true;
    Q_EMIT routeChanged(this);
}

void HSSession::onVORPTransportSessionDown()
{
    KIV_LOG(_logger, Logger::warn,
            QStringLiteral("HSSession::onVORPTransportSessionDown: ReceivingTransportSessionDown in state <")
                + stateName(_state) + QStringLiteral(">, HSSession failed"));
    // A session that has already finished ignores a late transport-down notice, so its activity is
    // not rewritten as FAILED.
    if (_state == Finished)
        return;
    fail(transportFailure);
}

void HSSession::onSessionTimeout()
{
    if (_state == Created || _state == Finished) {
        logUnexpected("onSessionTimeout", "SessionTimeout");
        return;
    }
    // TIMED_OUT is not FAILED, so cleanup still sends a tear request to the hops.
    _activity = KIV_HS_ACTIVITY_STATUS_TIMED_OUT;
    cleanup();
}

bool HSSession::inOwnerTable() const
{
    // True only while the owner's table still maps this session's handle back to this object.
    return _table && _table->get(_handle) == this;
}

void HSSession::cleanup(bool mayDeleteLater)
{
    for (QTimer* timer : {&_discoveryTimer, &_collectionTimer, &_sessionTimer, &_responseTimer})
        timer->stop();
    if (_vorp && _vorpSession) {
        // The tear request is skipped after a failure, because the transport is the thing that
        // failed.
        if (_activity != KIV_HS_ACTIVITY_STATUS_FAILED) {
            QByteArray tear;
            if (initializeRequest(kindSessionTear, tear) != 0)
                KIV_LOG(_logger, Logger::error, QStringLiteral("HSSession::cleanup: failed to create HS session tear request"));
            else if (_vorp->sendVORPRequest(_vorpSession, tear.constData(), tear.size()) < 0)
                KIV_LOG(_logger, Logger::error,
                        QStringLiteral("HSSession::cleanup: failed to send HS session tear request with VORP"));
        }
        _vorp->destroyVORPSession(_vorpSession);
    }
    // The pointer is cleared even without a transport, so the destructor never releases the
    // session twice.
    _vorpSession = nullptr;
    _cleanedUp = true;
    _state = Finished;
    // A session still registered under its handle is not scheduled for deletion here, which lets a
    // caller that deletes it directly pass false.
    if (mayDeleteLater && !inOwnerTable())
        deleteLater();
}

void HSSession::detachTransport()
{
    for (QTimer* timer : {&_discoveryTimer, &_collectionTimer, &_sessionTimer, &_responseTimer})
        timer->stop();
    // With _vorp null, activate returns an error, the next round fails, and neither cleanup nor
    // the destructor touches the transport again.
    _vorp = nullptr;
    _vorpSession = nullptr;
}

void HSSession::requestDestroy()
{
    const uint64_t handle = _handle;
    // The handle is widened to 64 bits as the argument of the HopscanDestroySession call made for
    // the owner.
    _clientDispatcher.call(_owner, fid::HopscanDestroySession, handle);
}

void HSSession::getStatus(kiv_hs_status_t& status) const
{
    status.activity = _activity;
    // The receiver gets its own malloc'ed copy of the text, or null when no failure text was set.
    status.status_string = reinterpret_cast<unsigned char*>(duplicate(_statusText));
}

uint32_t HSSession::getRemainingTime() const
{
    switch (_activity) {
    case KIV_HS_ACTIVITY_STATUS_NONE:
        // A session that was never activated reports its full duration.
        return _sessionConf.session_duration_s;
    case KIV_HS_ACTIVITY_STATUS_ACTIVE: {
        // Whole seconds since the session timer started, or 0 while a discovery is still looking
        // for a proxy. With 600 s configured and 125.7 s elapsed, this gives 600 - 125 = 475.
        const qint64 elapsed = _sessionStart.isValid() ? _sessionStart.elapsed() / 1000 : 0;
        return uint32_t(qMax<qint64>(0, qint64(_sessionConf.session_duration_s) - elapsed));
    }
    default:
        return 0;
    }
}

int HSSession::getReport(uint32_t seq, unsigned char*& text) const
{
    text = nullptr;
    // Only the last cache-size reports are kept. With 23 reports and a cache of 10, seqs 13 to 22
    // are accepted, 12 is refused (23 - 12 = 11 > 10), and 23 does not exist yet.
    if (seq >= _reportCount || _reportCount - seq > _cacheSize)
        return KIV_ERR_INVALID_PARAMETER;
    const QByteArray utf8 = _reports[size_t(seq % _cacheSize)].toUtf8();
    auto* copy = static_cast<char*>(std::malloc(size_t(utf8.size()) + 1));
    if (!copy)
        return KIV_ERR_NO_MEMORY;
    // Copying size + 1 bytes includes the NUL that QByteArray keeps after its data, so the copy is
    // a C string.
    std::memcpy(copy, utf8.constData(), size_t(utf8.size()) + 1);
    text = reinterpret_cast<unsigned char*>(copy);
    return KIV_OK;
}

const HSReportData* HSSession::getReportData(uint32_t seq) const
{
    if (seq >= _reportDataCount || _reportDataCount - seq > _cacheSize)
        return nullptr;
    // The pointer stays valid only until a later report overwrites this ring slot.
    return &_reportData[size_t(seq % _cacheSize)];
}

QString HSSession::createReport()
{
    static const char success[] = "<MetricsCollectionStatus>Success</MetricsCollectionStatus>";
    static const char fail[] = "<MetricsCollectionStatus>Fail</MetricsCollectionStatus>";
    // Answers that could not be decoded count as errors from the start, even though they never
    // reached _responses.
    int error = _undecodable, valid = 0, noData = 0;
    QString hops;
    // One allocation for the hop text in most rounds: the blocks' texts and the hop fields.
    qsizetype expected = 0;
    for (const auto& entry : _responses)
        for (const auto& block : entry.second.blocks)
            expected += block.second.text.size() + 64;
    // The space is estimated up front: 64 extra per block for the hop fields, and 256 extra per
    // hop.
    hops.reserve(int(expected + 256 * qsizetype(_responses.size())));
    const int profile = int(_profileConf.profile_type);
    const int metricType = requestTypeForProfile(profile);
    const QString warnPrefix = QStringLiteral("HSSession::createReport: ");
    _current = HSReportData();
    int hopsBytes = 0;
    for (const auto& entry : _responses) {
        const HopResponse& r = entry.second;
        // A reverse session counts only reflected answers, and a forward session only direct ones.
        // The other kind is left out of every counter.
        if (r.tunnelled != _reverse.isReverse())
            continue;
        auto info = r.blocks.find(RB_HOP_INFORMATION);
        if (info == r.blocks.end()) {
            KIV_LOG(_logger, Logger::warn, warnPrefix + QStringLiteral("Response does not contains Node-Info block, discard"));
            ++error;
            continue;
        }
        // The counters and the text length are saved first, so a hop that ends up too long can be
        // rolled back completely.
        const int validBefore = valid, noDataBefore = noData;
        const int hopStart = hops.size();
        QVariantList hopValues{int(r.hopNumber), r.hostName, int(r.ttl)};
        hopValues += info->second.values;
        QVariantList metricValues;
        QLatin1String status(success);
        const HopResponse::Block* metrics = nullptr;
        int code = -3;
        // The hop-discovery profile needs only the node block. Every other profile also needs its
        // metrics block, and an empty one counts as a hop with no data.
        if (profile == KIV_HS_PROFILE_HOP_DISCOVERY) {
            ++valid;
        } else {
            auto block = r.blocks.find(metricType);
            if (block == r.blocks.end()) {
                KIV_LOG(_logger, Logger::warn,
                        warnPrefix + QStringLiteral("Response does not contain a Metrics block, discard"));
                ++error;
                continue;
            }
            if (block->second.values.isEmpty()) {
                ++noData;
                code = -4;
                status = QLatin1String(fail);
            } else {
                ++valid;
                metricValues = block->second.values;
                metrics = &block->second;
            }
        }
        // The code goes right after hop number, name and TTL, in front of the node block's values.
        // It stays -3 unless the metrics block was empty.
        hopValues.insert(3, code);
        // Appended piece by piece: the hop text is the bulk of the report.
        hops += QLatin1String("<HopscanHop><HopNum>");
        hops += QString::number(r.hopNumber);
        hops += QLatin1String("</HopNum><HopName>");
        hops += quoteXmlString(xmlSafeText(r.hostName));
        hops += QLatin1String("</HopName><TTL>");
        hops += QString::number(r.ttl);
        hops += QLatin1String("</TTL>");
        hops += status;
        hops += info->second.text;
        if (metrics) {
            const char* wrapper = metricWrapper(profile);
            if (wrapper) {
                hops += QLatin1Char('<');
                hops += QLatin1String(wrapper);
                hops += QLatin1Char('>');
            }
            hops += metrics->text;
            if (wrapper) {
                hops += QLatin1String("</");
                hops += QLatin1String(wrapper);
                hops += QLatin1Char('>');
            }
        }
        hops += QLatin1String("</HopscanHop>");
        // The report travels as one text of at most MAX_STRING bytes: a hop that would pass it
        // (answers full of escaped characters) is left out and counted as an error.
        const int hopBytes = QStringView(hops).mid(hopStart).toUtf8().size();
        // The size check works in UTF-8 bytes, the unit the report is limited in. A hop that does
        // not fit is cut from the text, its counters are restored, and it counts as one error
        // instead.
        if (hopsBytes + hopBytes > maxReportHopsBytes) {
            hops.truncate(hopStart);
            valid = validBefore;
            noData = noDataBefore;
            ++error;
            KIV_LOG(_logger, Logger::warn,
                    warnPrefix + QStringLiteral("hop %1 left out: the report would be too long").arg(r.hopNumber));
            continue;
        }
        hopsBytes += hopBytes;
        _current.hops.emplace_back(std::move(hopValues), std::move(metricValues));
    }
    // Total is the sum of no-data, error and valid hops. Answers from the other direction are left
    // out of it.
    const int total = noData + error + valid;
    const QString requestTime = reportTimestamp(_roundStart.isValid() ? _roundStart.elapsed() : 0);
    // The stored request values follow the report's order: timestamp, 0, the counts, then total
    // again. Next comes either the last route change time or -5 when there has been none, and the
    // route index comes last.
    _current.request = QVariantList{requestTime, 0, total, valid, error, noData, total};
    QString route;
    if (_routeChangeCount > 0) {
        const QString changed = reportTimestamp(_lastRouteChange.isValid() ? _lastRouteChange.elapsed() : 0);
        _current.request.append(changed);
        route = QStringLiteral("<LastRouteChangeTimestamp>%1</LastRouteChangeTimestamp><RouteIndex>%2</RouteIndex>")
                    .arg(quoteXmlString(changed), QString::number(_routeIndex));
    } else {
        _current.request.append(-5);
    }
    _current.request.append(_routeIndex);
    // One argument list: texts already filled in are never searched for placeholders again.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><hs-report><report-index>%1</report-index>"
                          "<HSReportPerRequest><RequestTimestamp>%2</RequestTimestamp><RequestStatus>Completed"
                          "</RequestStatus><TotalHopResponded>%3</TotalHopResponded><HopsWithValidReport>%4"
                          "</HopsWithValidReport><HopsWithErrorReport>%5</HopsWithErrorReport><HopsWithNoDataRecord>%6"
                          "</HopsWithNoDataRecord><TotalHopscanHops>%7</TotalHopscanHops>%8%9</HSReportPerRequest>"
                          "</hs-report>")
        .arg(QString::number(_reportCount), requestTime, QString::number(total), QString::number(valid),
             QString::number(error), QString::number(noData), QString::number(total), route, hops);
}

} // namespace kiv
