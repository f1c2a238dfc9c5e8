/*
 * Runs ODP on one network interface, both sending this host's advertisement and keeping a table of
 * the neighbours heard. A single-shot timer drives sending through the states fast start, steady,
 * identity change, goodbye and stopped. start opens the socket and its SNAP filter, completes the
 * packet with local TLVs and schedules the first send; update rebuilds the packet from the
 * controller's template. Received frames pass header, address and length checks in packetReceived,
 * and processPacket then records arrivals, changes and departures by device id and port id, each
 * with a TTL deadline, emitting signals to the controller. stop either schedules a goodbye, after
 * which the object deletes itself, or closes the socket at once.
 */
#include "l2/odp/OdpIfController.h"

#include "l2/EthernetHeader.h"
#include "l2/EthernetSocket.h"
#include "l2/odp/OdpController.h"
#include "l2/odp/OdpSettings.h"
#include "l2/odp/OdpTlvs.h"

#include "config/DynConf.h"
#include "log/InputLog.h"
#include "platform/NetworkInterfaceSettings.h"
#include "platform/OsInfo.h"

#include <QThread>

namespace kiv {

namespace {

// Type of the trigger TLV: it is added to fast-start sends, stripped from steady sends, and
// stripped from received packets before they are stored.
constexpr uint16_t triggerType = 0x0f;
const QByteArray& triggerValue()
{
    static const QByteArray value = QByteArray::fromHex("20020001");
    return value;
}
const QByteArray& lldpHello()
{
    static const QByteArray value = QByteArray::fromHex("00000088cc");
    return value;
}

// Folds bytes big-endian, each byte shifting the earlier ones left by 8; for example the bytes 01
// 02 03 give 0x010203, and a six-byte MAC fills the low 48 bits.
uint64_t macToNumber(const QByteArray& mac)
{
    uint64_t n = 0;
    for (char c : mac)
        n = n << 8 | uint8_t(c);
    return n;
}

// QTextStream buffers its output, so it is flushed before the string is returned.
QString packetText(const OdpPacket& packet)
{
    QString text;
    QTextStream out(&text);
    out << packet;
    out.flush();
    return LogText::keepLines(text);
}

QString headerText(const EthernetHeader& header)
{
    QString text;
    QTextStream out(&text);
    out << header;
    out.flush();
    return LogText::keepLines(text);
}

// dynamic_cast turns both an absent TLV and one of another class into null, so callers test a
// single pointer.
template <class T>
T* tlvOf(const OdpPacket& packet, uint16_t type)
{
    return dynamic_cast<T*>(packet.findTlv(type));
}

} // namespace

OdpIfController::OdpIfController(OdpController* controller, const QNetworkInterface& interface,
                                 const OdpPacket& packetTemplate, bool listenOnly)
    : _controller(controller)
    , _netifName(interface.name())
    , _humanName(interface.humanReadableName())
    , _interface(interface)
    , _deadlines(
          this,
          [this](const PeerKey& key) {
              // The deadline set reaches a peer's expiry slot through this lookup; null means the
              // peer is already gone.
              const auto found = _peers.find(key);
              return found == _peers.end() ? nullptr : &found->second.expiry;
          },
          [this](const PeerKey& key) { return peerTimedOut(key); })
    , _currentPacket(std::make_shared<OdpPacket>(packetTemplate))
    , _logger(LoggerRepository::getLogger("server.protocols.odp"))
    , _listenOnly(listenOnly)
    , _groupAddress(odpGroupAddress())
    , _snapOui(odpSnapOui())
    , _groupNumber(macToNumber(_groupAddress))
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("Adding ODP to interface <") + _humanName + QLatin1Char('>'));
    _sendState = FastStartFirst;
    // A socket of any other class is deleted, which leaves _socket null so that start fails and
    // send does nothing.
    if (LowLevelSocket* created = SocketFactory::instance().create(odpSocketKind, this)) {
        _socket = qobject_cast<EthernetSocket*>(created);
        if (!_socket)
            delete created;
    }
    if (_socket) {
        connect(_socket, &LowLevelSocket::packetReceived, this, &OdpIfController::packetReceived);
        connect(_socket, &LowLevelSocket::error, this, &OdpIfController::error);
    }
    // Without a controller the signals stay unconnected and period falls back to its default.
    if (controller) {
        connect(this, &OdpIfController::peerArrived, controller, &Layer2ControllerBase::peerArrivedSlot);
        connect(this, &OdpIfController::peerModified, controller, &Layer2ControllerBase::peerModifiedSlot);
        connect(this, &OdpIfController::peerDeparted, controller, &Layer2ControllerBase::peerDepartedSlot);
        connect(this, &OdpIfController::odpHelloLldp, controller, &OdpController::odpHelloLldp);
    }
    connect(&_sendTimer, &QTimer::timeout, this, &OdpIfController::timerSlot);
    _sendTimer.setSingleShot(true);
    // A coarse timer may fire 5% late: 250 ms on a 5 s period.
    _sendTimer.setTimerType(Qt::PreciseTimer);
    // The spacing check in timerSlot measures from here until the first send, which it exempts
    // anyway.
    _lastSend.start();
}

