#pragma once

#include "l2/PacketStreamable.h"

#include <cstdint>

namespace kiv {

// Base of every ODP TLV. The length is not stored: encoding computes it.
class OdpTlv : public Tlv<OdpTlv, unsigned short> {
};

// Application TLVs carry one client's TLV under a type of this range.
constexpr uint16_t odpAppTlvFirst = 1000;
constexpr uint16_t odpAppTlvEnd = 2000;
inline bool isOdpAppTlvType(uint16_t type) { return type >= odpAppTlvFirst && type < odpAppTlvEnd; }

// Creates the TLV class of one type for the decoder.
class OdpTlvFactory {
public:
    virtual ~OdpTlvFactory();
    virtual OdpTlv* create() const = 0;

    // A TLV decoded from the value at the stream's position, owned by the caller, or null (type
    // 0, unknown type, or a value whose rest could not be skipped): the caller then skips the
    // value. A PacketError leaves the stream at the start of the value.
    static OdpTlv* decode(uint16_t type, PacketStream& stream, int length);
    // The registry, built from the type table on first use.
    static const OdpTlvFactory* find(uint16_t type);
};

template <class T>
class OdpTlvFactoryOf : public OdpTlvFactory {
public:
    OdpTlv* create() const override { return new T; }
};

// The ODP TLV types the daemon understands: type, class name without "Tlv", value family, print
// label. The classes, their factories and the registry all come from this one table.
#define KIV_ODP_TLV_TABLE(X)                                              \
    X(0x01, DeviceId, String, "DeviceId")                                 \
    X(0x02, Address, AddressList, "Addresses")                            \
    X(0x03, PortId, String, "PortId")                                     \
    X(0x04, Capabilities, Hex32, "Capabilities")                          \
    X(0x05, Version, String, "Version")                                   \
    X(0x06, Platform, String, "Platform")                                 \
    X(0x07, IpNetworkPrefix, Bytes, "IpNetworkPrefix")                    \
    X(0x08, ProtocolHello, Bytes, "ProtocolHello")                        \
    X(0x09, YxtManagmentDomain, String, "YxtManagmentDomain")             \
    X(0x0a, NativeVlan, UInt16, "NativeVlan")                             \
    X(0x0b, Duplex, UInt8, "Duplex")                                      \
    X(0x0e, ApplianceVlanId, ApplianceVlans, "ApplianceVlanIds")          \
    X(0x0f, Trigger, Bytes, "Trigger")                                    \
    X(0x10, PowerConsumption, PowerConsumption, "PowerConsumption")       \
    X(0x11, Mtu, UInt32, "Mtu")                                           \
    X(0x12, ExtendedTrust, UInt8, "ExtendedTrust")                        \
    X(0x13, CosForUntrustedPorts, UInt8, "CosForUntrustedPorts")          \
    X(0x14, SysName, String, "SysName")                                   \
    X(0x15, SysObjectId, Bytes, "SysObjectId")                            \
    X(0x16, ManagementAddress, AddressList, "ManagementAddress")          \
    X(0x17, Location, Location, "Location")                               \
    X(0x18, ExternalPort, String, "ExternalPort")                         \
    X(0x19, PowerRequested, PowerNegotiation, "PowerRequested")           \
    X(0x1a, PowerAvailable, PowerNegotiation, "PowerAvailable")           \
    X(0x1b, PortUnidirectionalMode, UInt8, "PortUnidirectionalMode")      \
    X(0x1c, SecondPortStatus, UInt24, "SecondPortStatus")                 \
    X(0x1d, LocationServerInfo, Bytes, "LocationServerInfo")              \
    X(0x20, PortConfig, Bytes, "PortConfig")                              \
    X(0x21, Tovo, Bytes, "Tovo")

} // namespace kiv
