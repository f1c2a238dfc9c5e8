#pragma once

#include "l2/PeerDeadlines.h"
#include "l2/lldp/LldpPacket.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <unordered_map>
#include <utility>

namespace kiv {

class Logger;
class LowLevelSocket;

// One LLDP neighbour of an interface: its last LLDPDU and when it stops living.
struct LldpPeer {
    std::shared_ptr<LldpPacket> packet;
    // The frame the packet came in: a repeated frame is told by its bytes alone.
    QByteArray frame;
    PeerDeadlines<std::pair<QString, QString>>::Slot expiry;
};

// Decodes the LLDP frames of one interface and keeps its table of neighbours.
class LldpReceiver : public QObject {
    Q_OBJECT
public:
    static constexpr int maxPeers = 1000;

    LldpReceiver(const QString& netifName, LowLevelSocket* socket, QObject* parent = nullptr);
    ~LldpReceiver() override;

    void attach();
    // Every peer departs (timeout false) and the table is emptied.
    void stop();
    // The peer's last LLDPDU; null when the table has no such peer.
    std::shared_ptr<const LldpPacket> peer(const QString& chassisText, const QString& portText) const;
    int peerCount() const { return int(_peers.size()); }

Q_SIGNALS:
    void peerArrived(const QString& netifName, const QString& deviceId, const QString& portId);
    void peerModified(const QString& netifName, const QString& deviceId, const QString& portId);
    void peerDeparted(const QString& netifName, const QString& deviceId, const QString& portId, bool timeout);
    void peerDropped();

public Q_SLOTS:
    void packetReceived(const QByteArray& msg, const QByteArray& fromAddr);

private:
    using Key = std::pair<QString, QString>;
    struct KeyHash {
        size_t operator()(const Key& key) const { return qHash(key.first) * 31u + qHash(key.second); }
    };

    void process(std::shared_ptr<LldpPacket> packet, const QByteArray& frame);
    // The neighbour's time is up; false when this receiver went meanwhile.
    bool peerExpired(const Key& key);

    QString _netifName;
    LowLevelSocket* _socket;
    Logger& _logger;
    // Hashed: a frame of a known peer finds it without walking a tree of a thousand texts.
    // Where order counts (stop), the keys are sorted.
    std::unordered_map<Key, LldpPeer, KeyHash> _peers;
    PeerDeadlines<Key> _deadlines;
    bool _attached = false;
};

} // namespace kiv