OdpIfController::~OdpIfController()
{
    // Only a socket that still exists leads to the log and the notice; the goodbye path in
    // timerSlot deletes the socket and gives the notice itself, so it is not given twice.
    if (_socket) {
        KIV_LOG(_logger, Logger::info, QStringLiteral("Stopped the ODP interface <") + _humanName + QLatin1Char('>'));
        if (_controller)
            _controller->interfaceGone(_netifName);
    }
}

int OdpIfController::period() const
{
    auto* controller = qobject_cast<OdpController*>(_controller.data());
    // 60 seconds when there is no controller or it is not an OdpController.
    return controller ? controller->period() : 60;
}

bool OdpIfController::openSocket()
{
    // Shared by start and by the reopen in send.
    return _socket->open(_interface, _groupAddress.constData(), _groupAddress.size());
}

bool OdpIfController::start()
{
    if (!_interface.isValid() || !_socket)
        return false;
    if (!openSocket())
        return false;
    if (!_socket->addSnapFilter(odpSnapProtocolId, _snapOui)) {
        log_error(QStringLiteral("ODP Failed to add the snap filter to the protocol"));
        // A failed filter closes the socket again, so a failed start leaves nothing open.
        _socket->close();
        return false;
    }
    bool ok = false;
    // _mtu is passed to every encode and decode of a packet on this interface.
    _mtu = NetworkInterfaceSettings::getMTU(_interface, ok);
    addLocalTlvs(*_currentPacket);
    // The first send comes after a random 0 to 999 ms, in state FastStartFirst.
    _sendTimer.start(int(randomUInt32() % 1000));
    return true;
}

// The ODP option interface[<name>].realif is looked up under the system name first and then the
// human-readable name. Its value is matched against interface names and then human-readable names,
// and without a match the agent's own interface is used.
QNetworkInterface OdpIfController::duplexInterface() const
{
    if (DynConf::initialized()) {
        const DynConf& conf = DynConf::instance();
        for (const QString& x : {_interface.name(), _interface.humanReadableName()}) {
            const QString option = QStringLiteral("interface[") + x + QStringLiteral("].realif");
            if (!conf.hasOption(QStringLiteral("ODP"), option))
                continue;
            const QString real = conf.getString(QStringLiteral("ODP"), option);
            if (real.isEmpty())
                continue;
            QNetworkInterface found = QNetworkInterface::interfaceFromName(real);
            if (found.isValid())
                return found;
            for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
                if (i.humanReadableName() == real)
                    return i;
        }
    }
    return _interface;
}

