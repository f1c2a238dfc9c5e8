/*
 * Measures one TCP connection from captured IPv4 packets. processPacket checks each packet, tells
 * its direction by the local address and port, and adds it to the interval counters of TcpState,
 * which also counts retransmissions per side. Outgoing segments enter a sequence-ordered send
 * queue that marks resent ranges; incoming acks retire queued segments and take RTT samples from
 * those never resent. Sequence numbers about half the space away from the highest seen, the
 * highest ack or a queued bound are ignored. getStats copies the IP and TCP parts into a flow
 * record; reset starts an interval, keeping the smoothed RTT.
 */
#include "monitoring/TcpEngine.h"

#include "capi/KivUtil.h"
#include "log/InputLog.h"
#include "xdr/VmStatistics.h"

#include <QHostAddress>
#include <QTextStream>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <netinet/in.h>

namespace kiv {

namespace {

constexpr std::uint8_t finFlag = 0x01;
constexpr std::uint8_t synFlag = 0x02;
constexpr std::uint8_t ackFlag = 0x10;

// Mask bits: the position of the field after the part's mask.
constexpr std::uint64_t bit(int n)
{
    return std::uint64_t(1) << n;
}
enum IpBit { dscpIn = 0, dscpMaskIn = 2, ttlIn = 3, ttlMinIn = 4, ttlMaxIn = 5, octetsIn = 6, octetsOut = 7,
             pktCountIn = 10, pktCountOut = 11 };
enum TcpBit { dataOctetsIn = 0, segsRetrans = 7, rttSmoothed = 8, rttSample = 9, rttSum = 10, rttCount = 11,
              rttMin = 13, rttMax = 14, rttVar = 15, octetsOutOfOrder = 20, lostEventCount = 21 };
// Interval fields are flagged at reset so they are reported even as zero; the received-side IP
// fields get their bits only once a packet arrives.
constexpr std::uint64_t ipIntervalBits = bit(octetsIn) | bit(octetsOut) | bit(pktCountIn) | bit(pktCountOut);
constexpr std::uint64_t ipReceivedBits = bit(dscpIn) | bit(dscpMaskIn) | bit(ttlIn)
                                         | bit(ttlMinIn) | bit(ttlMaxIn);
// data_octets_in .. segs_retrans, rtt_count and the two receiver counters.
constexpr std::uint64_t tcpIntervalBits = (bit(segsRetrans + 1) - 1) | bit(rttCount) | bit(octetsOutOfOrder)
                                          | bit(lostEventCount);
// Smoothed RTT and variance survive reset along with their bits; the per-sample fields are flagged
// only by takeRttSample.
constexpr std::uint64_t tcpSmoothingBits = bit(rttSmoothed) | bit(rttVar);
constexpr std::uint64_t tcpSampleBits = bit(rttSample) | bit(rttSum) | bit(rttMin) | bit(rttMax);

// Read 16- and 32-bit header fields in network byte order.
inline std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The IPv4 source of a packet, to charge the lines it causes to ("" when it has none).
QString sourceOf(const std::uint8_t* bytes, std::size_t length)
{
    // The source address sits at offset 12 of the IPv4 header, so fewer than 20 bytes give no
    // source.
    return bytes && length >= 20 ? QHostAddress(be32(bytes + 12)).toString() : QString();
}

// Halves round down.
std::uint64_t roundHalfDown(double x)
{
    // Non-positive values and NaN give 0, and values at or above the cutoff saturate before the
    // cast. Example: 2.5 gives 2, 2.51 gives 3.
    if (!(x > 0))
        return 0;
    if (x >= 18446744073709549568.0)
        return UINT64_MAX;
    const double f = std::floor(x);
    return static_cast<std::uint64_t>(x - f > 0.5 ? std::ceil(x) : f);
}
std::uint32_t round32(double x)
{
    const std::uint64_t v = roundHalfDown(x);
    // Clamped to the 32-bit fields of the TCP part.
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

QString hex(std::uint32_t v)
{
    return QString::number(v, 16);
}

TcpSegment splitFront(TcpSegment& segment, std::uint32_t at)
{
    // The front keeps the copy's other fields, such as time and packet id, but no flags, so SYN or
    // FIN stays with the rest. Example: [100..199] split at 150 returns [100..149] and leaves
    // [150..199].
    TcpSegment front = segment;
    front.flags = 0;
    front.end = at - 1;
    segment.start = at;
    return front;
}

} // namespace

namespace tcpseq {
bool implausible(std::uint32_t x, std::uint32_t r)
{
    constexpr std::uint32_t margin = 256;
    // Each bound's quarter of the 32-bit space (its top two bits) is moved two quarters, to the
    // opposite one, and compared with r's quarters, with 256 of slack on each side. Example: x =
    // 0, r = 0x80000000: x - 256 wraps into quarter 3, moved to 1, and r - 256 lies in quarter 1,
    // so x is implausible. Values much closer than a quarter of the space never match.
    const std::uint32_t a1 = (((x - margin) >> 30) + 2) & 3;
    const std::uint32_t a2 = (((x + margin) >> 30) + 2) & 3;
    const std::uint32_t b1 = (r - margin) >> 30;
    const std::uint32_t b2 = (r + margin) >> 30;
    return a1 == b1 || a1 == b2 || a2 == b1 || a2 == b2;
}
} // namespace tcpseq

using tcpseq::after;
using tcpseq::atOrAfter;
using tcpseq::implausible;

namespace {

struct RecycledBlocks {
    // At most this many blocks are cached per thread; further ones are freed at once.
    static constexpr std::size_t kept = 64;
    // Blocks with their sizes: the queue's segment blocks, and its map now and then.
    std::vector<std::pair<std::size_t, void*>> blocks;
    ~RecycledBlocks()
    {
        for (const auto& b : blocks)
            ::operator delete(b.second);
    }
};

RecycledBlocks& recycled()
{
    // Each thread has its own cache, freed when the thread ends, so take and give touch no shared
    // state.
    thread_local RecycledBlocks r;
    return r;
}

} // namespace

void* BlockRecycler::take(std::size_t bytes)
{
    auto& blocks = recycled().blocks;
    // Searches from the newest cached block for one of exactly the requested size; with none
    // found, it falls back to operator new.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (it->first == bytes) {
            void* block = it->second;
            // next(it).base() is the forward iterator to the element that it points to.
            blocks.erase(std::next(it).base());
            return block;
        }
    }
    return ::operator new(bytes);
}

