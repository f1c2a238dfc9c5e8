#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>

namespace kiv {

// The kinds of frame socket the protocols ask for.
constexpr int lldpSocketKind = 3;
constexpr int odpSocketKind = 4;

// A raw frame socket on one interface.
class LowLevelSocket : public QObject {
    Q_OBJECT
public:
    LowLevelSocket(int socketKind, QObject* parent) : QObject(parent), kind(socketKind) {}
    ~LowLevelSocket() override;

    // What the creator asked for (ODP 4, LLDP 3).
    const int kind;

public Q_SLOTS:
    // One complete frame, header included; true when queued.
    virtual bool SendPacket(const QByteArray& frame) = 0;
    virtual void close() = 0;

Q_SIGNALS:
    // A whole frame from the destination address on, and its 6-byte source address: views of the
    // capture's memory, valid only during the call. A listener copies what it keeps.
    void packetReceived(const QByteArray& msg, const QByteArray& fromAddr);
    void error(QAbstractSocket::SocketError error);
};

} // namespace kiv
