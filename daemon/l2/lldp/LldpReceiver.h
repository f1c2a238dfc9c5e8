#pragma once

#include "l2/lldp/LldpPacket.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <unordered_map>
#include <memory>
#include <utility>

namespace kiv {

class Logger;
class LowLevelSocket;

// One LLDP neighbour of an interface: its last LLDPDU and the time it has left to live.
class LldpPeerTimer : public QObject {
    Q_OBJECT
public:
    LldpPeerTimer(const QString& chassisId, const QString& portId, std::shared_ptr<LldpPacket> packet,
                  const QByteArray& frame, int ttlSeconds);

    const std::shared_ptr<LldpPacket>& packet() const { return _packet; }
    // The frame the packet came in: a repeated frame is told by its bytes alone.
    const QByteArray& frame() const { return _frame; }
    void setPacket(std::shared_ptr<LldpPacket> packet, const QByteArray& frame)
    {
        _packet = std::move(packet);
        _frame = frame;
    }
    // The peer now lives ttlSeconds from now.
    void restart(int ttlSeconds);

Q_SIGNALS:
    void peerExpired(const QString& chassisId, const QString& portId);

public Q_SLOTS:
    void timeout();

private:
    using Clock = std::chrono::steady_clock;

    QString _chassisId;
    QString _portId;
    std::shared_ptr<LldpPacket> _packet;
    QByteArray _frame;
    // A refresh moves the deadline only: re-arming a timer among a thousand costs a search of
    // the loop's timer list on every frame. The timer, when it fires early, waits the rest.
    Clock::time_point _deadline;
    Clock::time_point _firesAt;
    QTimer _timer;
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
    void peerExpired(const QString& chassisId, const QString& portId);

private:
    using Key = std::pair<QString, QString>;
    struct KeyHash {
        size_t operator()(const Key& key) const { return qHash(key.first) * 31u + qHash(key.second); }
    };
    using PeerPtr = std::unique_ptr<LldpPeerTimer>;

    void process(std::shared_ptr<LldpPacket> packet, const QByteArray& frame);

    QString _netifName;
    LowLevelSocket* _socket;
    Logger& _logger;
    // Hashed: a frame of a known peer finds it without walking a tree of a thousand texts.
    // Where order counts (stop), the keys are sorted.
    std::unordered_map<Key, PeerPtr, KeyHash> _peers;
    bool _attached = false;
};

} // namespace kiv
