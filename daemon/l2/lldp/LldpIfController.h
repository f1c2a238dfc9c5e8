#pragma once

#include "l2/lldp/LldpReceiver.h"
#include "l2/lldp/LldpTransmitter.h"

#include <QAbstractSocket>
#include <QNetworkInterface>
#include <QObject>
#include <QTimer>

namespace kiv {

class LldpController;
class Logger;
class LowLevelSocket;

// LLDP on one interface: its frame socket, the transmitter and the receiver, and the start
// held back while ODP runs there, until its neighbour said whether it speaks LLDP too.
class LldpIfController : public QObject {
    Q_OBJECT
public:
    LldpIfController(LldpController& controller, const QNetworkInterface& interface);
    ~LldpIfController() override;

    // True when started or deferred.
    bool start();
    // Always true: the controller may be deleted at once.
    bool stop(bool sendShutdown);
    void setOdpHello(bool lldpSupported);
    void reload();

    const QNetworkInterface& interface() const { return _interface; }
    LldpReceiver& receiver() { return _receiver; }
    LldpTransmitter& transmitter() { return _transmitter; }
    bool isStarted() const { return _started; }
    bool isSuppressed() const { return _suppressActive; }

public Q_SLOTS:
    void error(QAbstractSocket::SocketError err);
    bool doStart();

private:
    LldpController& _controller;
    QNetworkInterface _interface;
    LowLevelSocket* _socket;
    LldpTransmitter _transmitter;
    LldpReceiver _receiver;
    // A member: a deferred start dies with its interface controller.
    QTimer _suppressTimer;
    bool _suppressActive = false;
    bool _lldpSupported = true;
    bool _odpSeen = false;
    bool _started = false;
    Logger& _logger;
};

} // namespace kiv
