/*
 * Receives LLDP frames on one interface and tracks the neighbours they announce. Once attach
 * connects it to the socket, each frame is checked for the LLDP group address and EtherType, then
 * decoded into an LldpPacket. Peers are keyed by their chassis and port ID strings; each entry
 * keeps the shared packet, a copy of its frame and an expiry that _deadlines restarts from the
 * TTL. The receiver emits peerArrived, peerModified, peerDeparted and peerDropped, and peerExpired
 * runs when a deadline passes. stop detaches and reports every remaining peer as departed without
 * expiry.
 */
#include "l2/lldp/LldpReceiver.h"

#include "l2/EthernetHeader.h"
#include "l2/LowLevelSocket.h"

#include "log/InputLog.h"
#include "log/Logger.h"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kiv {

namespace {

// The LLDP multicast destination as a 48-bit value, compared with header.destination.
constexpr uint64_t lldpGroup = 0x0180C200000EULL;
constexpr uint16_t lldpEtherType = 0x88CC;

QString peerText(const QString& chassis, const QString& port) { return chassis + QLatin1Char('/') + port; }

} // namespace

// _deadlines gets two callbacks: the first finds a key's expiry slot (null once the peer is gone),
// and the second handles the expiry.
LldpReceiver::LldpReceiver(const QString& netifName, LowLevelSocket* socket, QObject* parent)
    : QObject(parent), _netifName(netifName), _socket(socket),
      _logger(LoggerRepository::getLogger("server.protocols.lldp")),
      _deadlines(
          this,
          [this](const Key& key) {
              const auto found = _peers.find(key);
              return found == _peers.end() ? nullptr : &found->second.expiry;
          },
          [this](const Key& key) { return peerExpired(key); })
{
}

LldpReceiver::~LldpReceiver() = default;

void LldpReceiver::attach()
{
    // Repeated calls connect only once; a null socket leaves the receiver detached.
    if (_attached || !_socket)
        return;
    connect(_socket, &LowLevelSocket::packetReceived, this, &LldpReceiver::packetReceived);
    _attached = true;
}

void LldpReceiver::stop()
{
    if (_socket)
        disconnect(_socket, &LowLevelSocket::packetReceived, this, &LldpReceiver::packetReceived);
    _attached = false;
    // Emptied first, so that a slot that asks for a departed peer finds none.
    std::unordered_map<Key, LldpPeer, KeyHash> peers;
    peers.swap(_peers);
    _deadlines.clear();
    std::vector<Key> keys;
    keys.reserve(peers.size());
    for (const auto& entry : peers)
        keys.push_back(entry.first);
    // Sorting fixes the order of the departure signals regardless of hash order.
    std::sort(keys.begin(), keys.end());
    for (const Key& key : keys)
        Q_EMIT peerDeparted(_netifName, key.first, key.second, false);
}

std::shared_ptr<const LldpPacket> LldpReceiver::peer(const QString& chassisText, const QString& portText) const
{
    const auto found = _peers.find(Key(chassisText, portText));
    if (found == _peers.end())
        return nullptr;
    // A shared pointer, so the caller keeps the packet even after the peer is replaced or removed.
    return found->second.packet;
}

void LldpReceiver::packetReceived(const QByteArray& msg, const QByteArray& fromAddr)
{
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("LLDP received packet from addr ") + QString::fromLatin1(fromAddr.toHex()));
    PacketDecoder decoder(msg, 0);
    EthernetHeader header;
    try {
        header.handle(decoder);
    } catch (const PacketError& e) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Invalid ethernet header while trying to decode LLDP packet: ")
                            + QString::fromUtf8(e.what()));
        return;
    }
    // Both fields must match: a frame to the LLDP group with another EtherType is dropped.
    if (header.destination != lldpGroup || header.lengthOrType != lldpEtherType) {
        KIV_LOG_INPUT(_logger, LoggerBase::info,
                      QStringLiteral("Received packet was not an LLDP packet. Dst addr: ")
                          + QString::number(header.destination, 16) + QStringLiteral(", etherType/len: ")
                          + QString::number(header.lengthOrType, 16));
        return;
    }
    std::shared_ptr<LldpPacket> packet;
    try {
        packet = std::make_shared<LldpPacket>(decoder);
    } catch (const PacketError& e) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Could not construct LLDP packet from byte array: ") + QString::fromUtf8(e.what()));
        return;
    }
    // The socket's frame and address are views of its capture: what is kept is copied.
    packet->senderAddress = keptBytes(fromAddr);
    process(std::move(packet), msg);
}

