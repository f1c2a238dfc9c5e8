/*
 * Decides which network interfaces the layer-2 protocols run on, reads per-interface switches from
 * the dynamic configuration, names the local system, converts SysObjectId values between sub-id
 * lists, BER bytes and dotted text, and tracks what has been reported about each peer. peerState
 * creates a peer's entry on first use, and reportNeighbor and reportLocation broadcast records
 * through the service dispatcher. peerDepartedSlot erases the entry and, for each kind of report
 * that was made, sends the matching departed record. The text converters go through
 * encodeSysObjectId and decodeSysObjectId, so both directions share the same limits.
 */
#include "l2/Layer2Adapter.h"

#include "l2/RecordFilling.h"

#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "log/InputLog.h"
#include "platform/NetworkInterfaceSettings.h"
#include "platform/OsInfo.h"
#include "xdr/XdrRecord.h"

#include <QSet>

#include <unistd.h>

namespace kiv {

namespace {

// Renders one flag as a digit for the debug line that lists why an interface was skipped.
QString bit(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

} // namespace

Layer2Adapter::Layer2Adapter(const QString& name, CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
    : ProtocolInstance(name, serviceDispatcher, protocolDispatcher)
{
}

Layer2Adapter::~Layer2Adapter() = default;

bool Layer2Adapter::isInterfaceSelectable(const QNetworkInterface& interface, Logger& logger)
{
    // Every skip message starts with this prefix, and the reason follows in parentheses.
    const QString prefix = QStringLiteral("Interface <") + interface.humanReadableName() + QStringLiteral("> ignored ");
    if (!interface.isValid()) {
        KIV_LOG(logger, Logger::debug, prefix + QStringLiteral("(reason: Invalid)"));
        return false;
    }
    const auto flags = interface.flags();
    const bool down = !(flags & QNetworkInterface::IsUp);
    const bool loopback = flags & QNetworkInterface::IsLoopBack;
    const bool notRunning = !(flags & QNetworkInterface::IsRunning);
    const bool notMulticast = !(flags & QNetworkInterface::CanMulticast);
    const bool p2p = flags & QNetworkInterface::IsPointToPoint;
    // All five flag tests are made before logging, so the message shows every reason at once
    // rather than only the first.
    if (down || loopback || notRunning || notMulticast || p2p) {
        KIV_LOG(logger, Logger::debug,
                prefix + QStringLiteral("(reason: isDown: ") + bit(down) + QStringLiteral("  isLoopback: ") + bit(loopback)
                    + QStringLiteral("  isNotRunning: ") + bit(notRunning) + QStringLiteral("  isNotMulticast: ")
                    + bit(notMulticast) + QStringLiteral("  isPoint2point: ") + bit(p2p) + QLatin1Char(')'));
        return false;
    }
    // Only the return values of the VLAN and wireless checks decide; ok is written by them but not
    // read here.
    bool ok = false;
    if (NetworkInterfaceSettings::isVlan(interface, ok)) {
        KIV_LOG(logger, Logger::debug, prefix + QStringLiteral("(VLAN)"));
        return false;
    }
    if (NetworkInterfaceSettings::isWireless(interface, ok)) {
        KIV_LOG(logger, Logger::debug, prefix + QStringLiteral("(Wireless)"));
        return false;
    }
    return true;
}

bool Layer2Adapter::interfaceSetting(const QNetworkInterface& interface, const QString& section, const char* key, bool def)
{
    // Without an initialized configuration store, the caller's default is the answer.
    if (!DynConf::initialized())
        return def;
    const DynConf& conf = DynConf::instance();
    // Lookup order is human-readable name, system name, index, then the wildcard. For key enabled
    // on eth0 with index 2, the options tried are interface[<human name>].enabled,
    // interface[eth0].enabled, interface[2].enabled and interface[*].enabled.
    const QString names[] = {interface.humanReadableName(), interface.name(), QString::number(interface.index()),
                             QStringLiteral("*")};
    // The store answers a named key from its "[*]" form as well: only keys present as written
    // take part, so that a name or index key is found before the wildcard.
    QSet<QString> present;
    // Keys are compared lowercased, so interface[ETH0].enabled in the store matches an interface
    // named eth0.
    for (const QString& k : conf.getKeys(section))
        present.insert(k.toLower());
    for (const QString& x : names) {
        const QString option = QStringLiteral("interface[") + x + QStringLiteral("].") + QLatin1String(key);
        // The first option present decides, with def passed on to getBool.
        if (present.contains(option.toLower()))
            return conf.getBool(section, option, def);
    }
    return def;
}

bool Layer2Adapter::isInterfaceEnabled(const QNetworkInterface& interface, const QString& section, Logger& logger)
{
    // Selectability is checked first and short-circuits, so an unselectable interface is never
    // looked up in the configuration; enabled defaults to true.
    return isInterfaceSelectable(interface, logger) && interfaceSetting(interface, section, "enabled", true);
}

bool Layer2Adapter::isInterfaceListenOnly(const QNetworkInterface& interface, const QString& section)
{
    // Listen-only defaults to false and, unlike enabled, does not go through the selectability
    // checks.
    return interfaceSetting(interface, section, "listen_only", false);
}

QList<QNetworkInterface> Layer2Adapter::ipEnabledInterfaces(Logger& logger)
{
    QList<QNetworkInterface> result;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        // The hardware address arrives as hex text; fromHex skips non-hex characters, so
        // separators do not hide an all-zero address.
        const QByteArray mac = QByteArray::fromHex(NetworkInterfaceSettings::rawHardwareAddress(i).toLatin1());
        // An interface is skipped when it has no hardware address, an all-zero one, or no address
        // entries at all.
        if (mac.isEmpty() || mac.count('\0') == mac.size() || i.addressEntries().isEmpty()) {
            KIV_LOG(logger, Logger::debug,
                    QStringLiteral("Ignoring interface <") + i.humanReadableName()
                        + QStringLiteral("> (reason: IP protocol is not enabled)"));
            continue;
        }
        result.append(i);
    }
    return result;
}

QString Layer2Adapter::systemName()
{
    // The zero-filled buffer and a length one short of its size keep the name terminated even if
    // gethostname truncates without a terminator.
    char name[256] = {};
    // A failing call or an empty name gives Unknown.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return QStringLiteral("Unknown");
    // The name other systems show for a computer is at most 15 characters.
    return QString::fromLocal8Bit(name).left(15);
}

QString Layer2Adapter::productDescription() { return QStringLiteral("KIV on Linux"); }

QString Layer2Adapter::osDescription() { return getOsDescription(); }

QString Layer2Adapter::chassisName()
{
    if (!DynConf::initialized())
        return systemName();
    // The configured name is used only when it is present and non-empty; an empty value also falls
    // back to the host name.
    const QString value = DynConf::instance().getString(QStringLiteral("Neighbor"), QStringLiteral("chassis_name"), systemName());
    return value.isEmpty() ? systemName() : value;
}

bool Layer2Adapter::encodeSysObjectId(const std::vector<uint32_t>& subIds, QByteArray& bytes)
{
    // bytes is emptied first, so every failure leaves the caller with no bytes.
    bytes.clear();
    if (subIds.size() < 2) {
        log_error(QStringLiteral("Cannot BER encode an OID with less than 2 sub-ids"));
        return false;
    }
    // The first two sub-ids share one octet as first*40+second; for example, 1.3 gives 43 (0x2B).
    // The limits 6 and 40 keep that octet below 256, since 5*40+39 = 239.
    if (subIds[0] >= 6 || subIds[1] >= 40) {
        log_error(QStringLiteral("Cannot BER encode an OID whose two first elements are not smaller than 6 and 40"));
        return false;
    }
    // Tag 0x06 and a length placeholder, which is patched once the content size is known.
    bytes.append(char(0x06));
    bytes.append(char(0));
    bytes.append(char(subIds[0] * 40 + subIds[1]));
    for (size_t i = 2; i < subIds.size(); ++i) {
        uint32_t v = subIds[i];
        // A 32-bit value needs at most five 7-bit groups.
        char digits[5];
        int n = 0;
        // Groups are collected least significant first and written back most significant first,
        // with the continuation bit 0x80 on all but the last; for example, 300 becomes 0x82 0x2C.
        do {
            digits[n++] = char(v & 0x7f);
            v >>= 7;
        } while (v);
        while (n > 1)
            bytes.append(char(digits[--n] | 0x80));
        bytes.append(digits[0]);
    }
    // Only the short length form is written, so content above 127 octets is refused and bytes is
    // cleared.
    const int content = bytes.size() - 2;
    if (content > 127) {
        log_error(QStringLiteral("Cannot BER encode an OID of size %1 whose encoded version would be %2")
                      .arg(subIds.size())
                      .arg(bytes.size()));
        bytes.clear();
        return false;
    }
    bytes[1] = char(content);
    return true;
}

bool Layer2Adapter::decodeSysObjectId(const QByteArray& bytes, std::vector<uint32_t>& subIds)
{
    subIds.clear();
    // An empty array or an empty OID decodes as 0.0 instead of failing.
    if (bytes.isEmpty() || bytes == QByteArray("\x06\x00", 2)) {
        subIds = {0, 0};
        return true;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.constData());
    const int size = bytes.size();
    // Only the short form is accepted: type 0x06, a length below 128 equal to the number of
    // remaining octets, and at least one content octet.
    if (size < 3 || b[0] != 0x06 || b[1] >= 128 || b[1] != size - 2) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Error in SysObjectId byte array. Either not enough bytes or wrong type octet: 0x")
                            + QString::fromLatin1(bytes.toHex()));
        return false;
    }
    // The first content octet splits back into two sub-ids; for example, 43 gives 1 and 3.
    subIds.push_back(b[2] / 40);
    subIds.push_back(b[2] % 40);
    uint64_t value = 0;
    bool inRun = false;
    // Each octet adds seven bits; an octet with a clear top bit ends a sub-id and resets the
    // accumulator.
    for (int i = 3; i < size; ++i) {
        value = value << 7 | (b[i] & 0x7f);
        inRun = b[i] & 0x80;
        // A sub-identifier that does not fit 32 bits is refused, not wrapped.
        if (value > 0xFFFFFFFFu)
            break;
        if (!inRun) {
            subIds.push_back(uint32_t(value));
            value = 0;
        }
    }
    // Decoding fails when the last octet still has its continuation bit or a sub-id exceeds 32
    // bits; the partial list is discarded.
    if (inRun || value > 0xFFFFFFFFu) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Invalid encoded OID: 0x") + QString::fromLatin1(bytes.toHex()));
        subIds.clear();
        return false;
    }
    return true;
}