void BlockRecycler::give(void* block, std::size_t bytes)
{
    auto& blocks = recycled().blocks;
    // Reserved once, so later emplace_back calls below the limit do not reallocate.
    if (blocks.capacity() == 0)
        blocks.reserve(RecycledBlocks::kept);
    if (blocks.size() < RecycledBlocks::kept) {
        blocks.emplace_back(bytes, block);
        return;
    }
    ::operator delete(block);
}

StatEngine::~StatEngine() = default;

TcpState::TcpState()
    : _ip(static_cast<kiv_vm_stats_ip*>(std::calloc(1, sizeof(kiv_vm_stats_ip))))
    , _tcp(static_cast<kiv_vm_stats_tcp*>(std::calloc(1, sizeof(kiv_vm_stats_tcp))))
    , _logger(LoggerRepository::getLogger("server.services.session"))
{
}

TcpState::~TcpState()
{
    std::free(_ip);
    std::free(_tcp);
}

void TcpState::reset()
{
    _rttSumUs = 0;
    if (!ok())
        return;
    std::memset(static_cast<void*>(_ip), 0, sizeof *_ip);
    // ttl_min_in starts at its top value so the first received TTL becomes the minimum, as
    // rtt_min_ms does below.
    _ip->ttl_min_in = 255;
    _ip->mask = ipIntervalBits;

    // The smoothed RTT and variance carry over intervals, as does whether they hold a value, so
    // takeRttSample keeps smoothing instead of starting again.
    const std::uint32_t smoothed = _tcp->rtt_smoothed_ms;
    const std::uint32_t variance = _tcp->rtt_var;
    const std::uint64_t kept = _tcp->mask & tcpSmoothingBits;
    std::memset(static_cast<void*>(_tcp), 0, sizeof *_tcp);
    _tcp->rtt_smoothed_ms = smoothed;
    _tcp->rtt_var = variance;
    _tcp->rtt_min_ms = 0xFFFFFFFFu;
    _tcp->mask = kept | tcpIntervalBits;
}

