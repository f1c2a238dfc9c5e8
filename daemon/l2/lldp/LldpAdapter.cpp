/*
 * Runs LLDP on the host's interfaces through one LldpController and turns the controller's peer
 * signals into neighbour and location reports. Interface events and configuration changes create,
 * remove or reload interface controllers. When the controller signals that a peer arrived or
 * changed, reportPeer asks it for that peer's latest packet, fills XDR records from the packet's
 * TLVs and reports them. It picks the arrived, changed or departed function ids from the peer's
 * PeerState flags. Stopping can finish later: the state stays Stopping until stopAll reports that
 * nothing is left or lastInterfaceDown arrives.
 */
#include "l2/lldp/LldpAdapter.h"

#include "l2/RecordFilling.h"
#include "l2/lldp/LldpNeighborRecord.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"
#include "log/InputLog.h"
#include "xdr/XdrRecord.h"

namespace kiv {

LldpAdapter::LldpAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
    : Layer2Adapter(QStringLiteral("LLDP"), serviceDispatcher, protocolDispatcher),
      _controller(new LldpController(this)), _logger(LoggerRepository::getLogger("server.protocols.lldp"))
{
    // The functions registered here are the first thing the destructor unregisters.
    contract::registerLldpAdapterProtocolFunctions(_functions, this);
    connect(_controller, &LldpController::peerArrived, this, &LldpAdapter::peerArrived);
    connect(_controller, &LldpController::peerModified, this, &LldpAdapter::peerModified);
    // Departures go straight to the base class slot, which needs no LLDP packet.
    connect(_controller, &LldpController::peerDeparted, this, &Layer2Adapter::peerDepartedSlot);
    connect(_controller, &LldpController::lastInterfaceDown, this, &LldpAdapter::lastInterfaceDown);
}

LldpAdapter::~LldpAdapter()
{
    _functions.unregisterAll();
    disconnectNetworkInterfaceChanged(this);
    // The configuration is touched only while it is initialized, so the adapter can be destroyed
    // whether or not it was ever started.
    if (DynConf::initialized()) {
        DynConf::instance().unsubscribe(QStringLiteral("LLDP"), this, SLOT(lldpConfigChanged()));
        DynConf::instance().unsubscribe(QStringLiteral("Neighbor"), this, SLOT(nghbrConfigChanged()));
    }
    // The interface controllers report their peers' departure to this adapter while they go.
    delete _controller;
    _controller = nullptr;
}

bool LldpAdapter::wanted(const QNetworkInterface& interface)
{
    return isInterfaceEnabled(interface, QStringLiteral("LLDP"), _logger)
           && !isInterfaceListenOnly(interface, QStringLiteral("LLDP"));
}

int LldpAdapter::start()
{
    // Every wanted IP-enabled interface gets a controller. A later interface event for one of them
    // finds it through hasIfController and does not build a second one.
    DynConf::instance().subscribe(QStringLiteral("LLDP"), this, SLOT(lldpConfigChanged()));
    DynConf::instance().subscribe(QStringLiteral("Neighbor"), this, SLOT(nghbrConfigChanged()));
    connectNetworkInterfaceChanged(this, SLOT(networkInterfaceChanged(NetworkInterfaceNotifier::EventType, QString)));
    for (const QNetworkInterface& interface : ipEnabledInterfaces(_logger))
        if (wanted(interface))
            _controller->createIfController(interface);
    _state = Running;
    return 0;
}

int LldpAdapter::stop()
{
    disconnectNetworkInterfaceChanged(this);
    DynConf::instance().unsubscribe(QStringLiteral("LLDP"), this, SLOT(lldpConfigChanged()));
    DynConf::instance().unsubscribe(QStringLiteral("Neighbor"), this, SLOT(nghbrConfigChanged()));
    // isRunning stays true while Stopping. If stopAll returns false, the state becomes Stopped
    // later, in lastInterfaceDown.
    _state = Stopping;
    if (_controller->stopAll())
        _state = Stopped;
    return 0;
}

void LldpAdapter::lastInterfaceDown()
{
    // Only a stop in progress finishes here. If the last interface goes down while Running, the
    // state stays Running.
    if (_state == Stopping)
        _state = Stopped;
}

int LldpAdapter::odpHelloLldp(ClientSessionInfo&, const kiv_psb_odp_hello_lldp_t& hello)
{
    // A null interface name is passed on as empty text.
    _controller->setOdpHello(QString::fromLatin1(hello.netifName ? hello.netifName : ""), hello.lldpSupported);
    return 0;
}

int LldpAdapter::appInfoSet(ClientSessionInfo&, const kiv_app_info_impl_t& info)
{
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("LldpAdaper::appInfoSet(") + QStringFromUtf8(info.app_name)
                + QStringLiteral("), #sub_apps = ") + QString::number(info.sub_apps.num_sub_apps));
    // The controller keeps its own copy, so the client's record is not needed after the call.
    _controller->setAppInfo(info);
    return 0;
}

