// The SysObjectId codec: any bytes decode to sub-identifiers or a refusal; what decodes
// encodes (when its first two sub-identifiers allow) to bytes that decode to the same list,
// and the dotted text form reads back to the same bytes.
#include "FuzzSupport.h"

#include "l2/Layer2Adapter.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    std::vector<uint32_t> ids;
    if (!kiv::Layer2Adapter::decodeSysObjectId(bytes, ids))
        return 0;
    kivfuzz::check(ids.size() >= 2, "decoded OID shorter than two sub-identifiers", bytes.toHex());
    QByteArray encoded;
    if (!kiv::Layer2Adapter::encodeSysObjectId(ids, encoded))
        return 0;
    std::vector<uint32_t> again;
    kivfuzz::check(kiv::Layer2Adapter::decodeSysObjectId(encoded, again) && again == ids, "re-encoded OID decodes differently",
                   bytes.toHex());
    QString text;
    kivfuzz::check(kiv::Layer2Adapter::sysObjectIdToText(encoded, text), "encoded OID has no text", encoded.toHex());
    QByteArray fromText;
    kivfuzz::check(kiv::Layer2Adapter::sysObjectIdFromText(text, fromText) && fromText == encoded, "text form reads back differently",
                   text.toUtf8());
    return 0;
}
