/*
 * Runs the ODP protocol instance around one OdpPacket template that every interface advertises.
 * buildTemplate fills it from the [ODP] and [Neighbor] sections and from the capabilities and TLVs
 * the applications set, and each change is pushed to the OdpController, which runs one agent per
 * selected interface. Configuration and interface notifications add or remove agents. The
 * controller's peer signals become neighbour and location reports to the services, with per-peer
 * flags choosing between arrival, change and departure. While the adapter writes corrected
 * settings back, _writingBack marks the resulting notifications as its own.
 */
#include "l2/odp/OdpAdapter.h"

#include "l2/RecordFilling.h"
#include "l2/odp/OdpNeighborRecord.h"
#include "l2/odp/OdpTlvs.h"

#include "core/ProtocolRegistry.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"
#include "log/InputLog.h"
#include "xdr/XdrRecord.h"

#include <new>

namespace kiv {

namespace {

const QString odpSection = QStringLiteral("ODP");
const QString nghbrSection = QStringLiteral("Neighbor");
// The type of the TLV whose presence in a peer's packet leads to location reports.
constexpr uint16_t locationType = 0x17;

bool configured() { return DynConf::initialized(); }

// Writes a corrected value into the running configuration only.
void writeBack(const char* key, int value)
{
    if (configured())
        DynConf::instance().setValue(odpSection, QLatin1String(key), value, false);
}

// Reuses the packet's TLV of T's type when it is a T; otherwise it creates one and adds it to the
// packet, so repeated builds update the existing value.
template <class T>
T* getOrCreate(OdpPacket& packet)
{
    if (auto* found = dynamic_cast<T*>(packet.findTlv(T().getType())))
        return found;
    auto* created = new T;
    packet.addTlv(created);
    return created;
}

} // namespace

OdpAdapter::OdpAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
    : Layer2Adapter(QStringLiteral("ODP"), serviceDispatcher, protocolDispatcher)
    , _logger(LoggerRepository::getLogger("server.protocols.odp"))
{
    // readConfigTime may write corrected values back, and the flag marks those notifications as
    // the adapter's own.
    _writingBack = true;
    _controller = new OdpController(readConfigTime(), this);
    _writingBack = false;
    contract::registerOdpAdapterProtocolFunctions(_functions, this);
    connect(_controller, &Layer2ControllerBase::peerArrived, this, &OdpAdapter::peerArrivedSlot);
    connect(_controller, &Layer2ControllerBase::peerModified, this, &OdpAdapter::peerModifiedSlot);
    // Departures go straight to the base class slot, while arrivals and changes pass through this
    // class's report logic.
    connect(_controller, &Layer2ControllerBase::peerDeparted, this, &Layer2Adapter::peerDepartedSlot);
    connect(_controller, &Layer2ControllerBase::lastInterfaceDown, this, &OdpAdapter::lastInterfaceDownSlot);
    connect(_controller, &OdpController::odpHelloLldp, this, &OdpAdapter::odpHelloLldpSlot);
}

OdpAdapter::~OdpAdapter()
{
    // Functions and subscriptions are dropped before the controller, so no call or notification
    // reaches an adapter being torn down.
    _functions.unregisterAll();
    disconnectNetworkInterfaceChanged(this);
    if (configured()) {
        DynConf::instance().unsubscribe(odpSection, this, SLOT(odpConfigChangedSlot()));
        DynConf::instance().unsubscribe(nghbrSection, this, SLOT(nghbrConfigChangedSlot()));
    }
    // The agents report their departures to this adapter while they go.
    delete _controller;
    _controller = nullptr;
}

int OdpAdapter::readHoldTime()
{
    // Defaults to 180 without configuration. Values are clamped to 10..255, the top matching the
    // one-byte timeToLive it is stored in: 300 becomes 255, and 255 is written back.
    const int value = configured() ? int(DynConf::instance().getUInt32(odpSection, QStringLiteral("hold_time"), 180)) : 180;
    if (value > 255) {
        log_error(QStringLiteral("Invalid hold_time (ODP TTL) value: %1>255").arg(value));
        writeBack("hold_time", 255);
        return 255;
    }
    if (value < 10) {
        log_error(QStringLiteral("Invalid hold_time (ODP TTL) value: %1<10").arg(value));
        writeBack("hold_time", 10);
        return 10;
    }
    return value;
}

int OdpAdapter::readConfigTime()
{
    const int read = configured() ? int(DynConf::instance().getUInt32(odpSection, QStringLiteral("config_time"), 60)) : 60;
    int value = read;
    if (value > 254) {
        log_error(QStringLiteral("Invalid config_time (ODP period) value: %1>254").arg(value));
        value = 254;
    } else if (value < 5) {
        log_error(QStringLiteral("Invalid config_time (ODP period) value: %1<5").arg(value));
        value = 5;
    }
    // The period must stay below the hold time. hold_time is read here, so it may be written back
    // too: a config_time of 200 with a hold_time of 120 becomes 119.
    const int hold = readHoldTime();
    if (value > hold - 1) {
        log_error(QStringLiteral("config_time (ODP period) cannot be bigger or equal to the hold_time (ODP TTL): %1>=%2")
                      .arg(value)
                      .arg(hold));
        value = hold - 1;
    }
    // Written back only when the result differs from the value as read.
    if (value != read)
        writeBack("config_time", value);
    return value;
}

void OdpAdapter::buildTemplate()
{
    OdpPacket& t = *_template;
    // readHoldTime may write back a corrected hold_time, and the flag keeps that notification from
    // causing another rebuild.
    _writingBack = true;
    t.timeToLive = uint8_t(readHoldTime());
    _writingBack = false;
    getOrCreate<DeviceIdTlv>(t)->val = chassisName();
    const DynConf* conf = configured() ? &DynConf::instance() : nullptr;
    // Once the applications have said what they need, a change of the configuration keeps it.
    getOrCreate<CapabilitiesTlv>(t)->val = _appCapabilities ? _appCapabilities
                                                            : conf ? conf->getUInt32(odpSection, QStringLiteral("capabilities"), 16)
                                                                   : 16;
    getOrCreate<VersionTlv>(t)->val = conf ? conf->getString(nghbrSection, QStringLiteral("sw_rev"), osDescription()) : osDescription();
    getOrCreate<PlatformTlv>(t)->val =
        conf ? conf->getString(nghbrSection, QStringLiteral("model_name"), productDescription()) : productDescription();
    // The SysObjectId and Management Address TLVs are removed and rebuilt on every build, so a
    // cleared or changed setting leaves no old value advertised.
    t.removeTlvs(SysObjectIdTlv().getType());
    const QString oid = conf ? conf->getString(nghbrSection, QStringLiteral("sys_object_id")) : QString();
    if (!oid.isEmpty()) {
        QByteArray ber;
        if (sysObjectIdFromText(oid, ber))
            getOrCreate<SysObjectIdTlv>(t)->val = ber;
        else
            log_error(QStringLiteral("Cannot decode sys_object_id: ") + oid);
    }
    t.removeTlvs(ManagementAddressTlv().getType());
    const QList<QHostAddress> addresses = conf ? conf->getAddressList(nghbrSection, QStringLiteral("mgnt_addrs")) : QList<QHostAddress>();
    if (!addresses.isEmpty()) {
        auto* tlv = new ManagementAddressTlv;
        for (const QHostAddress& a : addresses) {
            auto* entry = new OdpAddressEntry(a);
            // Each address entry that is not valid is logged and freed; the rest go into one
            // Management Address TLV.
            if (entry->isValid()) {
                tlv->addAddress(entry);
            } else {
                log_error(QStringLiteral("mgnt_addrs entry left out: ") + a.toString());
                delete entry;
            }
        }
        t.addTlv(tlv);
    }
}

void OdpAdapter::ensureTemplate()
{
    // Built only once here, so appInfoSet and appTlvsSet can edit a template before start.
    if (_template)
        return;
    _template = std::make_unique<OdpPacket>();
    buildTemplate();
}

int OdpAdapter::start()
{
    if (configured()) {
        DynConf::instance().subscribe(odpSection, this, SLOT(odpConfigChangedSlot()));
        DynConf::instance().subscribe(nghbrSection, this, SLOT(nghbrConfigChangedSlot()));
    }
    // start always rebuilds, which picks up configuration changed while stopped, and hands the
    // template to the controller before any agent is created.
    if (!_template)
        _template = std::make_unique<OdpPacket>();
    buildTemplate();
    _controller->update(*_template);
    connectNetworkInterfaceChanged(this, SLOT(networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType, QString)));
    // Agents are created only for interfaces enabled for ODP, each one listen-only when configured
    // that way.
    for (const QNetworkInterface& i : ipEnabledInterfaces(_logger))
        if (isInterfaceEnabled(i, odpSection, _logger))
            _controller->createIfController(i, isInterfaceListenOnly(i, odpSection));
    _state = Running;
    return 0;
}

