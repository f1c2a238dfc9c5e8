#pragma once
// The RSVP stack's socket layer: raw IP protocol 46 for IPv4 and IPv6, or UDP on IPv4 in the
// testing mode (received on 1699, sent to 1698).

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kiv {

class RsvpSenderReceiver {
public:
    virtual ~RsvpSenderReceiver();
    virtual bool init() = 0;
    virtual void cleanup() = 0;
    virtual bool send(const uint8_t* message, int length, bool routerAlert, const sockaddr_storage& source,
                      const sockaddr_storage& destination) = 0;
    // Reads one message from that receive socket; the header check's result.
    virtual bool receive(int socket) = 0;
    // (receive socket, address family) of each open receive socket.
    virtual std::vector<std::pair<int, int>> sockets() const = 0;
};

constexpr uint8_t RSVP_IP_PROTOCOL = 46;
constexpr uint16_t RSVP_UDP_RECEIVE_PORT = 1699;
constexpr uint16_t RSVP_UDP_SEND_PORT = 1698;

std::unique_ptr<RsvpSenderReceiver> rsvp_ip_sender_receiver_new(bool udpTesting);

// A raw IPv4 datagram, IP header first: false (logged) when it cannot hold an RSVP message;
// otherwise the message behind the header, the sender (port 0) and the header's TTL.
bool rsvp_handle_incoming_ipv4_packet(const uint8_t* datagram, int received, const uint8_t** message,
                                      int* messageLength, sockaddr_storage* sender, uint8_t* ttl);

} // namespace kiv
