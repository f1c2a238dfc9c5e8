#pragma once

#include "l2/Layer2Adapter.h"
#include "l2/lldp/LldpController.h"

#include "core/ProtocolRegistry.h"
#include "driver/NetworkInterfaceNotifier.h"

namespace kiv {

// The protocol instance "LLDP": LLDP on every selected interface, following the interfaces,
// the [LLDP] and [Neighbor] configuration and the applications' needs, and reporting the
// neighbours and their locations to the services.
class LldpAdapter : public Layer2Adapter {
    Q_OBJECT

public:
    enum State { Stopped = 0, Running = 2, Stopping = 3 };

    LldpAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);
    ~LldpAdapter() override;

    bool isRunning() override { return _state != Stopped; }
    int start() override;
    int stop() override;
    uint64_t protocolId() const override { return protocolIdOf(QStringLiteral("LLDP")); }

    LldpController& controller() { return *_controller; }
    State state() const { return _state; }

    int odpHelloLldp(ClientSessionInfo& client, const kiv_psb_odp_hello_lldp_t& hello);
    int appInfoSet(ClientSessionInfo& client, const kiv_app_info_impl_t& info);

public Q_SLOTS:
    void peerArrived(const QString& netifName, const QString& deviceId, const QString& portId);
    void peerModified(const QString& netifName, const QString& deviceId, const QString& portId);
    void lastInterfaceDown();
    void networkInterfaceChanged(NetworkInterfaceNotifier::EventType ev, const QString& netifName);
    void lldpConfigChanged();
    void nghbrConfigChanged();

private:
    // Fills and reports the peer's records; a report that cannot be filled is dropped (logged).
    void reportPeer(const QString& netifName, const LldpPacket& packet, PeerState& state, bool arrival);
    bool wanted(const QNetworkInterface& interface);

    LldpController* _controller;
    State _state = Stopped;
    Logger& _logger;
};

const ProtocolDescriptor* lldpProtocolDescriptor();
ProtocolInstance* createLldpAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);

} // namespace kiv
