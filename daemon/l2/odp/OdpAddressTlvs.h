#pragma once

#include "l2/odp/OdpTlv.h"

#include <QByteArray>
#include <QHostAddress>

#include <memory>
#include <vector>

namespace kiv {

// One address of an address-list TLV.
class OdpAddressEntry {
public:
    static const QByteArray& nlpidIpv4();
    static const QByteArray& snapIpv4();
    static const QByteArray& snapIpv6();

    uint8_t protoType = 2; // 1 NLPID, 2 IEEE 802.2
    QByteArray protocol;
    QByteArray address;

    OdpAddressEntry() = default;
    // protoType 0 and a log line for an address that is neither IPv4 nor IPv6.
    explicit OdpAddressEntry(const QHostAddress& host);

    bool isIpv4() const;
    bool isIpv6() const;
    bool isValid() const { return protoType != 0; }
    int compare(const OdpAddressEntry& other) const;
    void handle(PacketStream& stream);
};

// The address lists of types 0x02 and 0x16.
class BaseAddressTlv : public OdpTlv {
public:
    std::vector<std::unique_ptr<OdpAddressEntry>> addresses;

    BaseAddressTlv() = default;
    BaseAddressTlv(const BaseAddressTlv& other);

    // An entry already present is dropped; IPv4 goes to the front, the rest to the end.
    void addAddress(OdpAddressEntry* entry);

    void handle(PacketStream& stream, int length) override;
    int compare(const OdpTlv& other) const override;
    void print(QTextStream& out) const override;

protected:
    virtual const char* label() const = 0;
};

} // namespace kiv