int OdpAdapter::stop()
{
    disconnectNetworkInterfaceChanged(this);
    if (configured()) {
        DynConf::instance().unsubscribe(odpSection, this, SLOT(odpConfigChangedSlot()));
        DynConf::instance().unsubscribe(nghbrSection, this, SLOT(nghbrConfigChangedSlot()));
    }
    _state = Stopping;
    // When stopAll does not finish at once, the state stays Stopping until lastInterfaceDownSlot,
    // and isRunning keeps returning true meanwhile.
    if (_controller->stopAll())
        _state = Stopped;
    return 0;
}

void OdpAdapter::lastInterfaceDownSlot()
{
    if (_state == Stopping)
        _state = Stopped;
}

void OdpAdapter::applyConfiguration()
{
    ensureTemplate();
    // The template is rebuilt from the current configuration even when it already existed; then
    // the corrected period and the template reach the controller.
    buildTemplate();
    // readConfigTime may write back here too, and that notification must not trigger another
    // rebuild.
    _writingBack = true;
    _controller->setPeriod(readConfigTime());
    _writingBack = false;
    _controller->update(*_template);
}

void OdpAdapter::odpConfigChangedSlot()
{
    // Corrected values written back by this adapter notify synchronously: not a change to act on.
    if (_writingBack)
        return;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Received a notification about ODP configuration change"));
    applyConfiguration();
    // Besides rebuilding, an [ODP] change re-evaluates every interface: newly enabled ones get an
    // agent, disabled ones lose theirs, and the rest are left alone.
    for (const QNetworkInterface& i : ipEnabledInterfaces(_logger)) {
        const bool enabled = isInterfaceEnabled(i, odpSection, _logger);
        if (enabled && !_controller->hasIfController(i))
            _controller->createIfController(i, isInterfaceListenOnly(i, odpSection));
        else if (!enabled && _controller->hasIfController(i))
            _controller->removeIfController(i, true);
    }
}

