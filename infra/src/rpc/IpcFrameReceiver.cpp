/*
 * Splits a byte stream into frames, each with a 3-byte big-endian length prefix. reserve gives
 * room to read into; cut moves complete frames into a batch that keeps their block, and copies the
 * partial tail into a fresh or spare block. next hands out the frames in order, pointing into
 * those blocks, and release frees the fully consumed batches at the front, keeping the largest
 * block as a spare.
 */
#include "rpc/IpcFrameReceiver.h"

#include <algorithm>
#include <cstring>

namespace kiv {

namespace {
constexpr size_t MinimumCapacity = 4096;
}

// The limit can never go above MaxMessageSize.
IpcFrameReceiver::IpcFrameReceiver(size_t maxMessageSize) : _maxMessage(std::min(maxMessageSize, MaxMessageSize)) {}

IpcFrameReceiver::~IpcFrameReceiver() = default;

void IpcFrameReceiver::setMaxMessageSize(size_t size) { _maxMessage = std::min(size, MaxMessageSize); }

unsigned char* IpcFrameReceiver::reserve(size_t n, size_t& oldCapacity, size_t& newCapacity)
{
    // Both capacities report the current size unless the buffer grows.
    oldCapacity = newCapacity = _capacity;
    const size_t needed = _used + n;
    if (needed <= _capacity && _buffer)
        return _buffer.get() + _used;
    // Grow geometrically, but not past what one largest frame plus one read can need.
    const size_t limit = 2 * readChunk();
    // Worked example with readChunk() of 10000 (limit 20000): capacity 4096 and need 4200 give
    // 8192; capacity 16384 gives min(32768, 20000) = 20000; a need above the limit wins outright.
    const size_t target = std::max(needed, std::min(std::max(2 * _capacity, MinimumCapacity), limit));
    auto* grown = static_cast<unsigned char*>(std::realloc(_buffer.get(), target));
    if (!grown)
        return nullptr;
    // realloc has already moved or freed the old block, so the pointer is released before reset to
    // avoid freeing it twice. If realloc fails, the old block stays in place and null is returned.
    _buffer.release();
    _buffer.reset(grown);
    _capacity = target;
    newCapacity = target;
    return _buffer.get() + _used;
}

bool IpcFrameReceiver::cut(size_t& refusedLength)
{
    const unsigned char* p = _buffer.get();
    size_t offset = 0;
    std::vector<Frame> frames;
    bool ok = true;
    while (_used - offset >= LengthBytes) {
        // Example: bytes 00 01 02 give 258. A 3-byte prefix allows at most 0xFFFFFF.
        const size_t length = (size_t(p[offset]) << 16) | (size_t(p[offset + 1]) << 8) | p[offset + 2];
        // An oversized length stops the cut, but the frames before it are still batched and handed
        // out.
        if (length > _maxMessage) {
            refusedLength = length;
            ok = false;
            break;
        }
        // The frame is incomplete, so it stays in the buffer until more bytes arrive.
        if (_used - offset - LengthBytes < length)
            break;
        frames.push_back(Frame{offset + LengthBytes, length});
        offset += LengthBytes + length;
    }
    if (frames.empty())
        return ok;

    // The cut frames keep the current block; the partial tail moves to a fresh one.
    const size_t tail = _used - offset;
    Batch batch;
    batch.frames = std::move(frames);
    batch.capacity = _capacity;
    Block next;
    size_t nextCapacity = 0;
    // A spare large enough for the tail is reused, even when the tail is empty. Otherwise an empty
    // tail leaves no block and zero capacity, and the next reserve allocates one.
    if (_spare && _spareCapacity >= tail) {
        next = std::move(_spare);
        nextCapacity = _spareCapacity;
        _spareCapacity = 0;
    } else if (tail > 0) {
        // Example: a 100-byte tail gets min(4096, 2 * readChunk()) bytes; a tail larger than that
        // gets exactly its own size.
        nextCapacity = std::max(tail, std::min(MinimumCapacity, 2 * readChunk()));
        next.reset(static_cast<unsigned char*>(std::malloc(nextCapacity)));
        // Nothing has changed yet: _used and the buffer stay the same, so the next cut finds the
        // same frames again.
        if (!next) {
            // Keep everything in place: the frames are delivered next time round.
            return ok;
        }
    }
    if (tail > 0)
        std::memcpy(next.get(), p + offset, tail);
    // Frame offsets are relative to this block, so pointers from next stay valid until release
    // drops the batch.
    batch.data = std::move(_buffer);
    _framesCut += batch.frames.size();
    _batches.push_back(std::move(batch));
    _buffer = std::move(next);
    _capacity = nextCapacity;
    _used = tail;
    return ok;
}

bool IpcFrameReceiver::next(const unsigned char*& data, size_t& size)
{
    // The first batch with an unread frame is found, so frames come out in arrival order.
    for (Batch& b : _batches) {
        if (b.next < b.frames.size()) {
            const Frame& f = b.frames[b.next++];
            data = b.data.get() + f.offset;
            size = f.size;
            return true;
        }
    }
    return false;
}

bool IpcFrameReceiver::hasPending() const
{
    for (const Batch& b : _batches)
        if (b.next < b.frames.size())
            return true;
    return false;
}

void IpcFrameReceiver::release()
{
    // Only consumed batches at the front go, so a partly read batch also keeps every later block
    // alive.
    while (!_batches.empty() && _batches.front().next >= _batches.front().frames.size()) {
        Batch& b = _batches.front();
        // Only the largest freed block is kept as the spare; smaller ones are freed with their
        // batch.
        if (!_spare || b.capacity > _spareCapacity) {
            _spare = std::move(b.data);
            _spareCapacity = b.capacity;
        }
        _batches.pop_front();
    }
}

} // namespace kiv
