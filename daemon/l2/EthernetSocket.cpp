#include "l2/EthernetSocket.h"

#include "log/InputLog.h"
#include "log/Logger.h"
#include "platform/NetworkInterfaceSettings.h"

#include <cstring>
#include <new>

namespace kiv {

namespace {
// Traces of every open and send: debug only, they come with every frame sent.
Logger& traceLog() { return LoggerRepository::getLogger("server.l2"); }
} // namespace

LowLevelSocket::~LowLevelSocket() = default;

EthernetSocketGuts::EthernetSocketGuts(EthernetSocket& owner, const QByteArray& ownAddress)
    : KivDriverSocket(readSize), _owner(owner), _ownAddress(ownAddress)
{
}

void EthernetSocketGuts::recordReceived(const packet_t&, const char* data, size_t length)
{
    if (length < 14)
        return;
    // Our own frames come back from the driver: dropped.
    if (_ownAddress.size() == 6 && std::memcmp(data + 6, _ownAddress.constData(), 6) == 0)
        return;
    // What the frame makes the protocols log is charged to its sender.
    InputPeerScope peer(data + 6, 6);
    // Handed on in place: only what a protocol keeps of a frame is copied, by the protocol. The
    // two views are pointed at each frame in turn, so that a frame costs no allocation of its own
    // (a view still held elsewhere gets a new one instead).
    _frameView.setRawData(data, uint(length));
    _senderView.setRawData(data + 6, 6);
    Q_EMIT _owner.packetReceived(_frameView, _senderView);
}

EthernetSocket::~EthernetSocket() { close(); }

namespace {

// The capture ring of each protocol's sockets: room for a burst of a thousand neighbours' frames.
RingGeometry ringOf(int kind)
{
    using namespace packet_ring;
    if (kind == lldpSocketKind)
        return readRingGeometry(QStringLiteral("LLDP"), QStringLiteral("ring_size_kb"), QStringLiteral("block_size_kb"),
                                frameBlockSize, frameBlockCount);
    return readRingGeometry(QStringLiteral("ODP"), QStringLiteral("ring_size_kb"), QStringLiteral("block_size_kb"),
                            frameBlockSize, frameBlockCount);
}

} // namespace

bool EthernetSocket::open(const QNetworkInterface& interface, const char* multicastAddress, int addressLength)
{
    KIV_LOG(traceLog(), Logger::debug, QStringLiteral("EthernetSocket::open called"));
    if (_guts) {
        log_error(QStringLiteral("Cannot open an EthernetSocket twice"));
        return false;
    }
    const QByteArray mac = QByteArray::fromHex(NetworkInterfaceSettings::rawHardwareAddress(interface).toUtf8());
    _guts = std::make_unique<EthernetSocketGuts>(*this, mac);
    _guts->setRingGeometry(ringOf(kind));
    if (!_guts->open(interface.name(), 2, 0)) {
        _guts.reset();
        return false;
    }
    if (multicastAddress
        && !_guts->addMulticastAddress(reinterpret_cast<const uint8_t*>(multicastAddress), uint8_t(addressLength))) {
        close();
        return false;
    }
    if (!_guts->startReading()) {
        close();
        return false;
    }
    return true;
}

bool EthernetSocket::addSnapFilter(unsigned short protocolId, unsigned int oui)
{
    KIV_LOG(traceLog(), Logger::debug, QStringLiteral("EthernetSocket::addSnapFilter called"));
    return _guts && _guts->addSnapFilter(protocolId, oui);
}

bool EthernetSocket::addEthertypeFilter(unsigned short ethertype)
{
    return _guts && _guts->addEthertypeFilter(ethertype);
}

bool EthernetSocket::SendPacket(const QByteArray& frame)
{
    bool sent = false;
    if (_guts) {
        const int result = _guts->sendPacket(frame);
        sent = result == 1;
        if (result == 2)
            Q_EMIT error(QAbstractSocket::UnknownSocketError);
    }
    KIV_LOG(traceLog(), Logger::debug,
            QStringLiteral("EthernetSocket::SendPacket return ") + (sent ? QStringLiteral("true") : QStringLiteral("false")));
    return sent;
}

void EthernetSocket::close()
{
    if (!_guts)
        return;
    _guts->close();
    _guts.reset();
}

SocketFactory& SocketFactory::instance()
{
    static SocketFactory factory;
    return factory;
}

SocketFactory::~SocketFactory() = default;

LowLevelSocket* SocketFactory::create(int kind, QObject* parent)
{
    return new (std::nothrow) EthernetSocket(kind, parent);
}

} // namespace kiv
