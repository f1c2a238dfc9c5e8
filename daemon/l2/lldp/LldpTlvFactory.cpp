/*
 * Turns the TLV stream of an LLDPDU into typed objects, one TLV per create call. A process-wide
 * instance holds a table indexed by TLV type and a vector of organisationally specific creators
 * sorted by a combined OUI and subtype key, both filled once at first use. create reads the
 * header, narrows the decoder to the TLV's bytes, picks a creator (an OUI-specific one overriding
 * the generic type 127), decodes the value, and after the narrowing leaves the decoder at the
 * TLV's end with its limit restored. Failures are counted in discarded or unrecognized instead of
 * thrown.
 */
#include "l2/lldp/LldpTlvFactory.h"

#include "l2/lldp/LldpOrgTlvs.h"
#include "log/InputLog.h"
#include "log/Logger.h"

#include <algorithm>
#include <typeinfo>

namespace kiv {

namespace {

Logger& lldpLogger() { return LoggerRepository::getLogger("server.protocols.lldp"); }

QString hex(unsigned v) { return QString::number(v, 16); }

template <class T>
LldpTlv* createTlv(const PacketDecoder& value)
{
    // create has limited the decoder to the TLV's end when this runs, so the remaining bytes are
    // the value length.
    auto* tlv = new T;
    tlv->length = uint16_t(value.getRemainingBytes());
    return tlv;
}

// The class of a location TLV follows its data format byte.
LldpTlv* createLocation(const PacketDecoder& value)
{
    // OUI and subtype take 4 bytes, so the format byte needs a fifth.
    if (value.getRemainingBytes() <= 4) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Trying to create a location LLDP-MED TLV with insufficient bytes"));
        return nullptr;
    }
    // After OUI and subtype; the length was checked above.
    const uint8_t format = uint8_t(value.getCur()[4]);
    // Formats 1, 2 and 3 select a class; any other logs and returns null, which create counts as
    // discarded.
    switch (format) {
    case 1:
        return createTlv<CoordinateLocationLldpTlv>(value);
    case 2:
        return createTlv<CivicLocationLldpTlv>(value);
    case 3:
        return createTlv<ElinLocationLldpTlv>(value);
    default:
        KIV_LOG_INPUT_ERROR(QStringLiteral("Unknown LLDP location TLV type %1").arg(format));
        return nullptr;
    }
}

template <class T>
void registerOrg(LldpTlvFactory& f)
{
    f.registerOrgCreator(T::lookupOui, T::lookupKey, &createTlv<T>);
}

// OUIs are 24 bits, so shifting by one byte keeps keys distinct: OUI 0x000001 with subtype 2 gives
// 0x102.
uint32_t orgKey(uint32_t oui, uint8_t subtype) { return oui * 256 + subtype; }

// Comparator for lower_bound over the sorted creator vector.
bool keyBelow(const std::pair<uint32_t, LldpTlvFactory::Creator>& entry, uint32_t key) { return entry.first < key; }

} // namespace

LldpTlvFactory& LldpTlvFactory::instance()
{
    // The registrations run once, inside the initialisation of a function-local static, which C++
    // serialises across threads; registering any key twice would throw.
    static LldpTlvFactory factory;
    static const bool registered = [] {
        LldpTlvFactory* f = &factory;
        f->registerCreator(0, &createTlv<EndOfLldpTlv>);
        f->registerCreator(1, &createTlv<ChassisIdLldpTlv>);
        f->registerCreator(2, &createTlv<PortIdLldpTlv>);
        f->registerCreator(3, &createTlv<TimeToLiveLldpTlv>);
        f->registerCreator(4, &createTlv<PortDescLldpTlv>);
        f->registerCreator(5, &createTlv<SysNameLldpTlv>);
        f->registerCreator(6, &createTlv<SysDescLldpTlv>);
        f->registerCreator(7, &createTlv<SysCapLldpTlv>);
        f->registerCreator(8, &createTlv<MgmtAddrLldpTlv>);
        f->registerCreator(127, &createTlv<OrgSpecLldpTlv>);
        registerOrg<MacPhyConfStatusLldpTlv>(*f);
        registerOrg<MaxFrameSizeLldpTlv>(*f);
        registerOrg<PortVlanIdLldpTlv>(*f);
        registerOrg<LldpMedCapTlv>(*f);
        registerOrg<LldpMedPolicyTlv>(*f);
        // Location TLVs share one key; createLocation picks their class from the data format.
        f->registerOrgCreator(ouiLldpMed, 3, &createLocation);
        registerOrg<HardwareRevLldpTlv>(*f);
        registerOrg<FirmwareRevLldpTlv>(*f);
        registerOrg<SoftwareRevLldpTlv>(*f);
        registerOrg<SerialNumberLldpTlv>(*f);
        registerOrg<ManufacturerNameLldpTlv>(*f);
        registerOrg<ModelNameLldpTlv>(*f);
        registerOrg<AssetIdLldpTlv>(*f);
        return true;
    }();
    (void)registered;
    return factory;
}

