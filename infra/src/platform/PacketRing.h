#pragma once

#include "runtime/KivInfraExport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv {

// One received frame where the receive side holds it, from its link-layer header on.
struct CapturedFrame {
    const uint8_t* link = nullptr;
    uint32_t captured = 0;       // bytes present from the link-layer header on
    uint32_t wireLength = 0;     // the frame's whole length
    uint32_t networkOffset = 0;  // the network header's distance from the link-layer header
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
};

// The frames of one TPACKET_V3 block of `blockSize` bytes, each header checked to lie inside the
// block; false (frames so far kept) at the first that does not.
KIV_INFRA_EXPORT bool parseRingBlock(const uint8_t* block, size_t blockSize, std::vector<CapturedFrame>& frames);

// Where a packet socket's frames come from: units of frames (a ring block, or one batch of
// socket reads), each held until it is given back.
class FrameSource {
public:
    virtual ~FrameSource();
    // The frames of the next unit; false when none is ready. `malformed` is set when the unit
    // held something that is not a frame (the rest of that unit is skipped).
    virtual bool take(std::vector<CapturedFrame>& frames, bool& malformed) = 0;
    // The unit taken last goes back; its frames are invalid afterwards.
    virtual void giveBack() = 0;
    // The error a read met since the last call (the interface went down, say), else 0.
    virtual int takeError() { return 0; }
};

// The TPACKET_V3 receive ring of one packet socket: the kernel fills a block with frames and
// hands it over whole, once full or after `retireMs`; one block is one unit.
class PacketRing final : public FrameSource {
public:
    PacketRing() = default;
    ~PacketRing() override;
    PacketRing(const PacketRing&) = delete;
    PacketRing& operator=(const PacketRing&) = delete;

    // Before the socket is bound. An errno value on failure, and the socket is left without a
    // ring (its frames then queue on the socket).
    int setUp(int fd, uint32_t blockSize, uint32_t blockCount, uint32_t retireMs);
    bool take(std::vector<CapturedFrame>& frames, bool& malformed) override;
    void giveBack() override;

    uint32_t blockSize() const { return _blockSize; }
    uint32_t blockCount() const { return _blockCount; }

private:
    uint8_t* _map = nullptr;
    size_t _mapSize = 0;
    uint32_t _blockSize = 0;
    uint32_t _blockCount = 0;
    uint32_t _next = 0;
    bool _held = false;
};

// Frames read from the socket itself, a batch of them per system call: where no ring can be had.
class SocketFrameReader final : public FrameSource {
public:
    // networkOffset: the link-layer header's length on this interface.
    SocketFrameReader(int fd, uint32_t slotSize, uint32_t slots, uint32_t networkOffset);
    bool take(std::vector<CapturedFrame>& frames, bool& malformed) override;
    void giveBack() override {}
    int takeError() override
    {
        const int error = _error;
        _error = 0;
        return error;
    }

private:
    int _fd;
    int _error = 0;
    uint32_t _slotSize;
    uint32_t _slots;
    uint32_t _networkOffset;
    std::vector<uint8_t> _buffer;
    std::vector<uint8_t> _control;
};

} // namespace kiv