void OdpIfController::addLocalTlvs(OdpPacket& packet)
{
    // Only TLVs the template lacks are added, so template values win; default-built TLVs serve
    // only to give the type number.
    if (!packet.findTlv(PortIdTlv().getType()))
        packet.addTlv(new PortIdTlv(_humanName));
    if (!packet.findTlv(AddressTlv().getType())) {
        auto* addresses = new AddressTlv;
        for (const QNetworkAddressEntry& entry : _interface.addressEntries()) {
            // Entries that are neither IPv4 nor IPv6 are deleted here; addAddress takes ownership
            // of the rest and drops duplicates.
            auto* address = new OdpAddressEntry(entry.ip());
            if (address->isValid())
                addresses->addAddress(address);
            else
                delete address;
        }
        // The list TLV is added even when the interface has no addresses.
        packet.addTlv(addresses);
    }
    if (_mtuTlvEnabled && !packet.findTlv(MtuTlv().getType())) {
        bool ok = false;
        const int mtu = NetworkInterfaceSettings::getMTU(_interface, ok);
        if (ok) {
            packet.addTlv(new MtuTlv(uint32_t(mtu)));
        } else {
            KIV_LOG(_logger, Logger::warn,
                    QStringLiteral("ODP cannot get the MTU on <") + _humanName + QStringLiteral(">. This TLV will be disabled."));
            // Once disabled, the MTU TLV is not tried again by this agent on any later update.
            _mtuTlvEnabled = false;
        }
    }
    if (_duplexTlvEnabled && !packet.findTlv(DuplexTlv().getType())) {
        bool ok = false;
        // The duplex is read from the interface chosen by duplexInterface, which may differ from
        // the one ODP runs on.
        const bool full = NetworkInterfaceSettings::getDuplex(duplexInterface(), ok);
        if (ok) {
            KIV_LOG(_logger, Logger::info,
                    QStringLiteral("Interface ") + _humanName + QStringLiteral(" duplex ")
                        + (full ? QStringLiteral("full") : QStringLiteral("half")));
            packet.addTlv(new DuplexTlv(full ? 1 : 0));
        } else {
            KIV_LOG(_logger, Logger::warn,
                    QStringLiteral("ODP cannot get the duplex information on <") + _humanName
                        + QStringLiteral(">. This TLV will be disabled."));
            _duplexTlvEnabled = false;
        }
    }
}

void OdpIfController::update(const OdpPacket& packetTemplate)
{
    // Stopping (a goodbye pending) or stopped: the stop completes as it was started.
    if (_sendState == Stopped || _sendState == Goodbye)
        return;
    // The interface is looked up again so that current addresses go into the packet; if it no
    // longer exists, nothing changes.
    _interface = QNetworkInterface::interfaceFromName(_netifName);
    if (!_interface.isValid())
        return;
    auto next = std::make_shared<OdpPacket>(packetTemplate);
    addLocalTlvs(*next);
    // The rebuilt packet is sorted before it is compared with the one being sent.
    next->sortTlvs();
    if (next->compare(*_currentPacket) == 0)
        return;
    // A DeviceId missing from either packet counts as no change; only two present and different
    // values do.
    auto differs = [&](uint16_t type) {
        auto* a = dynamic_cast<const DeviceIdTlv*>(_currentPacket->findTlv(type));
        auto* b = dynamic_cast<const DeviceIdTlv*>(next->findTlv(type));
        return a && b && a->val != b->val;
    };
    auto portDiffers = [&] {
        auto* a = tlvOf<PortIdTlv>(*_currentPacket, 0x03);
        auto* b = tlvOf<PortIdTlv>(*next, 0x03);
        return a && b && a->val != b->val;
    };
    // When the identity changes, the current packet is sent once more with TTL 0 so neighbours
    // drop the old identity, and the new packet takes over afterwards in timerSlot. Any other
    // change replaces the packet at once and goes out with the next send.
    if (differs(DeviceIdTlv().getType()) || portDiffers()) {
        KIV_LOG(_logger, Logger::info, QStringLiteral("Outgoing packet on <") + _humanName + QStringLiteral("> changed (including ID)"));
        _currentPacket->timeToLive = 0;
        _pendingPacket = next;
        _sendState = IdentityChange;
    } else {
        KIV_LOG(_logger, Logger::info, QStringLiteral("Outgoing packet on <") + _humanName + QStringLiteral("> changed"));
        _currentPacket = next;
    }
    // The reset goes through MainEventLoop, so the QTimer is handled in the event-loop thread, as
    // Qt requires of timers.
    TimerResetter resetter(_sendTimer);
    MainEventLoop::runInEventLoopThread(resetter);
}

