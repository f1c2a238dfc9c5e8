#pragma once

#include "l2/Layer2Controller.h"
#include "l2/odp/OdpIfController.h"
#include "l2/odp/OdpPacket.h"

namespace kiv {

class OdpController;
class OdpIfControllerCreator;

struct OdpTypes {
    using Controller = OdpController;
    using IfController = OdpIfController;
    using Creator = OdpIfControllerCreator;
};

// The ODP interface agents, by interface name, with the packet template they all advertise.
class OdpController : public Layer2Controller<OdpTypes> {
    Q_OBJECT

public:
    OdpController(int period, QObject* parent);

    QString protocolName() const override { return QStringLiteral("ODP"); }
    // Seconds between two steady-state sends.
    int period() const { return _period; }
    void setPeriod(int seconds);
    // Takes the template when it differs and has every agent rebuild its packet from it.
    void update(const OdpPacket& packetTemplate);
    const OdpPacket& packetTemplate() const { return _template; }

Q_SIGNALS:
    void odpHelloLldp(const QString& netifName, bool lldpSupported);

private:
    OdpPacket _template;
    uint8_t _period;
};

class OdpIfControllerCreator : public IfControllerCreator<OdpIfController> {
public:
    OdpIfControllerCreator(const QNetworkInterface& interface, QMap<QString, OdpIfController*>& map,
                           Layer2ControllerBase& controller, Logger& logger, bool listenOnly)
        : IfControllerCreator(interface, map, controller, logger), _listenOnly(listenOnly)
    {
    }

protected:
    OdpIfController* create() override;

private:
    bool _listenOnly;
};

} // namespace kiv