bool Layer2Adapter::sysObjectIdToText(const QByteArray& bytes, QString& text)
{
    std::vector<uint32_t> subIds;
    if (!decodeSysObjectId(bytes, subIds))
        return false;
    QStringList parts;
    // Sub-ids are joined with dots; for example, 06 03 2B 06 01 gives 1.3.6.1.
    for (uint32_t s : subIds)
        parts.append(QString::number(s));
    text = parts.join(QLatin1Char('.'));
    return true;
}

bool Layer2Adapter::sysObjectIdFromText(const QString& text, QByteArray& bytes)
{
    std::vector<uint32_t> subIds;
    // Each dot-separated part must be a decimal unsigned integer; an empty part, as in 1..3, fails
    // toUInt and stops the conversion.
    for (const QString& part : text.split(QLatin1Char('.'))) {
        bool ok = false;
        const uint v = part.toUInt(&ok, 10);
        if (!ok) {
            log_error(QStringLiteral("Cannot decode '") + part + QStringLiteral("' as integer"));
            return false;
        }
        subIds.push_back(v);
    }
    // Range and size limits are left to encodeSysObjectId.
    return encodeSysObjectId(subIds, bytes);
}

PeerState& Layer2Adapter::peerState(const QString& netifName, const QString& deviceId, const QString& portId)
{
    // operator[] inserts a default PeerState, with both flags false, when the peer is new.
    return _peers[PeerKey{netifName, deviceId, portId}];
}