void OdpIfController::timerSlot()
{
    const qint64 elapsed = _lastSend.elapsed();
    // Sends are kept at least spacingMs apart, except the first one. For example, with spacingMs
    // at 1000 and 300 ms elapsed, the send is moved 700 ms later.
    if (elapsed < spacingMs && _sendState != FastStartFirst) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Need to re-schedule in ") + QString::number(spacingMs - elapsed)
                    + QStringLiteral("ms the packet sending on interface <") + _humanName
                    + QStringLiteral("> (need 1s between packets)"));
        _sendTimer.start(int(spacingMs - elapsed));
        return;
    }
    const int periodMs = period() * 1000;
    // The fast-start states form a range that ends at Steady. Each send there carries the trigger
    // TLV, to which processPacket on a neighbour answers with an immediate send, and moves one
    // state on. The send that reaches Steady schedules a full period; the others schedule
    // spacingMs.
    if (_sendState >= FastStartFirst && _sendState < Steady) {
        if (!_currentPacket->findTlv(triggerType)) {
            auto* trigger = new TriggerTlv(triggerValue());
            _currentPacket->addTlv(trigger);
        }
        sendAdvertised();
        ++_sendState;
        _sendTimer.start(_sendState == Steady ? periodMs : spacingMs);
        return;
    }
    switch (_sendState) {
    case Steady:
        // Steady packets go out without the trigger TLV.
        _currentPacket->removeTlvs(triggerType);
        sendAdvertised();
        _sendTimer.start(periodMs);
        return;
    case IdentityChange:
        _currentPacket->removeTlvs(triggerType);
        sendAdvertised();
        // After the TTL-0 send, the pending packet becomes current and goes out after spacingMs
        // under the new identity.
        _currentPacket = std::move(_pendingPacket);
        _pendingPacket.reset();
        _sendState = Steady;
        _sendTimer.start(spacingMs);
        return;
    case Goodbye:
        _currentPacket->removeTlvs(triggerType);
        // TTL 0 makes neighbours drop this host at once.
        _currentPacket->timeToLive = 0;
        sendAdvertised();
        _sendState = Stopped;
        // deleteLater defers deletion to the event loop, so the rest of this branch still runs.
        // The socket is deleted and nulled here, so the destructor does not log or notify a second
        // time.
        deleteLater();
        delete _socket;
        _socket = nullptr;
        KIV_LOG(_logger, Logger::info, QStringLiteral("Stopped the ODP interface <") + _humanName + QLatin1Char('>'));
        if (_controller)
            _controller->interfaceGone(_netifName);
        return;
    default:
        log_error(QStringLiteral("Invalid state when the ODP controller received a timer event: %1").arg(_sendState));
    }
}

void OdpIfController::sendAdvertised()
{
    if (!_interface.isValid())
        return;
    if (_listenOnly) {
        KIV_LOG(_logger, Logger::debug,
                _interface.humanReadableName() + QStringLiteral(" set to listen only: NOT sending ") + QStringLiteral(" packet to <")
                    + _humanName + QLatin1Char('>'));
        return;
    }
    // The start value 2 is lowered to the lowest version any neighbour has sent; below the
    // packet's own version, a downgraded copy goes first and the current packet follows anyway.
    // For example, neighbours at v1 and v2 get a v1 copy and then the v2 packet.
    uint8_t lowest = 2;
    for (const auto& peer : _peers)
        lowest = std::min(lowest, peer.second.packet->version);
    if (lowest < _currentPacket->version) {
        // The downgrade works on a copy, so the current packet keeps its version.
        OdpPacket older(*_currentPacket);
        if (older.downgrade(lowest))
            send(older);
        else
            log_error(QStringLiteral("Invalid ODP packet content while trying to downgrade it: ") + packetText(*_currentPacket));
    }
    send(*_currentPacket);
}