void LldpAdapter::networkInterfaceChanged(NetworkInterfaceNotifier::EventType ev, const QString& netifName)
{
    // Looked up before the event is examined. For a deleted link the interface may already be
    // invalid, and that case is handled below.
    const QNetworkInterface interface = QNetworkInterface::interfaceFromName(netifName);
    // FORCE_UNBIND is tested first, so it wins over DEL_LINK or IF_DOWN bits in the same event. It
    // removes the controller even if the interface is still selectable.
    if (ev & NetworkInterfaceNotifier::FORCE_UNBIND) {
        if (_controller->ifController(netifName)) {
            KIV_LOG(_logger, LoggerBase::debug,
                    QStringLiteral("LLDP: unbinding from network interface with name ") + netifName);
            _controller->removeIfController(netifName, false);
        }
        return;
    }
    if (ev & (NetworkInterfaceNotifier::DEL_LINK | NetworkInterfaceNotifier::IF_DOWN)) {
        if (!_controller->ifController(netifName))
            return;
        // A down or deleted link that the system still reports as a valid, selectable interface
        // keeps its controller. Only an interface that is gone or no longer selectable loses it.
        if (interface.isValid() && isInterfaceSelectable(interface, _logger))
            return;
        KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("LLDP: removing network interface with name ") + netifName);
        _controller->removeIfController(netifName, false);
        return;
    }
    // Any other event for an interface that no longer resolves is only logged.
    if (!interface.isValid()) {
        KIV_LOG(_logger, LoggerBase::info, QStringLiteral("LLDP: invalid network interface with name ") + netifName);
        return;
    }
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("LLDP: network interface ") + interface.humanReadableName() + QStringLiteral(" event: ")
                + QString::fromLatin1(NetworkInterfaceNotifier::eventTypeName(ev)) + QStringLiteral(" (0x")
                + QString::number(int(ev), 16) + QStringLiteral(") flags=0x")
                + QString::number(int(interface.flags()), 16));
    // A wanted interface that already has a controller is left as it is, not reloaded.
    if (wanted(interface) && !_controller->hasIfController(interface))
        _controller->createIfController(interface);
}

void LldpAdapter::lldpConfigChanged()
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Received a notification about LLDP configuration change"));
    // For each IP-enabled interface: enabled, without a controller and not listen-only, one is
    // created. Disabled with a controller, it is removed. In every other case it is reloaded,
    // which does nothing when the interface has no controller. Interfaces outside this list are
    // not touched.
    for (const QNetworkInterface& interface : ipEnabledInterfaces(_logger)) {
        const bool enabled = isInterfaceEnabled(interface, QStringLiteral("LLDP"), _logger);
        const bool has = _controller->hasIfController(interface);
        if (enabled && !has && !isInterfaceListenOnly(interface, QStringLiteral("LLDP")))
            _controller->createIfController(interface);
        else if (!enabled && has)
            _controller->removeIfController(interface, true);
        else
            _controller->reloadIfController(interface);
    }
}

void LldpAdapter::nghbrConfigChanged()
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Received a notification about Neighbor configuration change"));
    _controller->reloadAll();
}

void LldpAdapter::reportPeer(const QString& netifName, const LldpPacket& packet, PeerState& state, bool arrival)
{
    // The TLV index is built once, and both records are filled from it.
    const LldpTlvIndex tlvs(packet);
    {
        // This record's scope ends before the location record is built.
        XdrRecord<kiv_psb_nghbr_t> record;
        if (fillLldpNeighbor(record.value, netifName, tlvs, protocolId())) {
            // A report is NeighborChanged only when the neighbour was already reported and this is
            // not an arrival. For example, the first packet gives Arrived, and each later
            // modification gives Changed.
            reportNeighbor(state.neighbourReported && !arrival ? fid::service::NeighborChanged
                                                               : fid::service::NeighborArrived,
                           record.value);
            // A fill that fails leaves the flag unchanged. A peer that was never reported
            // therefore gets Arrived on its next modification.
            state.neighbourReported = true;
        }
    }
    if (lldpHasLocation(tlvs)) {
        XdrRecord<kiv_psb_loc_t> record;
        if (fillLldpLocation(record.value, netifName, tlvs, protocolId())) {
            reportLocation(state.locationReported && !arrival ? fid::service::LocationChanged
                                                              : fid::service::LocationArrived,
                           record.value);
            state.locationReported = true;
        }
    } else if (state.locationReported && !arrival) {
        const ChassisIdLldpTlv* chassis = tlvs.getTlv<ChassisIdLldpTlv>();
        const PortIdLldpTlv* port = tlvs.getTlv<PortIdLldpTlv>();
        XdrRecord<kiv_psb_loc_t> record;
        if (initPsbLocation(record.value, netifName, chassis->idString(), port->idString(), protocolId()))
            reportLocation(fid::service::LocationDeparted, record.value);
        // The flag is cleared even when the departure record could not be built, so the departure
        // is not tried again.
        state.locationReported = false;
    }
}

void LldpAdapter::peerArrived(const QString& netifName, const QString& deviceId, const QString& portId)
{
    const auto packet = _controller->peer(netifName, deviceId, portId);
    PeerState& state = peerState(netifName, deviceId, portId);
    // The peer is still reported as an arrival, and the Arrived ids are used.
    if (state.neighbourReported || state.locationReported)
        KIV_LOG_INPUT(_logger, LoggerBase::error, QStringLiteral("Received a Layer2Adapter::peerArrived for a peer we already knew"));
    if (packet)
        reportPeer(netifName, *packet, state, true);
}

void LldpAdapter::peerModified(const QString& netifName, const QString& deviceId, const QString& portId)
{
    const auto packet = _controller->peer(netifName, deviceId, portId);
    // A modified peer whose packet the controller no longer holds is handled as a departure.
    if (!packet) {
        peerDepartedSlot(netifName, deviceId, portId);
        return;
    }
    reportPeer(netifName, *packet, peerState(netifName, deviceId, portId), false);
}

ProtocolInstance* createLldpAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
{
    return new LldpAdapter(serviceDispatcher, protocolDispatcher);
}

const ProtocolDescriptor* lldpProtocolDescriptor()
{
    // Built once; its address is valid for the whole process, and its factory is
    // createLldpAdapter.
    static const ProtocolDescriptor descriptor{"LLDP", true, &createLldpAdapter};
    return &descriptor;
}

} // namespace kiv