void TcpState::computeRetrans(const TcpSegment& segment, std::uint32_t length, bool outgoing)
{
    if (length == 0)
        return;
    Highest& highest = outgoing ? _highestLocal : _highestRemote;
    // The first segment with sequence space on a side only sets that side's highest sequence
    // number.
    if (!highest.valid) {
        highest.valid = true;
        highest.value = segment.end;
        return;
    }
    // A bound about half the sequence space from the highest seen is dropped without moving the
    // highest.
    if (implausible(segment.start, highest.value) || implausible(segment.end, highest.value)) {
        KIV_LOG(_logger, LoggerBase::debug,
                QStringLiteral("computeRetrans: Segment with suspicious seqNum (wrt highest seen). Segment ignored"));
        return;
    }
    if (atOrAfter(highest.value, segment.start)) {
        // A repeated segment counts its overlap with what was already seen, less one for SYN or
        // FIN unless that is its whole length. Example: highest 1000 and segment [901..1100] of
        // length 200 count 100 octets.
        std::uint64_t repeated = length;
        if ((segment.flags & (synFlag | finFlag)) && length > 1)
            --repeated;
        const std::uint64_t overlap = std::uint64_t(highest.value - segment.start) + 1;
        if (overlap < repeated)
            repeated = overlap;
        if (outgoing) {
            // Sent data seen again is a retransmission; received data at or below the highest seen
            // counts as out of order, one loss event per segment.
            _tcp->octets_retrans += repeated;
            _tcp->segs_retrans += 1;
        } else {
            _tcp->rcvr_octets_outoforder += repeated;
            _tcp->rcvr_lost_event_count += 1;
        }
    }
    if (after(segment.end, highest.value))
        highest.value = segment.end;
}

bool TcpState::implausibleAgainstQueue(std::uint32_t value) const
{
    constexpr std::uint32_t margin = 256;
    // Looks up the quarter opposite each slack bound: the same test as implausible, against every
    // queued bound at once.
    return _quarters[(((value - margin) >> 30) + 2) & 3] > 0 || _quarters[(((value + margin) >> 30) + 2) & 3] > 0;
}

// Counts, per quarter of the sequence space, the queued bounds whose 256-wide slack reaches it; it
// must run with -1 before and +1 after any change to a queued segment's bounds, or the counts
// drift.
void TcpState::track(const TcpSegment& segment, int delta)
{
    constexpr std::uint32_t margin = 256;
    for (std::uint32_t v : {segment.start, segment.end}) {
        // Both bounds of one value in the same quarter count once, as in the pairwise test.
        const std::uint32_t low = (v - margin) >> 30, high = (v + margin) >> 30;
        _quarters[low] += delta;
        if (high != low)
            _quarters[high] += delta;
    }
}

TcpSendQueue::iterator TcpState::insert(TcpSendQueue::iterator at, const TcpSegment& segment)
{
    track(segment, 1);
    return _queue.insert(at, segment);
}

void TcpState::popFront()
{
    track(_queue.front(), -1);
    _queue.pop_front();
}