bool Layer2Adapter::hasPeerState(const QString& netifName, const QString& deviceId, const QString& portId) const
{
    return _peers.count(PeerKey{netifName, deviceId, portId}) != 0;
}

void Layer2Adapter::reportNeighbor(uint16_t functionId, kiv_psb_nghbr_t& record)
{
    // Neighbor and location reports use the same session and dispatcher and differ only in the
    // record type.
    _serviceDispatcher.broadcastTaking(_session, functionId, record);
}

void Layer2Adapter::reportLocation(uint16_t functionId, kiv_psb_loc_t& record)
{
    _serviceDispatcher.broadcastTaking(_session, functionId, record);
}

void Layer2Adapter::peerDepartedSlot(const QString& netifName, const QString& deviceId, const QString& portId)
{
    auto it = _peers.find(PeerKey{netifName, deviceId, portId});
    if (it == _peers.end())
        return;
    // The state is copied before erase, because erasing destroys the entry the iterator points to.
    const PeerState state = it->second;
    _peers.erase(it);
    // A departed record is sent only for a kind of report that was made earlier, so services hear
    // of a departure only for peers they were told about.
    if (state.neighbourReported) {
        XdrRecord<kiv_psb_nghbr_t> record;
        if (initPsbNeighbor(record.value, netifName, deviceId, portId)) {
            // The neighbor record gets the protocol id set here, while initPsbLocation takes it as
            // an argument.
            record.value.nghbr.proto_id = protocolId();
            reportNeighbor(fid::service::NeighborDeparted, record.value);
        }
    }
    if (state.locationReported) {
        XdrRecord<kiv_psb_loc_t> record;
        // When a record cannot be initialized, nothing is sent for that kind.
        if (initPsbLocation(record.value, netifName, deviceId, portId, protocolId()))
            reportLocation(fid::service::LocationDeparted, record.value);
    }
}

} // namespace kiv
