/*
 * Holds the ODP period and the packet template that every interface agent advertises, passes
 * template changes on to each agent, and builds new agents with the current template and the
 * listen-only flag.
 */
#include "l2/odp/OdpController.h"

namespace kiv {

OdpController::OdpController(int period, QObject* parent)
    : Layer2Controller(LoggerRepository::getLogger("server.protocols.odp"), parent)
    , _period(uint8_t(period))
{
}

void OdpController::setPeriod(int seconds)
{
    // Zero is refused with a log line and the old period is kept.
    if (seconds == 0) {
        log_error(QStringLiteral("Invalid value 0s for ODP period, will stay at %1s").arg(_period));
        return;
    }
    _period = uint8_t(seconds);
}

void OdpController::update(const OdpPacket& packetTemplate)
{
    // Every agent is still updated even when the template is unchanged; each one checks whether
    // its own rebuilt packet differs.
    if (packetTemplate.compare(_template) != 0)
        _template = packetTemplate;
    for (OdpIfController* agent : interfaceControllers())
        agent->update(_template);
}

OdpIfController* OdpIfControllerCreator::create()
{
    auto& controller = static_cast<OdpController&>(_controller);
    return new OdpIfController(&controller, _interface, controller.packetTemplate(), _listenOnly);
}

} // namespace kiv
