#pragma once

// The endpoint's presence record ("kiv-present" of the module kiv-presence): which agent runs, on
// what platform, and under which addresses and REST path a station can manage it. Stations get
// it as a heartbeat; the MQTT side publishes it as its retained presence message.

#include "yang/KivPresence.h"

#include <QtGlobal>

namespace kiv {

class ClientSessionInfo;

// The whole record. With a session, the station's client id and the handle of its media
// session ("nmsSession") are given; without one both are 0. period is the heartbeat period in
// management time units (0 for a record built without one). The notification base is the time
// of building and sequence number 0; each announcement sets it anew.
kp::KivPresent buildKivPresent(quint64 period, const ClientSessionInfo* session);

// [Announcement] hw_manufacturer and hw_description when present (an empty value gives an
// empty leaf), os_name and os_version or the host's own, the host name and the domain.
kp::PlatformGrouping::Platform buildPlatform();

// The machine's DNS domain as the domain case; absent, with a line, when it has none.
void setWindowsDomain(kp::PlatformGrouping::Platform& platform);

// [Announcement] rest_path and rest_port, and every interface that is up, running and not a
// loopback with its addresses outside fe80::/64; an interface with no address left is not listed.
kp::ManagementAddressesGrouping::ManagementAddresses buildManagementAddresses();

} // namespace kiv