// Merged in a loop: the rest of a segment that overlaps queued data goes round again.
void TcpState::updateSendQueue(TcpSegment s)
{
    for (;;) {
        // A segment with no sequence space (end one below start) has nothing to queue.
        if (s.end - s.start + 1 == 0)
            return;
        if (_highestAck.valid && (implausible(s.start, _highestAck.value) || implausible(s.end, _highestAck.value))) {
            KIV_LOG(_logger, LoggerBase::debug,
                    QStringLiteral("updateSendQueue: Segment with suspicious seqNum (wrt highest ack). Segment ignored"));
            return;
        }
        if (implausibleAgainstQueue(s.start) || implausibleAgainstQueue(s.end)) {
            KIV_LOG(_logger, LoggerBase::debug,
                    QStringLiteral("updateSendQueue: Segment with suspicious seqNum (wrt sending queue). Segment ignored"));
            return;
        }
        // Data wholly below the highest ack has already been acknowledged.
        if (_highestAck.valid && after(_highestAck.value, s.end)) {
            KIV_LOG(_logger, LoggerBase::debug,
                    QStringLiteral("Sent segment previous to last ack received! (kernel racing condition?)"));
            return;
        }
        auto it = _queue.begin();
        // Searching happens only when s starts at or before the last queued end, otherwise s goes
        // to the back; it becomes the first queued segment whose end reaches s.start.
        if (!_queue.empty() && !after(s.start, _queue.back().end)) {
            while (it != _queue.end() && !atOrAfter(it->end, s.start))
                ++it;
        } else {
            it = _queue.end();
        }
        if (it == _queue.end()) {
            insert(_queue.end(), s);
            break;
        }
        TcpSegment& q = *it;
        // An exact repeat only marks the queued copy.
        if (q.start == s.start && q.end == s.end) {
            q.retransmitted = true;
            return;
        }
        // s begins in a gap before q: the gap part is queued as new data and the rest of s loops
        // against q.
        if (after(q.start, s.start)) {
            KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Detected gap in sending sequence. Packets lost locally"));
            if (after(q.start, s.end)) {
                insert(it, s);
                break;
            }
            insert(it, splitFront(s, q.start));
            continue;
        }
        // s begins inside q: q is split at s.start so the next round finds equal starts; track
        // brackets the change of q's bounds.
        if (after(s.start, q.start)) {
            track(q, -1);
            const TcpSegment front = splitFront(q, s.start);
            track(q, 1);
            insert(it, front);
            continue;
        }
        // Equal starts with s longer: all of q was resent, and the part of s past q loops again.
        if (after(s.end, q.end)) {
            q.retransmitted = true;
            splitFront(s, q.end + 1);
            continue;
        }
        // Equal starts with s ending inside q: q's front up to s.end is split off and marked
        // resent. Example: q [100..199] and s [100..149] give [100..149] resent, then [150..199].
        track(q, -1);
        TcpSegment front = splitFront(q, s.end + 1);
        track(q, 1);
        front.retransmitted = true;
        insert(it, front);
        break;
    }
    // Past the cap the oldest segments are dropped and counted in _queueDrops.
    while (_queue.size() > maxQueuedSegments) {
        popFront();
        ++_queueDrops;
    }
}

