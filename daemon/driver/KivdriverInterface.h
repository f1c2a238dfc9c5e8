#pragma once

#include "driver/KivDriverSocket.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace kiv {

class KivdriverInterface;

// The driver socket of one adapter on the flow-capture side: its records go to its interface
// object.
class nic_info_t : public KivDriverSocket {
public:
    static constexpr size_t readBufferSize = 65536;

    explicit nic_info_t(KivdriverInterface& owner);

protected:
    void recordReceived(const packet_t& header, const char* data, size_t length) override;
    void recordsReceived(const PacketRecordView* records, size_t count) override;

private:
    KivdriverInterface& _owner;
};

// Flow capture front end: one driver socket per adapter, opened on demand with the same open
// mode and argument (the most flow filters a socket takes).
class KivdriverInterface : public QObject {
    Q_OBJECT

public:
    KivdriverInterface(uint32_t openMode, uint16_t openArgument, QObject* parent = nullptr);
    ~KivdriverInterface() override;

    // Records in batches, read in place: the consumer that keeps pace with a busy adapter.
    using BatchConsumer = std::function<void(const PacketRecordView* records, size_t count)>;

    uint16_t getOpenArgument() const { return _openArgument; }
    void setBatchConsumer(BatchConsumer consumer) { _consumer = std::move(consumer); }
    // Sockets opened from now on set up their capture ring so.
    void setRingGeometry(const RingGeometry& geometry) { _ring = geometry; }
    // Hands the records to the batch consumer, and to newPacketReceived (a copy each) where it
    // is connected.
    void deliver(const PacketRecordView* records, size_t count);
    KivDriverSocket* getSocket(const QString& interfaceName) const;
    // The adapter's socket, opened and reading; null when the driver refused.
    KivDriverSocket* getOrOpenSocket(const QString& interfaceName);

Q_SIGNALS:
    void newPacketReceived(packet_t packetHeader, QByteArray pktContent);

private:
    uint32_t _openMode;
    uint16_t _openArgument;
    RingGeometry _ring;
    BatchConsumer _consumer;
    std::map<QString, std::unique_ptr<KivDriverSocket>> _sockets;
};

} // namespace kiv