// The frame is sized with a PacketSizer first, to fill in the length field that comes before the
// payload, and only then encoded.
void OdpIfController::send(OdpPacket& packet)
{
    if (!_socket)
        return;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("Sending a ODP packet v") + QString::number(packet.version) + QStringLiteral(" from <") + _humanName
                + QLatin1Char('>'));
    EthernetHeader header;
    header.destination = macToNumber(_groupAddress);
    // The source MAC is parsed from the interface's hardware address in hex text.
    header.source = macToNumber(QByteArray::fromHex(NetworkInterfaceSettings::rawHardwareAddress(_interface).toLatin1()));
    header.llcSaps = 0xAAAA;
    header.llcControl = 3;
    header.snapOui = _snapOui;
    header.snapProtocolId = odpSnapProtocolId;
    PacketSizer sizer;
    try {
        header.handle(sizer);
    } catch (const PacketError& e) {
        log_error(QStringLiteral("Invalid Ethernet header (") + QString::fromUtf8(e.what())
                  + QStringLiteral(") while trying to size it: ") + headerText(header));
        return;
    }
    try {
        packet.handle(sizer, _mtu);
    } catch (const PacketError& e) {
        log_error(QStringLiteral("Invalid ODP packet content (") + QString::fromUtf8(e.what())
                  + QStringLiteral(") while trying to size it: ") + packetText(packet));
        return;
    }
    // The length field counts everything after the fixed Ethernet header: a sizer total of 100
    // bytes gives 100 minus EthernetHeader::size.
    header.lengthOrType = uint16_t(sizer.getSize() - EthernetHeader::size);
    PacketEncoder encoder;
    try {
        header.handle(encoder);
    } catch (const PacketError& e) {
        log_error(QStringLiteral("Invalid Ethernet header (") + QString::fromUtf8(e.what())
                  + QStringLiteral(") while trying to encode it: ") + headerText(header));
        return;
    }
    try {
        packet.handle(encoder, _mtu);
    } catch (const PacketError& e) {
        log_error(QStringLiteral("Invalid ODP packet content (") + QString::fromUtf8(e.what())
                  + QStringLiteral(") while trying to encode its content: ") + packetText(packet));
        return;
    }
    // Per-send traces: on the error logger, only when debug is asked for.
    Logger& errorLogger = LoggerRepository::getLogger("error");
    KIV_LOG(errorLogger, Logger::debug,
            QStringLiteral("OdpIfController Send is called from Main Event Loop: ")
                + (thread() == MainEventLoop::getThread() ? QStringLiteral("true") : QStringLiteral("false")));
    // Only a successful send restarts the spacing clock. After a failure the packet is not resent;
    // the socket is reopened only once error has flagged UnknownSocketError.
    if (_socket->SendPacket(encoder.getBuffer())) {
        _lastSend.restart();
    } else if (_reopenSocket) {
        log_error(QStringLiteral("ODP reopening socket "));
        _socket->close();
        if (openSocket()) {
            if (_socket->addSnapFilter(odpSnapProtocolId, _snapOui)) {
                // The flag is cleared only when both the open and the filter succeed, so a later
                // failed send tries again.
                _reopenSocket = false;
            } else {
                log_error(QStringLiteral("ODP Failed to add the snap filter to the protocol"));
                _socket->close();
            }
        } else {
            log_error(QStringLiteral("ODP Failed to open socket"));
        }
    }
    KIV_LOG(errorLogger, Logger::debug, QStringLiteral("OdpIfController send(kiv::OdpPacket & odp)"));
}

bool OdpIfController::peerKeyOf(const OdpPacket& packet, PeerKey& key, bool logMissing)
{
    // The peer key is the DeviceId value (type 0x01) paired with the PortId value (type 0x03); a
    // packet lacking either one is not tracked.
    auto* device = tlvOf<DeviceIdTlv>(packet, 0x01);
    auto* port = tlvOf<PortIdTlv>(packet, 0x03);
    if (!device || !port) {
        if (logMissing) {
            const QString text = device ? QStringLiteral("The received ODP packet is missing the PortId TLV: ")
                                        : QStringLiteral("The received ODP packet is missing the DeviceId TLV: ");
            // The packet's text form spans many lines: only at debug, where one asks for it.
            KIV_LOG_INPUT_ERROR(text + QStringLiteral("sent by ") + QString::fromLatin1(packet.senderAddress.toHex(':'))
                                + QStringLiteral(" (its text form at debug level)"));
            KIV_LOG(LoggerRepository::getLogger("server.protocols.odp"), Logger::debug, text + packetText(packet));
        }
        return false;
    }
    key = PeerKey(device->val, port->val);
    return true;
}