void TcpState::computeRawRtt(std::uint32_t ack, const timeval& time, std::uint64_t packetId)
{
    if (_highestAck.valid && implausible(ack, _highestAck.value)) {
        KIV_LOG(_logger, LoggerBase::debug,
                QStringLiteral("computeRawRtt: Suspicious ack number (wrt highest seen). Segment ignored"));
        return;
    }
    if (implausibleAgainstQueue(ack)) {
        KIV_LOG(_logger, LoggerBase::debug,
                QStringLiteral("computeRawRtt: Suspicious ack number (wrt sending queue). Segment ignored"));
        return;
    }
    // Acks not beyond the highest ack, repeats or old ones, change nothing.
    if (_highestAck.valid && !after(ack, _highestAck.value))
        return;
    _highestAck.valid = true;
    _highestAck.value = ack;

    bool retransmitted = false;
    // Pops every segment ending at least two below ack; one ending at ack - 1 stops the loop for
    // the sample below. retransmitted gathers the flag of each segment looked at, that last one
    // included.
    while (!_queue.empty()) {
        const TcpSegment& q = _queue.front();
        retransmitted = retransmitted || q.retransmitted;
        if (!atOrAfter(ack - 1, q.end + 1))
            break;
        popFront();
    }
    if (_queue.empty())
        return;
    const TcpSegment& q = _queue.front();
    // The ack falls in a gap before the oldest queued segment, so it matches no queued data.
    if (atOrAfter(q.start, ack)) {
        if (_logger.isEnabled(LoggerBase::debug)) {
            _logger.log(QStringLiteral("Received ack for seqNum at a gap in the sending queue. Packets lost locally!"),
                        LoggerBase::debug);
            logQueue(packetId, ack);
        }
        return;
    }
    // An ack just past q gives an RTT sample unless a resent segment was covered; a partial ack
    // moves the highest ack to just past q, so acks up to q's end are then ignored.
    if (q.end == ack - 1) {
        if (!retransmitted)
            takeRttSample(q.time, time);
        popFront();
    } else {
        _highestAck.value = q.end + 1;
    }
}

void TcpState::logQueue(std::uint64_t packetId, std::uint32_t ack) const
{
    _logger.log(QStringLiteral("RTT Debug info: pktId: ") + QString::number(packetId) + QStringLiteral(", ackNum: ")
                    + hex(ack),
                LoggerBase::debug);
    _logger.log(QStringLiteral("TcpState: Sending queue size:") + QString::number(_queue.size()), LoggerBase::debug);
    for (const TcpSegment& q : _queue)
        _logger.log(QStringLiteral("[") + hex(q.start) + QStringLiteral(" .. ") + hex(q.end) + QStringLiteral("] ")
                        + (q.retransmitted ? QStringLiteral("R") : QStringLiteral("_")),
                    LoggerBase::debug);
}

void TcpState::takeRttSample(const timeval& sent, const timeval& acked)
{
    const timeval d = acked - sent;
    // A negative difference means the ack is stamped before the send; no sample is taken.
    if (d.tv_sec < 0) {
        QString text;
        QTextStream out(&text);
        out << "TcpState::elapsedTime() Failed :" << acked << " < " << sent;
        out.flush();
        KIV_LOG(_logger, LoggerBase::error, text);
        return;
    }
    // RTT in milliseconds as a double; the sum is kept in microseconds so rounding does not build
    // up over samples.
    const std::uint64_t us = std::uint64_t(d.tv_sec) * 1000000u + std::uint64_t(d.tv_usec);
    const double r = double(us) / 1000.0;
    if (!(_tcp->mask & bit(rttSmoothed))) {
        _smoothed = r;
        _variance = r / 2;
        _tcp->mask |= tcpSmoothingBits;
    } else {
        // The variance uses the old smoothed value, so it is updated first. Example: smoothed 100,
        // variance 50 and sample 60 give variance 47.5, reported as 47 since halves round down,
        // and smoothed 95.
        _variance = 0.75 * _variance + 0.25 * std::fabs(_smoothed - r);
        _smoothed = 0.875 * _smoothed + 0.125 * r;
    }
    _tcp->rtt_smoothed_ms = round32(_smoothed);
    _tcp->rtt_var = round32(_variance);

    _rttSumUs += us;
    _tcp->rtt_sum = roundHalfDown(double(_rttSumUs) / 1000.0);
    _tcp->rtt_sample_ms = round32(r);
    _tcp->rtt_count += 1;
    // Minimum and maximum follow the rounded sample; rtt_min_ms starts at its top value at reset.
    if (_tcp->rtt_sample_ms < _tcp->rtt_min_ms)
        _tcp->rtt_min_ms = _tcp->rtt_sample_ms;
    if (_tcp->rtt_sample_ms > _tcp->rtt_max_ms)
        _tcp->rtt_max_ms = _tcp->rtt_sample_ms;
    _tcp->mask |= tcpSampleBits;
}

