#pragma once

#include "l2/Layer2Controller.h"
#include "l2/lldp/LldpIfController.h"

#include "kiv_internal_records.h"

#include <memory>

namespace kiv {

class LldpController;
class LldpIfControllerCreator;

struct LldpTypes {
    using Controller = LldpController;
    using IfController = LldpIfController;
    using Creator = LldpIfControllerCreator;
};

// The LLDP interface controllers, by interface name, with the applications' needs they all
// advertise.
class LldpController : public Layer2Controller<LldpTypes> {
    Q_OBJECT

public:
    explicit LldpController(QObject* parent);
    ~LldpController() override;

    QString protocolName() const override { return QStringLiteral("LLDP"); }
    void setOdpHello(const QString& name, bool lldpSupported);
    // Keeps a copy and has every interface rebuild its frame; false (logged) when the copy
    // could not be made, the previous needs kept.
    bool setAppInfo(const kiv_app_info_impl_t& record);
    // Stays at one address while the controller lives: the transmitters read it.
    const kiv_app_info_impl_t* appInfo() const { return &_appInfo; }
    void reloadAll();
    void reloadIfController(const QNetworkInterface& interface);
    std::shared_ptr<const LldpPacket> peer(const QString& netifName, const QString& deviceId, const QString& portId) const;

    using Layer2ControllerBase::peerDepartedSlot;

public Q_SLOTS:
    // The receivers tell whether the peer timed out; the adapter does not need it.
    void peerDepartedSlot(const QString& netifName, const QString& deviceId, const QString& portId, bool timeout);
    void peerDroppedSlot() {}

private:
    kiv_app_info_impl_t _appInfo{};
};

class LldpIfControllerCreator : public IfControllerCreator<LldpIfController> {
public:
    using IfControllerCreator::IfControllerCreator;

protected:
    LldpIfController* create() override;
};

} // namespace kiv
