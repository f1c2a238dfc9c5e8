/*
 * Delivers received frames of a packet socket behind the FrameSource interface in two ways: a
 * memory-mapped TPACKET_V3 ring whose blocks pass between kernel and reader through each block's
 * status word, or recvmmsg batches copied into fixed slots. Both produce CapturedFrame entries
 * that point into their own memory. The caller calls take, uses the frames, then calls giveBack
 * before the next take; the ring holds one block at a time.
 */
#include "platform/PacketRing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace kiv {

FrameSource::~FrameSource() = default;

bool parseRingBlock(const uint8_t* base, size_t blockSize, std::vector<CapturedFrame>& frames)
{
    frames.clear();
    // A block too small for its descriptor has nothing to read.
    if (blockSize < sizeof(tpacket_block_desc))
        return false;
    tpacket_block_desc block;
    // Headers are copied out rather than read in place, so the checks and the later use see the
    // same values.
    std::memcpy(&block, base, sizeof block);
    const uint32_t count = block.hdr.bh1.num_pkts;
    // The block's own length is believed only up to the mapped block size.
    const size_t end = std::min<size_t>(block.hdr.bh1.blk_len, blockSize);
    size_t offset = block.hdr.bh1.offset_to_first_pkt;
    // The reservation is capped by how many headers the block could hold, so a wrong packet count
    // cannot force a huge allocation.
    frames.reserve(std::min<size_t>(count, blockSize / sizeof(tpacket3_hdr)));
    // The kernel writes the block, but a header pointing outside it must not make us read there.
    for (uint32_t i = 0; i < count; ++i) {
        if (offset < sizeof(tpacket_block_desc) || offset > end || end - offset < sizeof(tpacket3_hdr))
            return false;
        tpacket3_hdr hdr;
        std::memcpy(&hdr, base + offset, sizeof hdr);
        // The frame's bytes, counted from this header, must end inside the block.
        if (size_t(hdr.tp_mac) + hdr.tp_snaplen > blockSize - offset)
            return false;
        CapturedFrame f;
        f.link = base + offset + hdr.tp_mac;
        f.captured = hdr.tp_snaplen;
        f.wireLength = hdr.tp_len;
        // A network offset that is not past the link header is reported as 0.
        f.networkOffset = hdr.tp_net > hdr.tp_mac ? uint32_t(hdr.tp_net - hdr.tp_mac) : 0;
        f.seconds = hdr.tp_sec;
        // V3 carries nanoseconds here, so 1,500,000 ns becomes 1500 µs.
        f.microseconds = hdr.tp_nsec / 1000;
        frames.push_back(f);
        // A next offset of 0 marks the last frame, even when the count says more.
        if (hdr.tp_next_offset == 0)
            break;
        offset += hdr.tp_next_offset;
    }
    return true;
}

PacketRing::~PacketRing()
{
    if (_map)
        ::munmap(_map, _mapSize);
}

int PacketRing::setUp(int fd, uint32_t blockSize, uint32_t blockCount, uint32_t retireMs)
{
    if (_map)
        return EISCONN;
    // The whole map must fit in 4 GiB: blocks of 16 MiB allow at most 256 of them.
    if (blockSize == 0 || blockCount == 0 || size_t(blockSize) * blockCount > (size_t(1) << 32))
        return EINVAL;
    // The version must be set before the ring is requested, because the ring's layout depends on
    // it.
    int version = TPACKET_V3;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
        return errno;
    // The frame size only has to divide the block here: V3 packs frames of any size.
    const uint32_t frameSize = std::min<uint32_t>(blockSize, 2048);
    tpacket_req3 req{};
    req.tp_block_size = blockSize;
    req.tp_block_nr = blockCount;
    req.tp_frame_size = frameSize;
    // For a 256 KiB block this gives a frame size of 2048, 128 frames per block, and 1024 frames
    // over 8 blocks.
    req.tp_frame_nr = blockSize / frameSize * blockCount;
    // The kernel hands a partly filled block to the reader after this many milliseconds.
    req.tp_retire_blk_tov = retireMs;
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
        return errno;
    const size_t size = size_t(blockSize) * blockCount;
    // One shared mapping holds all blocks in order, so block i starts at i × blockSize.
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int error = errno;
        // Unmapped, the ring would still take every frame: it goes, and frames queue on the socket.
        tpacket_req3 none{};
        ::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
        return error;
    }
    // The members are set only after every step succeeded, so a failed setUp leaves the object
    // ready for another try.
    _map = static_cast<uint8_t*>(map);
    _mapSize = size;
    _blockSize = blockSize;
    _blockCount = blockCount;
    return 0;
}

