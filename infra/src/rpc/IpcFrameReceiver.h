#pragma once

#include "runtime/KivInfraExport.h"

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

namespace kiv {

// Cuts a byte stream into frames of a 3-byte big-endian length followed by the message.
//
// Received bytes go into one receive buffer that grows geometrically up to what the largest
// accepted frame needs. cut() moves every complete frame out of it at once, into a batch that
// keeps its memory until the outermost delivery has finished, so a listener that runs the event
// loop while it handles a message (and so reads the same stream again) neither moves nor frees
// the bytes under the message being delivered; messages still leave in the order they arrived.
class KIV_INFRA_EXPORT IpcFrameReceiver {
public:
    static constexpr size_t LengthBytes = 3;
    static constexpr size_t MaxMessageSize = 0xFFFFFF;

    explicit IpcFrameReceiver(size_t maxMessageSize = MaxMessageSize);
    ~IpcFrameReceiver();
    IpcFrameReceiver(const IpcFrameReceiver&) = delete;
    IpcFrameReceiver& operator=(const IpcFrameReceiver&) = delete;

    // Messages announced larger than this are refused (the stream cannot be resynchronised).
    void setMaxMessageSize(size_t size);
    size_t maxMessageSize() const { return _maxMessage; }
    // The most one read should ask for: one largest frame.
    size_t readChunk() const { return LengthBytes + _maxMessage; }

    // Room for n more bytes behind the held ones; null when the buffer cannot grow (it is kept).
    // oldCapacity/newCapacity tell the caller about a growth.
    unsigned char* reserve(size_t n, size_t& oldCapacity, size_t& newCapacity);
    void commit(size_t n) { _used += n; }
    size_t held() const { return _used; }
    size_t capacity() const { return _capacity; }

    // Moves the complete frames to the delivery queue. False when a frame announces a length
    // above the maximum; its length is handed back and nothing after it is cut.
    bool cut(size_t& refusedLength);
    // How many frames cut() has moved out so far.
    size_t framesCut() const { return _framesCut; }

    // The next undelivered message in arrival order; valid until release().
    bool next(const unsigned char*& data, size_t& size);
    bool hasPending() const;
    // Frees delivered batches; called when no delivery is running any more.
    void release();

private:
    struct FreeDeleter {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    using Block = std::unique_ptr<unsigned char, FreeDeleter>;
    struct Frame {
        size_t offset;
        size_t size;
    };
    struct Batch {
        Block data;
        size_t capacity = 0;
        std::vector<Frame> frames;
        size_t next = 0;
    };

    size_t _maxMessage;
    Block _buffer;
    size_t _used = 0;
    size_t _capacity = 0;
    size_t _framesCut = 0;
    std::deque<Batch> _batches;
    // A block kept from a released batch, reused as the next receive buffer.
    Block _spare;
    size_t _spareCapacity = 0;
};

} // namespace kiv
