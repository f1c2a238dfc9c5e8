// NetFlow v9 messages from path-trace peers: decoding ends with 0 or 1 on every input and
// never reads past the message; what decodes encodes, decodes again and encodes to the same
// bytes. The first byte takes up to 7 bytes off the end of the message size the caller gives.
#include "FuzzSupport.h"

#include "flowrecord/FlowRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    const int cut = input.u8() % 8;
    const QByteArray bytes = input.rest();
    const int msgSize = bytes.size() > cut ? bytes.size() - cut : 0;

    kiv::NFv9::Message message;
    kiv::ByteReader reader(bytes);
    const int r = message.decode(reader, msgSize);
    kivfuzz::check(r == kiv::FR_OK || r == kiv::FR_DECODE_FAILED, "decode gave another code");
    kivfuzz::check(reader.position() <= msgSize, "read past the message");
    if (r != kiv::FR_OK)
        return 0;

    QByteArray once;
    message.encode(once);
    kiv::NFv9::Message again;
    kiv::ByteReader second(once);
    kivfuzz::check(again.decode(second, once.size()) == kiv::FR_OK, "the encoding does not decode", once.toHex());
    QByteArray twice;
    again.encode(twice);
    kivfuzz::check(twice == once, "a second round trip differs", once.toHex() + "\n" + twice.toHex());
    return 0;
}