void OdpAdapter::nghbrConfigChangedSlot()
{
    // A [Neighbor] change only alters the advertised content, so the agents stay as they are.
    if (_writingBack)
        return;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Received a notification about Neighbor configuration change"));
    applyConfiguration();
}

void OdpAdapter::networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType ev, const QString& netifName)
{
    // A forced unbind removes the agent whatever the interface's state.
    if (ev & NetworkInterfaceNotifier::FORCE_UNBIND) {
        if (_controller->ifController(netifName)) {
            KIV_LOG(_logger, Logger::debug, QStringLiteral("ODP: unbinding from network interface with name ") + netifName);
            _controller->removeIfController(netifName, false);
        }
        return;
    }
    const QNetworkInterface i = QNetworkInterface::interfaceFromName(netifName);
    if (ev & (NetworkInterfaceNotifier::DEL_LINK | NetworkInterfaceNotifier::IF_DOWN)) {
        // Link deletion or link down removes the agent only when the interface is gone or no
        // longer selectable; otherwise the agent is kept.
        if (_controller->ifController(netifName) && (!i.isValid() || !isInterfaceSelectable(i, _logger))) {
            KIV_LOG(_logger, Logger::debug, QStringLiteral("ODP: removing network interface with name ") + netifName);
            _controller->removeIfController(netifName, false);
        }
        return;
    }
    if (!i.isValid()) {
        KIV_LOG(_logger, Logger::info, QStringLiteral("ODP: invalid network interface with name ") + netifName);
        return;
    }
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("ODP: network interface ") + i.humanReadableName() + QStringLiteral(" event: ")
                + QLatin1String(NetworkInterfaceNotifier::eventTypeName(ev)) + QStringLiteral(" (0x") + QString::number(int(ev), 16)
                + QStringLiteral(") flags=0x") + QString::number(int(i.flags()), 16));
    if (!isInterfaceEnabled(i, odpSection, _logger))
        return;
    // Any other event on an enabled interface creates its agent when it is missing. For an
    // existing agent, only an address change pushes the template again.
    if (!_controller->hasIfController(i))
        _controller->createIfController(i, isInterfaceListenOnly(i, odpSection));
    else if (ev & (NetworkInterfaceNotifier::NEW_ADDR | NetworkInterfaceNotifier::DEL_ADDR))
        _controller->update(*_template);
}