TcpEngine::TcpEngine(const sockaddr_storage& local)
    : _logger(LoggerRepository::getLogger("server.services.session"))
{
    // Only an IPv4 local endpoint is taken; address and port stay in network byte order to match
    // the raw packet bytes compared in processPacket.
    if (local.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(local);
        _localAddress = in.sin_addr.s_addr;
        _localPort = in.sin_port;
    }
    _state.reset();
}

bool TcpEngine::checkPkt(const std::uint8_t* bytes, std::size_t length) const
{
    // Each refusal's text is its own reason.
    const auto refuse = [this, bytes, length](const char* text) {
        // Every refusal is logged against the packet's IPv4 source when it has one.
        InputPeerScope peer(sourceOf(bytes, length));
        InputLog::write(_logger, LoggerBase::error, QByteArray::fromRawData(text, int(std::strlen(text))),
                        QString::fromLatin1(text));
        return false;
    };
    if (!bytes || length == 0)
        return refuse("TcpEngine::checkPkt() Packet content is NULL");
    if (length < 20)
        return refuse("TcpEngine::checkPkt() IP header size bigger than packet size");
    // Only IPv4 with a sound header length: anything else would have us read the wrong bytes.
    if ((bytes[0] >> 4) != 4 || (bytes[0] & 0x0F) < 5)
        return refuse("TcpEngine::checkPkt() Not an IPv4 header");
    if (bytes[9] != IPPROTO_TCP)
        return refuse("TcpEngine::checkPkt() Next header is not TCP. CHECK");
    // A later fragment carries no TCP header at its start.
    if (be16(bytes + 6) & 0x1FFF)
        return refuse("TcpEngine::checkPkt() Fragment without TCP header");
    // Header lengths are in 32-bit words: an IHL of 5 is 20 bytes.
    const std::size_t ipLength = std::size_t(bytes[0] & 0x0F) * 4;
    if (length < ipLength + 20)
        return refuse("TcpEngine::checkPkt() TCP header is bigger than packet size");
    // The TCP data offset at byte 12 is read only after the check above has shown that the base
    // TCP header is present.
    if (length < ipLength + std::size_t(bytes[ipLength + 12] >> 4) * 4)
        return refuse("TcpEngine::checkPkt() TCP header is bigger than packet size");
    return true;
}