bool PacketRing::take(std::vector<CapturedFrame>& frames, bool& malformed)
{
    frames.clear();
    malformed = false;
    // A second take before giveBack returns false, because only one block is held at a time.
    if (!_map || _held)
        return false;
    uint8_t* base = _map + size_t(_next) * _blockSize;
    auto* block = reinterpret_cast<tpacket_block_desc*>(base);
    // The acquire load pairs with the kernel's release of the block, so the frames it wrote are
    // visible once TP_STATUS_USER shows.
    if (!(__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER))
        return false;
    _held = true;
    // A malformed block is still held and must be given back, or the ring stops at it.
    malformed = !parseRingBlock(base, _blockSize, frames);
    return true;
}

void PacketRing::giveBack()
{
    if (!_held)
        return;
    auto* block = reinterpret_cast<tpacket_block_desc*>(_map + size_t(_next) * _blockSize);
    // The release store makes every read of the block happen before the kernel reuses it. The
    // kernel fills blocks in ring order, so with 8 blocks, block 7 is followed by block 0.
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    _held = false;
    _next = (_next + 1) % _blockCount;
}

// Every slot holds one frame and has room for one timestamp message. The SO_TIMESTAMP result is
// unchecked, and take falls back to the clock when no stamp arrives.
SocketFrameReader::SocketFrameReader(int fd, uint32_t slotSize, uint32_t slots, uint32_t networkOffset)
    : _fd(fd)
    , _slotSize(slotSize)
    , _slots(slots)
    , _networkOffset(networkOffset)
    , _buffer(size_t(slotSize) * slots)
    , _control(size_t(CMSG_SPACE(sizeof(timeval))) * slots)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
}

bool SocketFrameReader::take(std::vector<CapturedFrame>& frames, bool& malformed)
{
    frames.clear();
    malformed = false;
    const size_t controlSize = CMSG_SPACE(sizeof(timeval));
    // The headers are rebuilt on each call because recvmmsg overwrites msg_len and msg_controllen.
    std::vector<iovec> iov(_slots);
    std::vector<mmsghdr> msgs(_slots);
    for (uint32_t i = 0; i < _slots; ++i) {
        iov[i] = {_buffer.data() + size_t(i) * _slotSize, _slotSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = _control.data() + i * controlSize;
        msgs[i].msg_hdr.msg_controllen = controlSize;
    }
    // MSG_TRUNC: the length reported is the frame's own, so a cut frame is told apart.
    const int n = ::recvmmsg(_fd, msgs.data(), _slots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    // EAGAIN and EINTR only mean that nothing is there now; other errors are kept until takeError
    // collects them.
    if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            _error = errno;
        return false;
    }
    // Frames fill slots 0 to n-1, and the next take reuses the buffer, so these frames last only
    // until then.
    for (int i = 0; i < n; ++i) {
        CapturedFrame f;
        f.link = _buffer.data() + size_t(i) * _slotSize;
        f.wireLength = msgs[i].msg_len;
        // With MSG_TRUNC, msg_len is the frame's full length: a 9000-byte frame in 2048-byte slots
        // gives wireLength 9000 and captured 2048.
        f.captured = std::min(msgs[i].msg_len, _slotSize);
        // No per-frame header exists here, so the fixed link-header length from construction is
        // used.
        f.networkOffset = _networkOffset;
        timeval stamp{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof stamp))
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // When no timestamp message came, the current time takes its place.
        if (stamp.tv_sec == 0)
            ::gettimeofday(&stamp, nullptr);
        f.seconds = uint32_t(stamp.tv_sec);
        f.microseconds = uint32_t(stamp.tv_usec);
        frames.push_back(f);
    }
    return true;
}

} // namespace kiv