int OdpAdapter::appInfoSet(ClientSessionInfo&, const kiv_app_info_impl_t& info)
{
    ensureTemplate();
    // Starts at 0x10 and becomes 0x90 as soon as any sub-application has type 1 or 3, so
    // sub-applications of types 2 and 3 give 0x90.
    uint32_t capabilities = 0x10;
    for (size_t i = 0; i < info.sub_apps.num_sub_apps; ++i)
        if (info.sub_apps.sub_apps[i].app_type == 1 || info.sub_apps.sub_apps[i].app_type == 3)
            capabilities = 0x90;
    // Kept so that later rebuilds from the configuration do not override it. The controller is
    // told only when the value actually changes.
    _appCapabilities = capabilities;
    auto* tlv = getOrCreate<CapabilitiesTlv>(*_template);
    if (tlv->val != capabilities) {
        tlv->val = capabilities;
        _controller->update(*_template);
    }
    return 0;
}

int OdpAdapter::appTlvsSet(ClientSessionInfo&, const kiv_app_spec_tlv_list_t& list)
{
    ensureTemplate();
    // The list replaces all application TLVs, so an empty list clears them.
    _template->removeAppTlvs();
    for (size_t i = 0; i < list.num_tlvs; ++i) {
        const kiv_app_spec_tlv_t& entry = list.tlvs[i];
        AppTlv* tlv = _template->appTlv(entry.tag);
        const QByteArray value(reinterpret_cast<const char*>(entry.value), int(entry.value_len));
        // An unknown tag or a rejected value aborts the whole list.
        if (!tlv || !tlv->setValue(value)) {
            // What is advertised stays as it was.
            *_template = _controller->packetTemplate();
            return KIV_ERR_INVALID_PARAMETER;
        }
    }
    _controller->update(*_template);
    return 0;
}

std::shared_ptr<OdpPacket> OdpAdapter::peerPacket(const QString& netifName, const QString& deviceId,
                                                  const QString& portId) const
{
    OdpIfController* agent = _controller->ifController(netifName);
    // Null when no agent runs on that interface or the agent returns no packet for that peer.
    return agent ? agent->peerPacket(deviceId, portId) : nullptr;
}