void OdpIfController::packetReceived(const QByteArray& msg, const QByteArray& fromAddr)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("ODP received packet from addr ") + QString::fromLatin1(fromAddr.toHex()));
    EthernetHeader header;
    PacketDecoder decoderAtStart(msg, 0);
    PacketDecoder* decoder = &decoderAtStart;
    try {
        header.handle(*decoder);
    } catch (const PacketError& e) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Invalid ODP packet header while trying to decode it: ") + QString::fromUtf8(e.what()));
        return;
    }
    // Frames sent to another address or not in SNAP form are dropped at debug level.
    if (header.destination != _groupNumber || !header.isSnap()) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Non-ODP packet received (2): if=<") + _humanName + QStringLiteral("> dest=0x")
                    + QString::number(header.destination, 16));
        return;
    }
    if (header.snapOui != _snapOui || header.snapProtocolId != odpSnapProtocolId) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Non-ODP packet received: if=<") + _humanName + QStringLiteral("> LLC=0x")
                    + QString::number(header.llcSaps, 16) + QLatin1Char('/') + QString::number(header.llcControl, 16)
                    + QStringLiteral(" SNAP=0x") + QString::number(header.snapOui, 16) + QLatin1Char('/')
                    + QString::number(header.snapProtocolId, 16));
        return;
    }
    // headerSize is the number of bytes the header decode used. For example, 22 header bytes with
    // a payload length of 70 declare 92, which a 100-byte frame satisfies, while a payload length
    // of 90 declares 112 and is rejected.
    const int headerSize = msg.size() - decoder->getRemainingBytes();
    const int declared = headerSize + header.payloadLength();
    if (msg.size() < declared) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("The ethernet packet we received has a size smaller that the size declared in the packet: %1<%2")
                                .arg(msg.size())
                                .arg(declared));
        return;
    }
    // The limit stops the decode at the declared size, so trailing padding is not read as TLVs.
    decoder->setMaxSize(declared);
    auto packet = std::make_shared<OdpPacket>();
    try {
        packet->handle(*decoder, _mtu);
    } catch (const PacketError& e) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Invalid ODP packet content while trying to decode it: ") + QString::fromUtf8(e.what()));
        return;
    }
    // A TLV cut short ends the decode early: such a frame never reaches the table.
    if (decoder->getRemainingBytes() >= 2) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Invalid ODP packet content while trying to decode it: %1 bytes not decoded")
                                .arg(decoder->getRemainingBytes()));
        return;
    }
    // A view of the socket's capture: what is kept is copied.
    packet->senderAddress = keptBytes(fromAddr);
    processPacket(std::move(packet));
}

void OdpIfController::processPacket(std::shared_ptr<OdpPacket> packet)
{
    PeerKey key;
    if (!peerKeyOf(*packet, key, true))
        return;
    // A signal goes out for every keyed packet, true only when a ProtocolHello TLV holds exactly
    // the lldpHello bytes.
    auto* hello = tlvOf<ProtocolHelloTlv>(*packet, 0x08);
    Q_EMIT odpHelloLldp(_netifName, hello && hello->val == lldpHello());
    // The trigger is removed before storing and comparing, so a trigger alone never counts as a
    // change.
    const bool triggered = packet->removeTlvs(triggerType) > 0;
    auto it = _peers.find(key);
    if (it == _peers.end()) {
        // A TTL-0 packet from an unknown neighbour has nothing to remove.
        if (packet->timeToLive == 0) {
            KIV_LOG(_logger, Logger::debug,
                    QStringLiteral("Received a neighbor departed as the fist packet on <") + keyText(key) + QStringLiteral(". Ignoring it."));
            return;
        }
        // At maxPeers new neighbours are refused, while those already in the table are still
        // updated.
        if (_peers.size() >= size_t(maxPeers)) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("ODP: too many neighbors (>%1) on a single interface, neighbor <").arg(maxPeers) + keyText(key)
                                + QStringLiteral(" ignored. Suspecting DOS attack."));
            return;
        }
        KIV_LOG_INPUT(_logger, Logger::info, QStringLiteral("Arrival detected in <") + keyText(key));
        // The fast start ends with the first neighbour; a send already scheduled (a changed
        // packet, say) keeps its time.
        if (_sendState >= FastStartFirst && _sendState < Steady)
            _sendState = Steady;
        // operator[] creates the entry, and the deadline is set right after.
        OdpPeer& peer = _peers[key];
        peer.packet = std::move(packet);
        refresh(key, peer);
        if (triggered) {
            KIV_LOG(_logger, Logger::debug, QStringLiteral("Answering to a trigger TLV in <") + keyText(key));
            // A trigger from a new neighbour is answered at once.
            _sendTimer.start(0);
        }
        Q_EMIT peerArrived(_netifName, key.first, key.second);
        return;
    }
    OdpPeer& peer = it->second;
    // A packet with a lower version than the stored one is ignored, a departure included.
    if (packet->version < peer.packet->version) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Older version ODP packet ignored in <") + keyText(key) + QStringLiteral(": ")
                    + QString::number(packet->version));
        return;
    }
    // An identical packet only pushes the deadline back.
    if (packet->compare(*peer.packet) == 0) {
        refresh(it->first, peer);
        KIV_LOG(_logger, Logger::debug, QStringLiteral("No change detected in <") + keyText(key));
        return;
    }
    // A changed packet with a nonzero TTL replaces the stored one; a changed packet with TTL 0 is
    // taken as the neighbour leaving.
    if (packet->timeToLive != 0) {
        KIV_LOG_INPUT(_logger, Logger::info, QStringLiteral("Change detected in <") + keyText(key));
        peer.packet = std::move(packet);
        refresh(it->first, peer);
        Q_EMIT peerModified(_netifName, key.first, key.second);
        return;
    }
    KIV_LOG_INPUT(_logger, Logger::info, QStringLiteral("Departure detected in <") + keyText(key));
    _peers.erase(it);
    Q_EMIT peerDeparted(_netifName, key.first, key.second);
}

