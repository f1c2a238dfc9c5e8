#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QNetworkAddressEntry>
#include <QString>

#include <vector>

namespace kiv {

// One network adapter as the host lists it.
class KIV_INFRA_EXPORT IFConfData {
public:
    // Operational states (RFC 2863 numbering).
    enum OperStatus { Up = 1, Down = 2, Testing = 3, Unknown = 4, Dormant = 5, NotPresent = 6, LowerLayerDown = 7 };
    // IANA ifType values the platform layer produces.
    enum Type {
        Other = 1,
        EthernetCsmacd = 6,
        Ppp = 23,
        SoftwareLoopback = 24,
        PropVirtual = 53,
        Ieee80211 = 71,
        Tunnel = 131
    };

    // Unicast addresses, each with its prefix length where known.
    std::vector<QNetworkAddressEntry> addresses;
    // The interface name, the same text QNetworkInterface::name() gives.
    QString name;
    int32_t operStatus = Unknown;
    int32_t mtu = 1500;
    int32_t type = Other;
    // The kernel's interface index, 0 when unknown.
    int32_t index = 0;
    // The link-layer address as raw bytes, empty when the adapter has none.
    QByteArray hardwareAddress;
};

} // namespace kiv
