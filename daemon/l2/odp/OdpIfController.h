#pragma once

#include "l2/PeerDeadlines.h"
#include "l2/odp/OdpPacket.h"

#include "log/Logger.h"
#include "runtime/MainEventLoop.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <utility>

namespace kiv {

class EthernetSocket;
class Layer2ControllerBase;
class OdpController;
class OdpIfController;

// One neighbour of an interface: its last accepted packet and when it stops living.
struct OdpPeer {
    std::shared_ptr<OdpPacket> packet;
    PeerDeadlines<std::pair<QString, QString>>::Slot expiry;
};

// Restarts a timer with 0 ms in the event-loop thread.
class TimerResetter : public MainEventLoop::Runnable {
public:
    explicit TimerResetter(QTimer& timer) : _timer(timer) {}
    void run() override { _timer.start(0); }

private:
    QTimer& _timer;
};

// ODP on one interface: advertises the endpoint (fast start, period, at once after a change,
// goodbye) and keeps the table of the interface's ODP neighbours.
class OdpIfController : public QObject {
    Q_OBJECT

public:
    using PeerKey = std::pair<QString, QString>; // device id, port id
    static constexpr int maxPeers = 1000;
    static constexpr int spacingMs = 1000;
    enum SendState { Stopped = 0, FastStartFirst = 1, Steady = 10, IdentityChange = 11, Goodbye = 12 };

    OdpIfController(OdpController* controller, const QNetworkInterface& interface, const OdpPacket& packetTemplate,
                    bool listenOnly);
    ~OdpIfController() override;

    bool start();
    void update(const OdpPacket& packetTemplate);
    bool stop(bool sendGoodbye);
    std::shared_ptr<OdpPacket> peerPacket(const QString& deviceId, const QString& portId) const;

    const QString& netifName() const { return _netifName; }
    int sendState() const { return _sendState; }
    size_t peerCount() const { return _peers.size(); }
    const OdpPacket& currentPacket() const { return *_currentPacket; }
    // The peer key of a packet: false without DeviceId or PortId.
    static bool peerKeyOf(const OdpPacket& packet, PeerKey& key, bool logMissing);

Q_SIGNALS:
    void peerArrived(const QString& netifName, const QString& deviceId, const QString& portId);
    void peerModified(const QString& netifName, const QString& deviceId, const QString& portId);
    void peerDeparted(const QString& netifName, const QString& deviceId, const QString& portId);
    void odpHelloLldp(const QString& netifName, bool lldpSupported);

public Q_SLOTS:
    void timerSlot();
    void packetReceived(const QByteArray& msg, const QByteArray& fromAddr);
    void error(QAbstractSocket::SocketError err);

private:
    void addLocalTlvs(OdpPacket& packet);
    QNetworkInterface duplexInterface() const;
    void sendAdvertised();
    void send(OdpPacket& packet);
    bool openSocket();
    void processPacket(std::shared_ptr<OdpPacket> packet);
    void clearPeers();
    // The neighbour's time is up; false when this agent went meanwhile.
    bool peerTimedOut(const PeerKey& key);
    // The neighbour lives its packet's time to live from now.
    void refresh(const PeerKey& key, OdpPeer& peer);
    QString keyText(const PeerKey& key) const { return _humanName + QStringLiteral(">/") + key.first + QLatin1Char('/') + key.second; }

    // An agent still owing its goodbye may outlive its controller; the base is what the agent
    // reports to, also while the controller's own part is being destroyed.
    QPointer<Layer2ControllerBase> _controller;
    int period() const;
    QString _netifName;
    QString _humanName;
    QNetworkInterface _interface;
    int _mtu = 0;
    std::map<PeerKey, OdpPeer> _peers;
    PeerDeadlines<PeerKey> _deadlines;
    int _sendState = Stopped;
    QTimer _sendTimer;
    std::shared_ptr<OdpPacket> _currentPacket;
    std::shared_ptr<OdpPacket> _pendingPacket;
    EthernetSocket* _socket = nullptr;
    Logger& _logger;
    // Monotonic: a step of the wall clock must not hold sends back.
    QElapsedTimer _lastSend;
    bool _listenOnly;
    bool _mtuTlvEnabled = true;
    bool _duplexTlvEnabled = true;
    bool _reopenSocket = false;
    QByteArray _groupAddress;
    uint32_t _snapOui;
    uint64_t _groupNumber;
};

} // namespace kiv
