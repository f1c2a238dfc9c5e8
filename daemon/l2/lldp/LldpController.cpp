/*
 * Owns the application information that every LLDP interface controller advertises, and passes ODP
 * hellos and reloads to those controllers. It looks up a peer's latest packet through the receiver
 * of that interface's controller. It relays the receivers' departures to the adapter without the
 * timeout flag.
 */
#include "l2/lldp/LldpController.h"

#include "xdr/XdrRecord.h"

namespace kiv {

LldpController::LldpController(QObject* parent)
    : Layer2Controller(LoggerRepository::getLogger("server.protocols.lldp"), parent)
{
}

LldpController::~LldpController()
{
    // The interface controllers read the record until they go.
    if (!_map.isEmpty()) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Deleting the controller while some interfaces are still up"));
        // Iterates over a copy of the values, and the map is cleared only after every controller
        // is deleted.
        const QList<LldpIfController*> left = _map.values();
        for (LldpIfController* c : left)
            delete c;
        _map.clear();
    }
    freeXdrRecord(_appInfo);
}

void LldpController::setOdpHello(const QString& name, bool lldpSupported)
{
    if (LldpIfController* c = ifController(name))
        c->setOdpHello(lldpSupported);
}

bool LldpController::setAppInfo(const kiv_app_info_impl_t& record)
{
    kiv_app_info_impl_t copy;
    // The copy goes into a local first. _appInfo keeps its address and only its content is
    // replaced, so pointers from appInfo() remain valid.
    if (!copyXdrRecord(record, copy)) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Could not copy the application information: previous one kept"));
        return false;
    }
    freeXdrRecord(_appInfo);
    _appInfo = copy;
    reloadAll();
    return true;
}

void LldpController::reloadAll()
{
    for (LldpIfController* c : interfaceControllers())
        c->reload();
}

void LldpController::reloadIfController(const QNetworkInterface& interface)
{
    if (LldpIfController* c = ifController(interface))
        c->reload();
}

std::shared_ptr<const LldpPacket> LldpController::peer(const QString& netifName, const QString& deviceId,
                                                       const QString& portId) const
{
    LldpIfController* c = ifController(netifName);
    // Null when the interface has no controller or its receiver holds no such peer.
    return c ? c->receiver().peer(deviceId, portId) : nullptr;
}

void LldpController::peerDepartedSlot(const QString& netifName, const QString& deviceId, const QString& portId, bool)
{
    Q_EMIT peerDeparted(netifName, deviceId, portId);
}

LldpIfController* LldpIfControllerCreator::create()
{
    // The cast holds only because this creator is always given an LldpController.
    return new LldpIfController(static_cast<LldpController&>(_controller), _interface);
}

} // namespace kiv
