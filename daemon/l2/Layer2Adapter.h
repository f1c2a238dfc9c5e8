#pragma once

#include "core/ProtocolInstance.h"

#include "kiv_internal_records.h"
#include "log/Logger.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkInterface>
#include <QString>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kiv {

// What a layer-2 protocol adapter has told the services about one peer.
struct PeerState {
    bool neighbourReported = false;
    bool locationReported = false;
};

// The common part of the layer-2 discovery protocols: which interfaces they run on, what the
// endpoint calls itself, the SysObjectId codec, and turning a peer's departure into reports.
class Layer2Adapter : public ProtocolInstance {
    Q_OBJECT

public:
    Layer2Adapter(const QString& name, CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);
    ~Layer2Adapter() override;

    // The hash of the protocol's name, put into every record reported.
    virtual uint64_t protocolId() const = 0;
    static uint64_t protocolIdOf(const QString& protocolName) { return uint64_t(qHash(protocolName)); }

    static bool isInterfaceSelectable(const QNetworkInterface& interface, Logger& logger);
    static bool isInterfaceEnabled(const QNetworkInterface& interface, const QString& section, Logger& logger);
    static bool isInterfaceListenOnly(const QNetworkInterface& interface, const QString& section);
    // The interfaces with a hardware address and at least one IP address.
    static QList<QNetworkInterface> ipEnabledInterfaces(Logger& logger);
    // The host name, at most 15 characters; "Unknown" when it cannot be read.
    static QString systemName();
    static QString productDescription();
    static QString osDescription();
    // [Neighbor] chassis_name, else the system name.
    static QString chassisName();

    static bool encodeSysObjectId(const std::vector<uint32_t>& subIds, QByteArray& bytes);
    static bool decodeSysObjectId(const QByteArray& bytes, std::vector<uint32_t>& subIds);
    static bool sysObjectIdToText(const QByteArray& bytes, QString& text);
    static bool sysObjectIdFromText(const QString& text, QByteArray& bytes);

    // Made on first use; stays in place until the peer departs.
    PeerState& peerState(const QString& netifName, const QString& deviceId, const QString& portId);
    bool hasPeerState(const QString& netifName, const QString& deviceId, const QString& portId) const;
    // The record is handed over: the service that keeps it may take its content.
    void reportNeighbor(uint16_t functionId, kiv_psb_nghbr_t& record);
    void reportLocation(uint16_t functionId, kiv_psb_loc_t& record);

public Q_SLOTS:
    void peerDepartedSlot(const QString& netifName, const QString& deviceId, const QString& portId);

private:
    // The interface-keyed configuration value: by human-readable name, name, index, then "*".
    static bool interfaceSetting(const QNetworkInterface& interface, const QString& section, const char* key, bool def);

    // Interface, chassis and port: hashed, so that a burst of new peers finds each place without
    // comparing texts along a tree.
    struct PeerKey {
        QString netifName;
        QString deviceId;
        QString portId;
        bool operator==(const PeerKey& o) const
        {
            return deviceId == o.deviceId && portId == o.portId && netifName == o.netifName;
        }
    };
    struct PeerKeyHash {
        size_t operator()(const PeerKey& k) const
        {
            return size_t(qHash(k.deviceId, qHash(k.portId, qHash(k.netifName))));
        }
    };
    std::unordered_map<PeerKey, PeerState, PeerKeyHash> _peers;
};

} // namespace kiv