void OdpAdapter::report(const QString& netifName, const OdpPacket& packet, PeerState& state, bool changed)
{
    XdrRecord<kiv_psb_nghbr_t> neighbour;
    // A neighbour is reported as changed only when the caller says so and one was reported before;
    // otherwise it is reported as arrived. A record that cannot be filled reports nothing and
    // leaves the flag unset.
    if (fillOdpNeighbor(neighbour.value, netifName, packet, protocolId())) {
        reportNeighbor(changed && state.neighbourReported ? fid::service::NeighborChanged : fid::service::NeighborArrived,
                       neighbour.value);
        state.neighbourReported = true;
    }
    // Locations follow only for packets carrying the location TLV: the first one reported arrives,
    // and later ones change.
    if (!packet.findTlv(locationType))
        return;
    XdrRecord<kiv_psb_loc_t> location;
    if (fillOdpLocation(location.value, netifName, packet, protocolId())) {
        reportLocation(state.locationReported ? fid::service::LocationChanged : fid::service::LocationArrived, location.value);
        state.locationReported = true;
    }
}

void OdpAdapter::reportLocationGone(const QString& netifName, const QString& deviceId, const QString& portId,
                                    PeerState& state)
{
    XdrRecord<kiv_psb_loc_t> location;
    if (initPsbLocation(location.value, netifName, deviceId, portId, protocolId()))
        reportLocation(fid::service::LocationDeparted, location.value);
    // The flag is cleared even when the departure record could not be initialised.
    state.locationReported = false;
}

void OdpAdapter::peerArrivedSlot(const QString& netifName, const QString& deviceId, const QString& portId)
{
    const std::shared_ptr<OdpPacket> packet = peerPacket(netifName, deviceId, portId);
    PeerState& state = peerState(netifName, deviceId, portId);
    // A duplicate arrival is logged as an input error but is still reported as an arrival.
    if (state.neighbourReported || state.locationReported)
        KIV_LOG_INPUT_ERROR(QStringLiteral("Received a Layer2Adapter::peerArrived for a peer we already knew"));
    if (packet)
        report(netifName, *packet, state, false);
}

void OdpAdapter::peerModifiedSlot(const QString& netifName, const QString& deviceId, const QString& portId)
{
    const std::shared_ptr<OdpPacket> packet = peerPacket(netifName, deviceId, portId);
    if (!packet) {
        // A modified peer whose packet is gone is handled as departed.
        peerDepartedSlot(netifName, deviceId, portId);
        return;
    }
    PeerState& state = peerState(netifName, deviceId, portId);
    report(netifName, *packet, state, true);
    // A location TLV that disappeared from the peer's packet turns into a location departure.
    if (!packet->findTlv(locationType) && state.locationReported)
        reportLocationGone(netifName, deviceId, portId, state);
}

void OdpAdapter::odpHelloLldpSlot(const QString& netifName, bool lldpSupported)
{
    // Nothing is built unless some function is registered for OdpHelloLldp.
    if (_functions.getDispatcher().getFunctions(fid::protocol::OdpHelloLldp).empty())
        return;
    XdrRecord<kiv_psb_odp_hello_lldp_t> record;
    record.value.netifName = cppstrdup(netifName);
    record.value.lldpSupported = lldpSupported;
    ClientSessionInfo session(false);
    _functions.getDispatcher().broadcast(session, fid::protocol::OdpHelloLldp, record.value);
}

ProtocolInstance* createOdpAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher)
{
    // Null when memory cannot be allocated; nothrow covers the allocation only, not the
    // constructor.
    return new (std::nothrow) OdpAdapter(serviceDispatcher, protocolDispatcher);
}

const ProtocolDescriptor* odpProtocolDescriptor()
{
    // Created on the first call; every call returns the same descriptor.
    static const ProtocolDescriptor descriptor{"ODP", true, &createOdpAdapter};
    return &descriptor;
}

} // namespace kiv
