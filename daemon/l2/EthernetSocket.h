#pragma once

#include "driver/KivDriverSocket.h"
#include "l2/LowLevelSocket.h"

#include <QNetworkInterface>

#include <memory>

namespace kiv {

class EthernetSocket;

// The driver socket of one open EthernetSocket.
class EthernetSocketGuts : public KivDriverSocket {
public:
    // A whole Ethernet frame behind the record header the driver puts before it.
    static constexpr size_t maxFrameSize = 1514;
    static constexpr size_t readSize = maxFrameSize + sizeof(packet_t);

    EthernetSocketGuts(EthernetSocket& owner, const QByteArray& ownAddress);

protected:
    void recordReceived(const packet_t& header, const char* data, size_t length) override;

private:
    EthernetSocket& _owner;
    QByteArray _ownAddress;
    // Views of the frame being handed on and of its sender's address.
    QByteArray _frameView;
    QByteArray _senderView;
};

// A raw Ethernet socket on the packet driver.
class EthernetSocket : public LowLevelSocket {
    Q_OBJECT
public:
    EthernetSocket(int socketKind, QObject* parent) : LowLevelSocket(socketKind, parent) {}
    ~EthernetSocket() override;

    bool isOpen() const { return _guts != nullptr; }

public Q_SLOTS:
    bool SendPacket(const QByteArray& frame) override;
    void close() override;
    // Only in the event-loop thread. multicastAddress may be null.
    virtual bool open(const QNetworkInterface& interface, const char* multicastAddress, int addressLength);
    virtual bool addSnapFilter(unsigned short protocolId, unsigned int oui);
    virtual bool addEthertypeFilter(unsigned short ethertype);

private:
    std::unique_ptr<EthernetSocketGuts> _guts;
};

// Creates the process's raw frame sockets.
class SocketFactory {
public:
    static SocketFactory& instance();
    // An unopened socket, child of parent; null when memory is exhausted.
    virtual LowLevelSocket* create(int kind, QObject* parent);
    virtual ~SocketFactory();
};

} // namespace kiv
