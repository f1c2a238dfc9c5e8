/*
 * Routes captured records from per-adapter driver sockets to one interface object. That object
 * hands each batch to an optional batch consumer and, only while a listener is connected, to a
 * per-record signal carrying copies. A socket is created on first request for an adapter name, set
 * up with the ring geometry current at that moment, and opened with the shared mode and argument.
 * The sockets map owns them until the destructor closes them.
 */
#include "driver/KivdriverInterface.h"

#include <QMetaMethod>

#include <cstring>

namespace kiv {

nic_info_t::nic_info_t(KivdriverInterface& owner)
    : KivDriverSocket(readBufferSize)
    , _owner(owner)
{
}

void nic_info_t::recordReceived(const packet_t& header, const char* data, size_t length)
{
    // A single record is wrapped in a one-element view so that both receive paths reach deliver
    // alike. The view points at the caller's data and is valid only during the call.
    PacketRecordView view;
    std::memcpy(view.header, header.words, sizeof view.header);
    view.bytes = reinterpret_cast<const uint8_t*>(data);
    view.length = length;
    _owner.deliver(&view, 1);
}

void nic_info_t::recordsReceived(const PacketRecordView* records, size_t count)
{
    _owner.deliver(records, count);
}

void KivdriverInterface::deliver(const PacketRecordView* records, size_t count)
{
    if (_consumer)
        _consumer(records, count);
    // Looked up once. The connection check skips building a packet_t and a QByteArray copy per
    // record when nobody listens.
    static const QMetaMethod signal = QMetaMethod::fromSignal(&KivdriverInterface::newPacketReceived);
    if (!isSignalConnected(signal))
        return;
    for (size_t i = 0; i < count; ++i) {
        packet_t header;
        std::memcpy(header.words, records[i].header, sizeof header.words);
        Q_EMIT newPacketReceived(header, QByteArray(reinterpret_cast<const char*>(records[i].bytes),
                                                    static_cast<int>(records[i].length)));
    }
}

KivdriverInterface::KivdriverInterface(uint32_t openMode, uint16_t openArgument, QObject* parent)
    : QObject(parent)
    , _openMode(openMode)
    , _openArgument(openArgument)
{
}

KivdriverInterface::~KivdriverInterface()
{
    for (auto& entry : _sockets)
        entry.second->close();
}

KivDriverSocket* KivdriverInterface::getSocket(const QString& interfaceName) const
{
    auto it = _sockets.find(interfaceName);
    return it == _sockets.end() ? nullptr : it->second.get();
}

KivDriverSocket* KivdriverInterface::getOrOpenSocket(const QString& interfaceName)
{
    if (KivDriverSocket* existing = getSocket(interfaceName))
        return existing;
    // A socket that fails to open or to start reading is destroyed on return and never stored, so
    // a later call tries that adapter again.
    auto socket = std::make_unique<nic_info_t>(*this);
    socket->setRingGeometry(_ring);
    if (!socket->open(interfaceName, _openMode, _openArgument) || !socket->startReading())
        return nullptr;
    KivDriverSocket* result = socket.get();
    _sockets[interfaceName] = std::move(socket);
    return result;
}

} // namespace kiv