void OdpIfController::refresh(const PeerKey& key, OdpPeer& peer)
{
    // The deadline falls TTL seconds from now.
    _deadlines.set(key, peer.expiry, std::chrono::seconds(peer.packet->timeToLive));
}

bool OdpIfController::peerTimedOut(const PeerKey& timedOut)
{
    auto it = _peers.find(timedOut);
    // A peer already gone is no departure; true because this object still exists.
    if (it == _peers.end())
        return true;
    // A slot connected to peerDeparted may delete this agent; the guard then makes the method
    // return false.
    const QPointer<OdpIfController> alive(this);
    // The departure and what it makes others log are charged to the neighbour's sender.
    InputPeerScope peer(it->second.packet->senderAddress.constData(), it->second.packet->senderAddress.size());
    // Copied before the entry goes: the key may be the one in the table.
    const PeerKey key = timedOut;
    _peers.erase(it);
    KIV_LOG_INPUT(_logger, Logger::info, QStringLiteral("Timeout on ODP packets from <") + keyText(key));
    Q_EMIT peerDeparted(_netifName, key.first, key.second);
    return !alive.isNull();
}

std::shared_ptr<OdpPacket> OdpIfController::peerPacket(const QString& deviceId, const QString& portId) const
{
    auto it = _peers.find(PeerKey(deviceId, portId));
    return it == _peers.end() ? nullptr : it->second.packet;
}

void OdpIfController::clearPeers()
{
    // The table is moved out first, so slots reacting to peerDeparted see it already empty; clear
    // puts the moved-from map into a known empty state, and clearing the deadlines keeps any
    // timeout from firing for removed peers.
    const auto peers = std::move(_peers);
    _peers.clear();
    _deadlines.clear();
    for (const auto& entry : peers)
        Q_EMIT peerDeparted(_netifName, entry.first.first, entry.first.second);
}

// Returns true when the agent is fully stopped on return, and false while a goodbye is pending,
// after which the object deletes itself.
bool OdpIfController::stop(bool sendGoodbye)
{
    if (_sendState == Stopped || _sendState == Goodbye) {
        log_error(QStringLiteral("ODP is already shutting down on interface <") + _humanName + QLatin1Char('>'));
        // A repeated call returns true if the earlier stop already completed, and false if it is
        // still waiting on its goodbye.
        return _sendState == Stopped;
    }
    // Reception is cut first, so no neighbour can arrive while the agent stops.
    if (_socket)
        disconnect(_socket, &LowLevelSocket::packetReceived, this, &OdpIfController::packetReceived);
    clearPeers();
    _interface = QNetworkInterface::interfaceFromName(_netifName);
    const auto flags = _interface.flags();
    // A goodbye is sent only on an interface that is up and running, and only after the first send
    // has happened, since nothing has been advertised while still in FastStartFirst.
    if (sendGoodbye && _interface.isValid() && (flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning)
        && _sendState != FastStartFirst) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Stopping the ODP interface <") + _humanName + QStringLiteral("> with goodbye packet"));
        _sendState = Goodbye;
        _sendTimer.start(0);
        return false;
    }
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Stopping the ODP interface <") + _humanName + QLatin1Char('>'));
    // An immediate stop stops the timer and closes the socket, but deletes neither the socket nor
    // this object.
    _sendState = Stopped;
    _sendTimer.stop();
    if (_socket)
        _socket->close();
    return true;
}

void OdpIfController::error(QAbstractSocket::SocketError err)
{
    // Only UnknownSocketError marks the socket for reopening; the reopen waits for the next failed
    // send.
    if (err != QAbstractSocket::UnknownSocketError)
        return;
    _reopenSocket = true;
    log_error(QStringLiteral("OdpIfController::error UnknownSocketError"));
}

} // namespace kiv
