#pragma once

#include "capi/NetAddr.h"
#include "kiv.h"
#include "yang/ZephlaneBase.h"

#include <QHostAddress>
#include <QString>

#include <sys/socket.h>

namespace kiv {

// A flow's local and remote socket address and IP protocol. Ordering and equality look at the
// family, port and address bytes of each address (kiv_netaddr_cmp) and at the protocol only.
class FiveTuple {
public:
    FiveTuple();
    FiveTuple(const sockaddr_storage& source, const sockaddr_storage& destination, kiv_ip_protocol protocol);
    FiveTuple(const NetAddr& source, const NetAddr& destination, kiv_ip_protocol protocol);
    // A copy that keeps only what the record codec carries: family, port and address bytes.
    static FiveTuple normalized(const FiveTuple& other);

    const sockaddr_storage& getSource() const { return _source; }
    const sockaddr_storage& getDestination() const { return _destination; }
    kiv_ip_protocol getProtocol() const { return _protocol; }

    QHostAddress getSourceAddress() const;
    QHostAddress getDestinationAddress() const;
    quint16 getSourcePort() const;
    quint16 getDestinationPort() const;

    bool isIpv4() const;
    bool hasMulticastAddress() const;
    // Logs why a 5-tuple is refused.
    bool isValid() const;
    bool isValidForAcquisition(const kiv_flow_attr_t& attributes) const;
    bool toYangFlowDescriptor(zb::FlowDescriptorGrouping& descriptor) const;
    // "UDP 10.0.0.1:5000 - 239.1.1.1:5000"
    QString toString() const;

    bool operator<(const FiveTuple& other) const { return compare(other) < 0; }
    bool operator==(const FiveTuple& other) const { return compare(other) == 0; }
    bool operator!=(const FiveTuple& other) const { return compare(other) != 0; }

private:
    int compare(const FiveTuple& other) const;

    sockaddr_storage _source;
    sockaddr_storage _destination;
    kiv_ip_protocol _protocol;
};

// "tcp", "udp", or empty for other protocols.
QString ipProtocolName(kiv_ip_protocol protocol);

// The descriptor's addresses with their ports, and 17 for udp, else 6. An address that is no
// IP address gives the unspecified socket address, which the flow checks refuse. Always 0.
int yangFlowDescriptorToTuple(const zb::FlowDescriptorGrouping& descriptor, sockaddr_storage& source,
                              sockaddr_storage& destination, kiv_ip_protocol& protocol);

} // namespace kiv
