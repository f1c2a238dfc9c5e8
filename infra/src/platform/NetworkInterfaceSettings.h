#pragma once

#include "runtime/KivInfraExport.h"

#include <QNetworkInterface>
#include <QString>

#include <tuple>

namespace kiv {

// Link properties of an interface that the discovery protocols advertise. Where a function takes
// `ok`, it tells whether the value is real; when false the result is the stated fallback.
class KIV_INFRA_EXPORT NetworkInterfaceSettings {
public:
    NetworkInterfaceSettings() = delete;

    // The hardware address without colons (twelve hex digits for Ethernet); empty when none.
    static QString rawHardwareAddress(const QNetworkInterface& interface);
    // From the adapter table; 1500 when the interface is not listed.
    static int getMTU(const QNetworkInterface& interface, bool& ok);
    // IEEE 802.11 adapter; false when the interface is not listed.
    static bool isWireless(const QNetworkInterface& interface, bool& ok);
    // Not known on this platform: false, ok false.
    static bool isVlan(const QNetworkInterface& interface, bool& ok);
    // Not known on this platform: true (full duplex), ok false.
    static bool getDuplex(const QNetworkInterface& interface, bool& ok);
    // (valid, auto-negotiation supported, auto-negotiation enabled, advertised capabilities,
    // operational MAU type): the link's auto-negotiation is not reported on this platform, so
    // always (true, false, false, 0, 0).
    static std::tuple<bool, bool, bool, uint16_t, uint16_t> getMacPhyConfStatusParams(const QNetworkInterface* interface);
};

} // namespace kiv