bool LldpTlvFactory::registerCreator(uint8_t type, Creator creator)
{
    if (type >= _types.size() || _types[type])
        throw PacketError(QStringLiteral("Registering the same TLV twice!"));
    _types[type] = creator;
    return true;
}

bool LldpTlvFactory::registerOrgCreator(uint32_t oui, uint8_t subtype, Creator creator)
{
    const uint32_t key = orgKey(oui, subtype);
    // Inserting at the lower bound keeps _orgs sorted, which the binary search in findOrg relies
    // on; an equal key throws.
    const auto at = std::lower_bound(_orgs.begin(), _orgs.end(), key, keyBelow);
    if (at != _orgs.end() && at->first == key)
        throw PacketError(QStringLiteral("Registering the same TLV twice!"));
    _orgs.emplace(at, key, creator);
    return true;
}

LldpTlvFactory::Creator LldpTlvFactory::findOrg(uint32_t key) const
{
    const auto at = std::lower_bound(_orgs.begin(), _orgs.end(), key, keyBelow);
    // Null unless a creator has exactly this key.
    return at != _orgs.end() && at->first == key ? at->second : nullptr;
}

LldpTlv* LldpTlvFactory::create(PacketDecoder& decoder, int& discarded, int& unrecognized) const
{
    uint8_t type = 0;
    uint16_t length = 0;
    LldpTlv::handleTypeLength(decoder, type, length);

    const int remaining = decoder.getRemainingBytes();
    // The header announces more bytes than are left: the rest of the stream is skipped, so no
    // later TLV of this LLDPDU is read.
    if (remaining < length) {
        ++discarded;
        KIV_LOG_INPUT_ERROR(QStringLiteral("kiv::LldpTlvFactory::create") +
                            QStringLiteral(": Length of byte array for LLDP TLV type 0x%1 creation should be %2 but is %3")
                                .arg(hex(type)).arg(length).arg(remaining));
        decoder.jumpBytes(remaining);
        return nullptr;
    }

    const int savedMax = decoder.getMaxSize();
    // From here the decoder cannot read past the TLV: type 127 with length 9 at position 20 gives
    // end 29, and finish moves to 29 and restores the old limit on every later return, whether the
    // value was read fully, partly or not at all.
    const int end = decoder.getPos() + length;
    decoder.setMaxSize(end);
    const auto finish = [&](LldpTlv* tlv) {
        decoder.jumpBytes(end - decoder.getPos());
        decoder.setMaxSize(savedMax);
        return tlv;
    };

    Creator creator = type < _types.size() ? _types[type] : nullptr;
    if (!creator) {
        ++unrecognized;
        KIV_LOG_INPUT_ERROR(QStringLiteral("kiv::LldpTlvFactory::create") +
                            QStringLiteral(": Could not find a creator function for LLDP TLV type 0x%1").arg(hex(type)));
        return finish(nullptr);
    }
    // An OUI and subtype without a class of their own keep the generic OrgSpecLldpTlv creator.
    if (type == 127) {
        if (length >= 4) {
            // OUI and subtype, read in place: the value is not consumed yet.
            const auto* key = reinterpret_cast<const uint8_t*>(decoder.getCur());
            // The OUI is the first three bytes, most significant first; key[3] is the subtype.
            const uint32_t oui = uint32_t(key[0]) << 16 | uint32_t(key[1]) << 8 | key[2];
            if (Creator org = findOrg(orgKey(oui, key[3])))
                creator = org;
        } else {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Trying to create OrgSpecLldpTlv with insufficient bytes (%1).").arg(length));
            ++unrecognized;
            return finish(nullptr);
        }
    }

    // Owned here until success, so each failure path frees the object.
    std::unique_ptr<LldpTlv> tlv(creator(decoder));
    if (!tlv) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Failed to create LLDP TLV of type 0x%1").arg(hex(type)));
        ++discarded;
        return finish(nullptr);
    }
    try {
        // A value that breaks a class rule is logged at debug level and counted as discarded;
        // other exception types are not caught here.
        tlv->handleValue(decoder, length);
    } catch (const PacketError& e) {
        const LldpTlv& object = *tlv;
        KIV_LOG(lldpLogger(), LoggerBase::debug,
                QStringLiteral("LldpTlv::handleValue for type=0x%1 (%2) failed: %3")
                    .arg(hex(type), QString::fromLatin1(typeid(object).name()), QString::fromUtf8(e.what())));
        ++discarded;
        return finish(nullptr);
    }
    // finish() skips them; they are copied only for a log line that is written.
    if (const int rest = end - decoder.getPos(); rest > 0)
        KIV_LOG(lldpLogger(), LoggerBase::debug,
                QStringLiteral("Ignoring bytes at the end of a TLV of type=0x%1: 0x%2")
                    .arg(hex(type), QString::fromLatin1(QByteArray::fromRawData(decoder.getCur(), rest).toHex())));
    // The caller owns the returned TLV.
    return finish(tlv.release());
}

} // namespace kiv
