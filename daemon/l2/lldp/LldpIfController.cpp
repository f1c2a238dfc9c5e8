/*
 * Runs LLDP on one interface and decides when it may start. The constructor creates the frame
 * socket, gives it to the transmitter and the receiver, and forwards the receiver's peer signals
 * to the central LldpController. start() either opens the socket at once or, when suppression is
 * configured and ODP runs on the interface, defers the opening with a single-shot timer. While the
 * start is deferred, setOdpHello() records what the ODP neighbour said, and doStart() acts on that
 * record when the timer fires. stop() halts any pending or running work, and the destructor tells
 * the controller that the interface is gone.
 */
#include "l2/lldp/LldpIfController.h"

#include "l2/EthernetSocket.h"
#include "l2/Layer2Adapter.h"
#include "l2/lldp/LldpController.h"

#include "config/DynConf.h"
#include "log/Logger.h"

#include <cstdio>

namespace kiv {

namespace {

// ODP runs on the interface: the protocol is enabled and the interface is enabled for it.
bool odpRunsOn(const QNetworkInterface& interface, Logger& logger)
{
    // Without a loaded configuration ODP counts as off, so no deferral happens.
    if (!DynConf::initialized() || !DynConf::instance().getBool(QStringLiteral("ODP"), QStringLiteral("enabled"), false))
        return false;
    return Layer2Adapter::isInterfaceEnabled(interface, QStringLiteral("ODP"), logger);
}

} // namespace

// _socket is declared before _transmitter and _receiver, so it is already created when it is
// passed to them. The factory may return null, which doStart() later catches.
LldpIfController::LldpIfController(LldpController& controller, const QNetworkInterface& interface)
    : QObject(nullptr), _controller(controller), _interface(interface),
      _socket(SocketFactory::instance().create(lldpSocketKind, this)),
      _transmitter(interface, _socket, controller.appInfo()), _receiver(interface.name(), _socket),
      _suppressTimer(this), _logger(LoggerRepository::getLogger("server.protocols.lldp"))
{
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Adding LLDP to interface <") + _interface.humanReadableName() + QStringLiteral(">"));
    // With no socket there is no error signal to connect.
    if (_socket)
        connect(_socket, &LowLevelSocket::error, this, &LldpIfController::error);
    connect(&_receiver, &LldpReceiver::peerArrived, &controller, &LldpController::peerArrivedSlot);
    connect(&_receiver, &LldpReceiver::peerModified, &controller, &LldpController::peerModifiedSlot);
    connect(&_receiver, &LldpReceiver::peerDeparted, &controller,
            qOverload<const QString&, const QString&, const QString&, bool>(&LldpController::peerDepartedSlot));
    connect(&_receiver, &LldpReceiver::peerDropped, &controller, &LldpController::peerDroppedSlot);
    _suppressTimer.setSingleShot(true);
    // A deferred start ends in doStart(); the slot's result is dropped here, and its log lines are
    // the only trace of a refusal.
    connect(&_suppressTimer, &QTimer::timeout, this, &LldpIfController::doStart);
}

LldpIfController::~LldpIfController()
{
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Deleted the LLDP interface <") + _interface.humanReadableName() + QStringLiteral(">"));
    // Tells the controller that this interface is gone.
    _controller.interfaceGone(_interface.name());
}

bool LldpIfController::start()
{
    // Suppression defaults to on and suppress_time to 8 seconds. With no configuration, suppress
    // is true but odpRunsOn() is false, so the start happens at once.
    const bool suppress = !DynConf::initialized()
                          || DynConf::instance().getBool(QStringLiteral("LLDP"), QStringLiteral("suppress_if_odp"), true);
    // Only where ODP really runs is there an ODP neighbour to wait for.
    if (!suppress || !odpRunsOn(_interface, _logger))
        return doStart();
    // Marks this as a deferred start, so that doStart() checks the ODP answers only in this case.
    _suppressActive = true;
    const uint32_t seconds = DynConf::instance().getUInt32(QStringLiteral("LLDP"), QStringLiteral("suppress_time"), 8);
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Suppressing LLDP protocol for %1 seconds.").arg(seconds));
    // QTimer takes an int of milliseconds, so the value is clamped. For example, 3,000,000 seconds
    // gives 3e9 ms, which is clamped to 2147483647.
    _suppressTimer.start(int(std::min<uint64_t>(uint64_t(seconds) * 1000, INT32_MAX)));
    return true;
}

bool LldpIfController::doStart()
{
    // A direct start skips these checks.
    if (_suppressActive) {
        _suppressActive = false;
        // _lldpSupported starts true, so only a hello that says no stops the start.
        if (!_lldpSupported) {
            KIV_LOG(_logger, LoggerBase::info,
                    QStringLiteral("Will not start LLDP on interface <") + _interface.humanReadableName()
                        + QStringLiteral(">: No ODP Protocol Hello TLV received"));
            return false;
        }
        // When no hello arrived in time, LLDP still starts, and ODP is switched off for this
        // interface in the configuration.
        if (!_odpSeen) {
            KIV_LOG(_logger, LoggerBase::info,
                    QStringLiteral("Did not receive any ODP packets on interface <") + _interface.humanReadableName()
                        + QStringLiteral(">: Disabling ODP"));
            DynConf::instance().setValue(QStringLiteral("ODP"),
                                         QStringLiteral("interface[") + _interface.name() + QStringLiteral("].enabled"),
                                         false, false);
        }
    }
    if (!_interface.isValid())
        return false;
    // The socket must be an EthernetSocket; any other kind, or a failed open, means no start.
    auto* socket = qobject_cast<EthernetSocket*>(_socket);
    if (!socket || !socket->open(_interface, LldpTransmitter::groupAddress, 6))
        return false;
    // A failed filter closes the socket again, so that no half-set-up socket is left open.
    if (!socket->addEthertypeFilter(LldpTransmitter::etherType)) {
        socket->close();
        return false;
    }
    _transmitter.start();
    _receiver.attach();
    // Set only after full success; stop() tears down the transmitter and receiver only when this
    // is set.
    _started = true;
    return true;
}

bool LldpIfController::stop(bool sendShutdown)
{
    // Cancels a pending deferred start, so doStart() cannot fire after a stop.
    _suppressTimer.stop();
    if (_started) {
        _receiver.stop();
        _transmitter.stop(sendShutdown);
        _started = false;
    }
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Stopped the LLDP interface <") + _interface.humanReadableName() + QStringLiteral(">"));
    return true;
}

void LldpIfController::setOdpHello(bool lldpSupported)
{
    // Any hello, whether or not it supports LLDP, counts as ODP seen.
    _odpSeen = true;
    _lldpSupported = lldpSupported;
}

void LldpIfController::reload() { _transmitter.reload(); }

void LldpIfController::error(QAbstractSocket::SocketError err)
{
    // Socket errors go to stdout, not to the logger.
    std::printf("Received an error: %d\n", int(err));
    std::fflush(stdout);
}

} // namespace kiv