void LldpReceiver::process(std::shared_ptr<LldpPacket> packet, const QByteArray& frame)
{
    // A decoded LLDPDU holds exactly one of each, among its mandatory TLVs.
    const ChassisIdLldpTlv* chassisTlv = nullptr;
    const PortIdLldpTlv* portTlv = nullptr;
    const TimeToLiveLldpTlv* ttlTlv = nullptr;
    for (const auto& tlv : packet->mandatoryTlvs) {
        if (tlv->type == ChassisIdLldpTlv::lookupKey)
            chassisTlv = static_cast<const ChassisIdLldpTlv*>(tlv.get());
        else if (tlv->type == PortIdLldpTlv::lookupKey)
            portTlv = static_cast<const PortIdLldpTlv*>(tlv.get());
        else if (tlv->type == TimeToLiveLldpTlv::lookupKey)
            ttlTlv = static_cast<const TimeToLiveLldpTlv*>(tlv.get());
    }
    // Decoding requires these three, so this only guards the lookups.
    if (!chassisTlv || !portTlv || !ttlTlv)
        return;
    const QString chassis = chassisTlv->idString();
    const QString port = portTlv->idString();
    const int ttl = ttlTlv->value;
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("Processing valid LLDP packet. Chassis: ") + chassis + QStringLiteral(" Port: ") + port
                + QStringLiteral(", TTL: ") + QString::number(ttl));

    Key key(chassis, port);
    const auto found = _peers.find(key);
    if (found == _peers.end()) {
        // A shutdown (TTL 0) from an unknown peer has nothing to remove.
        if (ttl == 0) {
            KIV_LOG(_logger, LoggerBase::debug,
                    QStringLiteral("Received LLDP shutdown packet for unknown peer ") + peerText(chassis, port));
            return;
        }
        // Once maxPeers peers are known, new ones are dropped and only peerDropped is emitted;
        // known peers are still updated.
        if (int(_peers.size()) >= maxPeers) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("LLDP: too many neighbors (>%1) on a single interface, neighbor <").arg(maxPeers)
                                + _netifName + QStringLiteral(">/") + peerText(chassis, port)
                                + QStringLiteral(" ignored. Suspecting DOS attack."));
            Q_EMIT peerDropped();
            return;
        }
        KIV_LOG_INPUT(_logger, LoggerBase::info,
                      QStringLiteral("Arrival detected in <") + _netifName + QStringLiteral(">/") + peerText(chassis, port));
        LldpPeer& peer = _peers[key];
        peer.packet = std::move(packet);
        peer.frame = keptBytes(frame);
        // The deadline runs for the TTL in seconds, so a TTL of 120 expires after 120 s without a
        // refresh.
        _deadlines.set(key, peer.expiry, std::chrono::seconds(ttl));
        Q_EMIT peerArrived(_netifName, chassis, port);
        return;
    }
    LldpPeer& peer = found->second;
    if (ttl == 0) {
        KIV_LOG_INPUT(_logger, LoggerBase::info,
                      QStringLiteral("Received LLDP shutdown packet for peer ") + peerText(chassis, port));
        // No deadline call is needed: the slot lookup and peerExpired both tolerate a missing key.
        _peers.erase(found);
        Q_EMIT peerDeparted(_netifName, chassis, port, false);
        return;
    }
    // The same bytes are the same LLDPDU; other bytes may still be an equal one.
    if (frame == peer.frame || *packet == *peer.packet) {
        KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Resetting timer for peer ") + peerText(chassis, port));
        _deadlines.set(found->first, peer.expiry, std::chrono::seconds(ttl));
        return;
    }
    KIV_LOG_INPUT(_logger, LoggerBase::info,
                  QStringLiteral("Change detected in <") + _netifName + QStringLiteral(">/") + peerText(chassis, port));
    // The frame is kept so the next refresh can take the byte-comparison shortcut.
    peer.packet = std::move(packet);
    peer.frame = keptBytes(frame);
    _deadlines.set(found->first, peer.expiry, std::chrono::seconds(ttl));
    Q_EMIT peerModified(_netifName, chassis, port);
}

bool LldpReceiver::peerExpired(const Key& key)
{
    const auto found = _peers.find(key);
    // A peer already removed counts as handled.
    if (found == _peers.end())
        return true;
    const QPointer<LldpReceiver> alive(this);
    // The departure and what it makes others log are charged to the neighbour's sender.
    InputPeerScope peer(found->second.packet->senderAddress.constData(), found->second.packet->senderAddress.size());
    // Copied before the entry goes: the key may be the one in the table.
    const QString chassis = key.first;
    const QString port = key.second;
    KIV_LOG_INPUT(_logger, LoggerBase::info,
                  QStringLiteral("Departure detected in <") + _netifName + QStringLiteral(">/") + peerText(chassis, port));
    // Erased before the signal, so a slot asking for this peer finds none.
    _peers.erase(found);
    Q_EMIT peerDeparted(_netifName, chassis, port, true);
    // False when a slot connected to peerDeparted destroyed this receiver, which QPointer detects.
    return !alive.isNull();
}

} // namespace kiv
