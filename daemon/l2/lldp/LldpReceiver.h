#pragma once

#include "l2/lldp/LldpPacket.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv {

class Logger;
class LowLevelSocket;

// One LLDP neighbour of an interface: its last LLDPDU and when it stops living. Plain data: the
// receiver's one expiry timer serves every neighbour, so a new neighbour costs no timer object,
// no connection and no registration with the event loop.
struct LldpPeer {
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<LldpPacket> packet;
    // The frame the packet came in: a repeated frame is told by its bytes alone.
    QByteArray frame;
    Clock::time_point deadline;
    // The expiry entry that stands for this neighbour and its time; older entries are stale.
    uint64_t entry = 0;
    Clock::time_point scheduled;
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
    using Clock = LldpPeer::Clock;
    struct KeyHash {
        size_t operator()(const Key& key) const { return qHash(key.first) * 31u + qHash(key.second); }
    };
    // A neighbour's deadline as the timer last learnt it. A refresh to a later deadline only
    // moves the neighbour's own; the entry, when due, is put back for the rest.
    struct Expiry {
        Clock::time_point at;
        uint64_t id;
        Key key;
        bool operator>(const Expiry& other) const { return at > other.at; }
    };

    void process(std::shared_ptr<LldpPacket> packet, const QByteArray& frame);
    // The neighbour lives ttlSeconds from now.
    void setDeadline(const Key& key, LldpPeer& peer, int ttlSeconds);
    void schedule(const Key& key, LldpPeer& peer);
    void armTimer();
    void expire();
    void peerExpired(const Key& key);

    QString _netifName;
    LowLevelSocket* _socket;
    Logger& _logger;
    // Hashed: a frame of a known peer finds it without walking a tree of a thousand texts.
    // Where order counts (stop), the keys are sorted.
    std::unordered_map<Key, LldpPeer, KeyHash> _peers;
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> _expiries;
    uint64_t _lastEntry = 0;
    QTimer _expiryTimer;
    // When the running timer fires.
    Clock::time_point _timerAt;
    bool _attached = false;
};

} // namespace kiv
