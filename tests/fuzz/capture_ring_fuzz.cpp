// A block of the capture ring as the kernel hands it over. Input: the block's bytes. Every frame
// the parser gives back must lie inside the block; its bytes are read to let the sanitizer see.
#include "FuzzSupport.h"
#include "platform/PacketRing.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> block(data, data + size);
    std::vector<kiv::CapturedFrame> frames;
    kiv::parseRingBlock(block.data(), block.size(), frames);
    unsigned sum = 0;
    for (const kiv::CapturedFrame& f : frames) {
        if (f.link < block.data() || f.link + f.captured > block.data() + block.size())
            kivfuzz::fail("a frame outside its block");
        for (uint32_t i = 0; i < f.captured; ++i)
            sum += f.link[i];
    }
    return int(sum & 0);
}
