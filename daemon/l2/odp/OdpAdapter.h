#pragma once

#include "l2/Layer2Adapter.h"
#include "l2/odp/OdpController.h"
#include "l2/odp/OdpPacket.h"

#include "driver/NetworkInterfaceNotifier.h"

#include <memory>

namespace kiv {

struct ProtocolDescriptor;

// The protocol instance "ODP": builds the packet every interface advertises from [ODP],
// [Neighbor] and the clients' needs, runs an agent on every selected interface and reports
// the neighbours and locations learnt to the services.
class OdpAdapter : public Layer2Adapter {
    Q_OBJECT

public:
    enum State { Stopped = 0, Running = 2, Stopping = 3 };

    OdpAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);
    ~OdpAdapter() override;

    bool isRunning() override { return _state != Stopped; }
    int start() override;
    int stop() override;
    uint64_t protocolId() const override { return protocolIdOf(QStringLiteral("ODP")); }

    int appInfoSet(ClientSessionInfo& client, const kiv_app_info_impl_t& info);
    int appTlvsSet(ClientSessionInfo& client, const kiv_app_spec_tlv_list_t& list);

    OdpController& controller() { return *_controller; }
    const OdpPacket* packetTemplate() const { return _template.get(); }
    int state() const { return _state; }

    // [ODP] hold_time and config_time, corrected into range and written back when they were not.
    static int readHoldTime();
    static int readConfigTime();

public Q_SLOTS:
    void peerArrivedSlot(const QString& netifName, const QString& deviceId, const QString& portId);
    void peerModifiedSlot(const QString& netifName, const QString& deviceId, const QString& portId);
    void lastInterfaceDownSlot();
    void networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType ev, const QString& netifName);
    void odpConfigChangedSlot();
    void nghbrConfigChangedSlot();
    void odpHelloLldpSlot(const QString& netifName, bool lldpSupported);

private:
    void buildTemplate();
    void ensureTemplate();
    void applyConfiguration();
    std::shared_ptr<OdpPacket> peerPacket(const QString& netifName, const QString& deviceId, const QString& portId) const;
    void report(const QString& netifName, const OdpPacket& packet, PeerState& state, bool changed);
    void reportLocationGone(const QString& netifName, const QString& deviceId, const QString& portId, PeerState& state);

    OdpController* _controller;
    std::unique_ptr<OdpPacket> _template;
    int _state = Stopped;
    Logger& _logger;
    // Set while the adapter writes corrected values back: their notifications are its own.
    bool _writingBack = false;
    // The Capabilities value the applications' needs call for; 0 until they first say.
    uint32_t _appCapabilities = 0;
};

ProtocolInstance* createOdpAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);
const ProtocolDescriptor* odpProtocolDescriptor();

} // namespace kiv
