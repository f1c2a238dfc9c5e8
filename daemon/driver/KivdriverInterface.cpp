#include "driver/KivdriverInterface.h"

namespace kiv {

nic_info_t::nic_info_t(KivdriverInterface& owner)
    : KivDriverSocket(readBufferSize)
    , _owner(owner)
{
}

void nic_info_t::recordReceived(const packet_t& header, const char* data, size_t length)
{
    Q_EMIT _owner.newPacketReceived(header, QByteArray(data, static_cast<int>(length)));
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
    auto socket = std::make_unique<nic_info_t>(*this);
    if (!socket->open(interfaceName, _openMode, _openArgument) || !socket->startReading())
        return nullptr;
    KivDriverSocket* result = socket.get();
    _sockets[interfaceName] = std::move(socket);
    return result;
}

} // namespace kiv