void TcpEngine::processPacket(const packet_t& header, const std::uint8_t* bytes)
{
    // The id counts every packet handed in, dropped ones too, so ids in debug logs number all
    // packets.
    const std::uint64_t id = ++_packets;
    if (!ok() || !checkPkt(bytes, header.length()))
        return;

    const std::uint8_t* ip = bytes;
    const std::uint32_t ipLength = std::uint32_t(ip[0] & 0x0F) * 4;
    const std::uint8_t* tcp = ip + ipLength;
    const std::uint32_t tcpLength = std::uint32_t(tcp[12] >> 4) * 4;
    const std::uint32_t headers = ipLength + tcpLength;
    // The IP total length, not the captured length, sizes the payload.
    const std::uint32_t total = be16(ip + 2);
    // A total below the headers would make the payload wrap; a data offset under 5 words is no TCP
    // header.
    if (total < headers || tcpLength < 20) {
        InputPeerScope peer(sourceOf(bytes, header.length()));
        KIV_LOG_INPUT(_logger, LoggerBase::error,
                      QStringLiteral("TcpEngine::processPacket: Received incorrect tcp segment. Ignoring it"));
        return;
    }

    std::uint32_t srcAddress, dstAddress;
    std::uint16_t srcPort, dstPort;
    std::memcpy(&srcAddress, ip + 12, 4);
    std::memcpy(&dstAddress, ip + 16, 4);
    std::memcpy(&srcPort, tcp, 2);
    std::memcpy(&dstPort, tcp + 2, 2);
    bool outgoing;
    // Direction is decided by the local endpoint alone; a packet matching neither end is logged
    // and dropped.
    if (srcAddress == _localAddress && srcPort == _localPort) {
        outgoing = true;
    } else if (dstAddress == _localAddress && dstPort == _localPort) {
        outgoing = false;
    } else {
        InputPeerScope peer(sourceOf(bytes, header.length()));
        KIV_LOG_INPUT(_logger, LoggerBase::error, QStringLiteral("TcpEngine::getDirectionality() No direction found. CHECK"));
        return;
    }

    TcpSegment segment;
    segment.packetId = id;
    segment.flags = tcp[13];
    segment.start = be32(tcp + 4);
    const std::uint32_t payload = total - headers;
    // SYN and FIN each take one sequence number. Example: start 1000 with 100 bytes gives end
    // 1099, or 1100 with FIN; a bare ACK gives end 999 and no sequence space.
    segment.end = segment.start + payload - 1 + ((segment.flags & (synFlag | finFlag)) ? 1 : 0);
    segment.ack = be32(tcp + 8);
    segment.time.tv_sec = header.seconds();
    segment.time.tv_usec = header.microseconds();
    const std::uint32_t seqLength = segment.end - segment.start + 1;

    kiv_vm_stats_ip& ipStats = _state.ip();
    kiv_vm_stats_tcp& tcpStats = _state.tcp();
    if (outgoing) {
        ipStats.octets_out += total;
        ipStats.pkt_count_out += 1;
        if (payload > 0) {
            tcpStats.data_octets_out += payload;
            tcpStats.data_segs_out += 1;
        }
        tcpStats.segs_out += 1;
    } else {
        const std::uint8_t ttl = ip[8];
        // DSCP is the upper six bits of the second IPv4 byte; dscp_mask_in gathers each value seen
        // as one bit.
        ipStats.dscp_in = ip[1] >> 2;
        ipStats.dscp_mask_in |= std::uint64_t(1) << ipStats.dscp_in;
        ipStats.ttl_in = ttl;
        if (ttl < ipStats.ttl_min_in)
            ipStats.ttl_min_in = ttl;
        if (ttl > ipStats.ttl_max_in)
            ipStats.ttl_max_in = ttl;
        ipStats.mask |= ipReceivedBits;
        ipStats.octets_in += total;
        ipStats.pkt_count_in += 1;
        if (payload > 0) {
            tcpStats.data_octets_in += payload;
            tcpStats.data_segs_in += 1;
        }
        tcpStats.segs_in += 1;
    }
    // Both sides pass through retransmission counting; only outgoing data is queued, and only
    // incoming ACKs retire it.
    _state.computeRetrans(segment, seqLength, outgoing);

    if (outgoing)
        _state.updateSendQueue(segment);
    else if (segment.flags & ackFlag)
        _state.computeRawRtt(segment.ack, segment.time, id);
}

int TcpEngine::getStats(kiv_vm_statistics& record)
{
    // The old record is released first, whatever the outcome below.
    vm_statistics_release(&record);
    if (!ok())
        return KIV_ERR_NO_MEMORY;
    const int r = vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &record);
    if (r != 0)
        return r;
    // Copies the running interval as it stands; the state is not reset here.
    std::memcpy(static_cast<void*>(record.u.flow_tcp.ip), &_state.ip(), sizeof(kiv_vm_stats_ip));
    std::memcpy(static_cast<void*>(record.u.flow_tcp.tcp), &_state.tcp(), sizeof(kiv_vm_stats_tcp));
    return 0;
}

} // namespace kiv
