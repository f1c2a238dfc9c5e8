/*
 * Maps an ODP TLV type to the class that decodes it, and decodes one value under length checks.
 * find looks the type up in a registry built once from the type table. decode creates the
 * instance, or an AppTlv for the application range, and lets it read the value. It then compares
 * the bytes consumed with the declared length: a value read short is skipped to its end, while one
 * read too far, or one that threw, is rewound to its start.
 */
#include "l2/odp/OdpTlvs.h"

#include "log/Logger.h"

#include <unordered_map>

namespace kiv {

OdpTlvFactory::~OdpTlvFactory() = default;

namespace {

Logger& odpLogger() { return LoggerRepository::getLogger("server.protocols.odp"); }

using Registry = std::unordered_map<uint16_t, std::unique_ptr<OdpTlvFactory>>;

const Registry& registry()
{
    // Built on first use: no order of static initialisation to rely on, nothing to drop.
    static const Registry map = [] {
        Registry m;
#define KIV_ODP_REGISTER(type, name, family, text) m[type] = std::make_unique<name##Factory>();
        KIV_ODP_TLV_TABLE(KIV_ODP_REGISTER)
#undef KIV_ODP_REGISTER
        return m;
    }();
    return map;
}

QString hex(unsigned v) { return QString::number(v, 16); }

} // namespace

const OdpTlvFactory* OdpTlvFactory::find(uint16_t type)
{
    const Registry& r = registry();
    auto it = r.find(type);
    return it == r.end() ? nullptr : it->second.get();
}

OdpTlv* OdpTlvFactory::decode(uint16_t type, PacketStream& stream, int length)
{
    // The remaining byte count before the value; consumption is measured as its drop, e.g. 20
    // remaining before and 14 after is 6 bytes consumed.
    const int pos = stream.getRemainingBytes();
    std::unique_ptr<OdpTlv> tlv;
    if (const OdpTlvFactory* factory = find(type))
        tlv.reset(factory->create());
    else if (isOdpAppTlvType(type))
        tlv = std::make_unique<AppTlv>(type);
    else {
        if (type != 0)
            KIV_LOG(odpLogger(), LoggerBase::debug,
                    QStringLiteral("Unknown ODP TLV type=0x%1 length=%2").arg(hex(type)).arg(length));
        return nullptr;
    }

    try {
        tlv->handle(stream, length);
    } catch (const PacketError&) {
        // Rewinds by exactly what was read before the throw, so the caller gets the stream back at
        // the start of the value.
        stream.jumpBytes(-(pos - stream.getRemainingBytes()));
        throw;
    }
    const int consumed = pos - stream.getRemainingBytes();
    if (consumed == length)
        return tlv.release();
    if (consumed > length) {
        // Rewinds to the start of the value before throwing, as for a PacketError raised while
        // reading.
        stream.jumpBytes(-consumed);
        throw PacketError(QStringLiteral("The ODP TLV type=0x%1 pos=%2 read more than its allowed length: %3>%4")
                              .arg(hex(type)).arg(pos).arg(consumed).arg(length));
    }
    KIV_LOG(odpLogger(), LoggerBase::debug,
            QStringLiteral("The ODP TLV type=0x%1 pos=%2 was not fully interpreted: %3 bytes are ignored")
                .arg(hex(type)).arg(pos).arg(length - consumed));
    // For a value declared as 8 bytes of which 5 were read, this jumps the other 3. If the stream
    // cannot jump that far, the TLV is dropped and null is returned.
    try {
        stream.jumpBytes(length - consumed);
    } catch (const PacketError&) {
        return nullptr;
    }
    return tlv.release();
}

} // namespace kiv
