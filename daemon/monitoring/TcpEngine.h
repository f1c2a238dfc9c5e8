#pragma once

#include "driver/KivDriverSocket.h"

#include "log/Logger.h"
#include "kiv.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <deque>

#include <sys/socket.h>
#include <sys/time.h>

namespace kiv {

// The analysis of one captured flow: packets in, statistics of the interval out.
class StatEngine {
public:
    virtual ~StatEngine();
    // The bytes begin with the IPv4 header; the header's length field is the number of bytes.
    virtual void processPacket(const packet_t& header, const std::uint8_t* bytes) = 0;
    // Releases what the record holds and fills in the interval's statistics: 0, or -7.
    virtual int getStats(kiv_vm_statistics& record) = 0;
    virtual void reset() = 0;
};

// One unacknowledged stretch of local data. end is inclusive.
struct TcpSegment {
    std::uint64_t packetId = 0;
    std::uint8_t flags = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t ack = 0;
    timeval time{0, 0};
    bool retransmitted = false;
};

// Storage of the send queues: a bulk flow's queue takes and gives back blocks of one size with
// every few packets; the thread keeps a few for reuse instead of returning each to the heap.
class BlockRecycler {
public:
    static void* take(std::size_t bytes);
    static void give(void* block, std::size_t bytes);
};

template <class T>
struct RecyclingAllocator {
    using value_type = T;
    RecyclingAllocator() = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&)
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(BlockRecycler::take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { BlockRecycler::give(p, n * sizeof(T)); }
    bool operator==(const RecyclingAllocator&) const { return true; }
    bool operator!=(const RecyclingAllocator&) const { return false; }
};

using TcpSendQueue = std::deque<TcpSegment, RecyclingAllocator<TcpSegment>>;

// Sequence arithmetic on the 32-bit circle.
namespace tcpseq {
constexpr std::uint32_t window = 4000000000u;
inline bool atOrAfter(std::uint32_t x, std::uint32_t y)
{
    return x >= y ? x - y <= window : y - x > window;
}
inline bool after(std::uint32_t x, std::uint32_t y)
{
    return atOrAfter(x, y + 1);
}
// x lies about half the sequence space away from r (symmetric).
bool implausible(std::uint32_t x, std::uint32_t r);
} // namespace tcpseq

// What one flow's engine tracks: the interval's statistics and, for the life of the flow, the
// unacknowledged local data, the highest acknowledgement and sequences and the RTT smoothing.
class TcpState {
public:
    // Local data never acknowledged in the capture must not grow memory without bound: past this
    // many queued segments the oldest go, without a sample.
    static constexpr std::size_t maxQueuedSegments = 4096;

    TcpState();
    ~TcpState();
    TcpState(const TcpState&) = delete;
    TcpState& operator=(const TcpState&) = delete;

    // False when the statistics parts could not be allocated.
    bool ok() const { return _ip && _tcp; }
    kiv_vm_stats_ip& ip() { return *_ip; }
    kiv_vm_stats_tcp& tcp() { return *_tcp; }
    const TcpSendQueue& sendQueue() const { return _queue; }
    std::uint64_t droppedFromQueue() const { return _queueDrops; }

    void reset();
    void computeRetrans(const TcpSegment& segment, std::uint32_t length, bool outgoing);
    void updateSendQueue(TcpSegment segment);
    void computeRawRtt(std::uint32_t ack, const timeval& time, std::uint64_t packetId);

private:
    struct Highest {
        bool valid = false;
        std::uint32_t value = 0;
    };

    bool implausibleAgainstQueue(std::uint32_t value) const;
    // Every change of a queued segment's bounds goes through these, so the queue's quarters stay
    // counted.
    void track(const TcpSegment& segment, int delta);
    TcpSendQueue::iterator insert(TcpSendQueue::iterator at, const TcpSegment& segment);
    void popFront();
    void takeRttSample(const timeval& sent, const timeval& acked);
    void logQueue(std::uint64_t packetId, std::uint32_t ack) const;

    kiv_vm_stats_ip* _ip = nullptr;
    kiv_vm_stats_tcp* _tcp = nullptr;
    TcpSendQueue _queue;
    // How many bounds of queued segments (each less and plus the margin) lie in each quarter of
    // the sequence space: the plausibility check against the queue in constant time.
    int _quarters[4] = {0, 0, 0, 0};
    Highest _highestAck;
    Highest _highestLocal;
    Highest _highestRemote;
    std::uint64_t _rttSumUs = 0;
    double _smoothed = 0;
    double _variance = 0;
    std::uint64_t _queueDrops = 0;
    Logger& _logger;
};

// The TCP analysis of one flow seen at its local endpoint, reading each captured packet in place.
class TcpEngine : public StatEngine {
public:
    // local: the flow's local socket address (IPv4).
    explicit TcpEngine(const sockaddr_storage& local);

    // False when the statistics could not be allocated: such an engine must not be used.
    bool ok() const { return _state.ok(); }

    void processPacket(const packet_t& header, const std::uint8_t* bytes) override;
    void processPacket(const packet_t& header, const QByteArray& bytes)
    {
        packet_t copy = header;
        copy.setLength(static_cast<std::uint16_t>(bytes.size() > 0xFFFF ? 0xFFFF : bytes.size()));
        processPacket(copy, reinterpret_cast<const std::uint8_t*>(bytes.constData()));
    }
    int getStats(kiv_vm_statistics& record) override;
    void reset() override { _state.reset(); }

    const TcpState& state() const { return _state; }
    std::uint64_t packetCount() const { return _packets; }

private:
    // The packet's header lengths when it is an IPv4 TCP packet whose headers lie inside the
    // captured bytes; false after logging why not.
    bool checkPkt(const std::uint8_t* bytes, std::size_t length) const;

    std::uint32_t _localAddress = 0; // network order
    std::uint16_t _localPort = 0;    // network order
    std::uint64_t _packets = 0;
    TcpState _state;
    Logger& _logger;
};

} // namespace kiv
