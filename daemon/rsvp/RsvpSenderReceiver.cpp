/*
 * Moves RSVP messages between the stack and the network over raw IP sockets, or over UDP on IPv4
 * in testing mode. init opens one receive socket per family, sockets hands their descriptors out,
 * and receive reads a ready one. It recovers the source and TTL or hop limit and passes the bare
 * message to handle_rsvp_packet. send takes a send socket per source address from a cache,
 * creating and binding it on first use. It then sends IPv4 through the kernel's header with router
 * alert toggled per message, or builds the whole IPv6 packet itself. cleanup closes every socket.
 */
#include "rsvp/RsvpSenderReceiver.h"

#include "rsvp/RsvpLog.h"
#include "rsvp/RsvpMessage.h"
#include "rsvp/RsvpWire.h"
#include "log/InputLog.h"
#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/ip.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace kiv {

using rsvpwire::addressBytes;
using rsvpwire::addressField;
using rsvpwire::get16;

RsvpSenderReceiver::~RsvpSenderReceiver() = default;

// A raw IPv4 socket hands over the IP header with the datagram. This checks the header and points
// message into the same buffer past it, so the message lives only as long as datagram.
bool rsvp_handle_incoming_ipv4_packet(const uint8_t* datagram, int received, const uint8_t** message,
                                      int* messageLength, sockaddr_storage* sender, uint8_t* ttl)
{
    if (received < 20) {
        RSVP_LOG(1, "Reading IP header: incorrect length");
        return false;
    }
    // The total length at bytes 2-3 must equal the bytes read, so a truncated or padded read is
    // refused.
    const int total = get16(datagram + 2);
    if (total != received) {
        RSVP_LOG(1, "Reading IP header: packet length mismatch (received " << received << " expected " << total << ')');
        return false;
    }
    // The header length is the low nibble in 32-bit words, so 0x45 gives 20 bytes. Anything below
    // 20 is refused, and at least 8 bytes of RSVP header must follow.
    const int headerLength = (datagram[0] & 0x0f) * 4;
    if (headerLength < 20 || received < headerLength + 8) {
        RSVP_LOG(1, "Reading RSVP header: incorrect length");
        return false;
    }
    *message = datagram + headerLength;
    *messageLength = received - headerLength;
    *sender = sockaddr_storage{};
    sender->ss_family = AF_INET;
    // The source address comes from bytes 12-15 and the TTL from byte 8; the sender's port stays
    // zero.
    std::memcpy(addressField(*sender), datagram + 12, 4);
    *ttl = datagram[8];
    return true;
}

namespace {

constexpr int receiveBufferOption = 16000;
// Datagrams longer than this are cut short by recvfrom and recvmsg, and on the IPv4 raw path they
// then fail the total-length check.
constexpr int readBuffer = 2048;
// Used as the IPv4 TTL, the IPv6 unicast hops and the hop limit of built IPv6 headers.
constexpr int sentTtl = 255;
const uint8_t routerAlertOption[4] = {0x94, 0x04, 0x00, 0x00};

// Source addresses of the send-socket cache: family, port, then the address bytes.
struct SourceLess {
    // Orders keys by family, then port, then address bytes. Keys of any other family compare equal
    // whenever family and port match, so they share one map entry.
    bool operator()(const sockaddr_storage& a, const sockaddr_storage& b) const
    {
        const int fa = a.ss_family, fb = b.ss_family;
        if (fa != fb)
            return fa < fb;
        const uint16_t pa = get16(rsvpwire::portField(a)), pb = get16(rsvpwire::portField(b));
        if (pa != pb)
            return pa < pb;
        if (fa != AF_INET && fa != AF_INET6)
            return false;
        return std::memcmp(addressField(a), addressField(b), size_t(addressBytes(fa))) < 0;
    }
};

// Anything not IPv6 gets the IPv4 length.
socklen_t addressLength(int family) { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

class RsvpIpSenderReceiver : public RsvpSenderReceiver {
public:
    explicit RsvpIpSenderReceiver(bool udpTesting) : _udp(udpTesting) {}

    bool init() override
    {
        // IPv4 is always tried. IPv6 is tried only in raw mode and counts only if hop limits can
        // be received too. Either family alone is enough to start.
        const bool v4 = initReceiveSocket(AF_INET);
        bool v6 = false;
        if (!_udp && initReceiveSocket(AF_INET6)) {
            v6 = setIpv6RecvSockOpt();
            if (!v6)
                RSVP_LOG(4, "setsockopt failed on ipv6 socket: rsvp stack will not receive ipv6 packets");
        }
        if (v4 || v6)
            return true;
        RSVP_LOG(1, "Could not initialize ipv4 or ipv6 socket, rsvp stack will not start");
        return false;
    }

    void cleanup() override
    {
        _sendSockets.clear();
        _routerAlert.clear();
        _v4.reset();
        _v6.reset();
    }

    std::vector<std::pair<int, int>> sockets() const override
    {
        std::vector<std::pair<int, int>> list;
        // One pair of descriptor and family per open receive socket; the list is empty before init
        // or after cleanup.
        if (_v4.valid())
            list.emplace_back(_v4.get(), AF_INET);
        if (_v6.valid())
            list.emplace_back(_v6.get(), AF_INET6);
        return list;
    }

    bool receive(int socket) override
    {
        if (socket == -1) {
            RSVP_LOG(1, "Uninitialized IP socket");
            return false;
        }
        // Only the two receive sockets are accepted.
        if (socket != _v4.get() && socket != _v6.get()) {
            RSVP_LOG(1, "Invalid socket descriptor");
            return false;
        }
        // In raw mode the IPv4 buffer holds the IP header. In UDP mode the kernel has already
        // stripped the IP and UDP headers.
        uint8_t buffer[readBuffer];
        sockaddr_storage sender{};
        uint8_t ttl = 0;
        if (socket == _v4.get()) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                RSVP_LOG(2, "Reading IP header: recvfrom() failed");
                return false;
            }
            // What the datagram makes the stack and its clients log is charged to its sender.
            char fromText[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
            InputPeerScope peer(QString::fromLatin1(fromText));
            // In UDP mode the buffer is the bare message, the sender stays zeroed and the TTL is
            // fixed at 255.
            if (_udp)
                return handle_rsvp_packet(buffer, int(n), sender, 255);
            const uint8_t* message = nullptr;
            int length = 0;
            if (!rsvp_handle_incoming_ipv4_packet(buffer, int(n), &message, &length, &sender, &ttl))
                return false;
            return handle_rsvp_packet(message, length, sender, ttl);
        }
        // IPv6 raw sockets deliver no IP header, so the source comes from the returned address and
        // the hop limit from ancillary data.
        const int n = recvIpv6Msg(buffer, sender, ttl);
        if (n <= 0)
            return false;
        InputPeerScope peer(QString::fromStdString(rsvp_address_text(sender)));
        return handle_rsvp_packet(buffer, n, sender, ttl);
    }

    bool send(const uint8_t* message, int length, bool routerAlert, const sockaddr_storage& source,
              const sockaddr_storage& destination) override
    {
        // A null or empty message, or an unusable destination, fails quietly; only a 1-3 byte
        // message logs.
        if (!message || length == 0 || !rsvp_usable_address(destination))
            return false;
        if (length < 4) {
            RSVP_LOG(1, "Bad input parameters");
            return false;
        }
        const bool v6 = destination.ss_family == AF_INET6;
        if (_udp && v6) {
            RSVP_LOG(1, "rsvp over udp over ipv6 is not supported");
            return false;
        }
        // One cached socket per source address serves every destination.
        const int socket = getOrCreateSendSocket(source, destination.ss_family);
        if (socket < 0)
            return false;
        return v6 ? sendIpv6Msg(socket, message, length, routerAlert, source, destination)
                  : sendIpv4Msg(socket, message, length, routerAlert, destination);
    }

private:
    int createSocket(int family)
    {
        int fd;
        // UDP mode always opens IPv4, whatever family is asked for.
        if (_udp) {
            RSVP_LOG(4, "Creating new udp socket");
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
        } else {
            // The privilege guard lives for this block, around the raw socket call.
            const RsvpPrivilege privilege;
            RSVP_LOG(4, "Creating new raw socket");
            fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, RSVP_IP_PROTOCOL);
        }
        if (fd < 0) {
            // errno is saved across the log line, since callers read it for socketFailure.
            const int error = errno;
            RSVP_LOG(5, "Failed to open socket");
            errno = error;
        }
        return fd;
    }

    // Why a socket could not be made, after the line that says so: raw IP sockets are a right of
    // their own, and the one reading the log should learn which.
    static std::string socketFailure(int error)
    {
        std::string text = std::string(": ") + std::strerror(error);
        if (error == EPERM || error == EACCES)
            text += " (raw IP sockets need root or CAP_NET_RAW)";
        return text;
    }

    bool setSocketOption(int fd, int level, int option, const char* name, const void* value, socklen_t size)
    {
        if (::setsockopt(fd, level, option, value, size) == 0)
            return true;
        RSVP_LOG(5, "setsockopt " << name << " failed.");
        return false;
    }

    bool bindSocket(int fd, const sockaddr_storage& address)
    {
        RSVP_LOG(4, "Binding socket, bind address : " << rsvp_address_text(address));
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), addressLength(address.ss_family)) == 0;
    }

    bool initReceiveSocket(int family)
    {
        // A second init of the same family is refused, and the open socket is kept.
        UniqueFd& slot = family == AF_INET ? _v4 : _v6;
        if (slot.valid()) {
            RSVP_LOG(1, "IP socket already initialized");
            return false;
        }
        // The descriptor stays in a local until every step succeeds and only then moves into the
        // slot, so a failed step leaves the slot empty.
        UniqueFd fd(createSocket(family));
        if (!fd.valid()) {
            const int error = errno;
            RSVP_LOG(1, "create socket failed" << socketFailure(error));
            return false;
        }
        if (!setSocketOption(fd.get(), SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF", &receiveBufferOption, sizeof receiveBufferOption)) {
            RSVP_LOG(1, "setsockopt failed");
            return false;
        }
        sockaddr_storage any{};
        any.ss_family = sa_family_t(family);
        // In UDP mode the IPv4 socket binds to the fixed receive port; raw sockets bind the
        // wildcard address with no port.
        if (family == AF_INET && _udp)
            rsvpwire::put16(rsvpwire::portField(any), RSVP_UDP_RECEIVE_PORT);
        if (!bindSocket(fd.get(), any)) {
            RSVP_LOG(5, "Failed to bind");
            RSVP_LOG(1, "bind socket failed");
            return false;
        }
        slot.reset(fd.release());
        return true;
    }

    bool setIpv6RecvSockOpt()
    {
        const int on = 1;
        // Asks the kernel to attach each message's hop limit for recvIpv6Msg to read; without it,
        // received hop limits read as 0.
        if (::setsockopt(_v6.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) == 0)
            return true;
        RSVP_LOG(5, "setsockopt failed");
        return false;
    }

    int recvIpv6Msg(uint8_t (&buffer)[readBuffer], sockaddr_storage& sender, uint8_t& hopLimit)
    {
        // Aligned for cmsghdr so the CMSG macros can walk it.
        alignas(cmsghdr) uint8_t control[readBuffer];
        sockaddr_in6 from{};
        iovec data{buffer, sizeof buffer};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &data;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(_v6.get(), &m, 0);
        if (n < 0) {
            RSVP_LOG(2, "Error reading from ipv6 socket");
            return -1;
        }
        // The hop limit stays 0 when no matching control message arrives; if several arrive, the
        // last one wins.
        hopLimit = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int value;
                std::memcpy(&value, CMSG_DATA(c), sizeof value);
                hopLimit = uint8_t(value);
            }
        sender = sockaddr_storage{};
        sender.ss_family = AF_INET6;
        // Only the address is kept; port and scope are left zero.
        std::memcpy(addressField(sender), &from.sin6_addr, 16);
        return int(n);
    }

    int getOrCreateSendSocket(const sockaddr_storage& source, int family)
    {
        // The port is cleared so one socket serves every port of a source. The same key is bound,
        // so the kernel sends from that address.
        sockaddr_storage key = source;
        std::memset(rsvpwire::portField(key), 0, 2);
        const auto found = _sendSockets.find(key);
        if (found != _sendSockets.end())
            return found->second.get();
        UniqueFd fd(createSocket(family));
        // Any failure returns -1 with nothing cached, so the next send retries.
        if (!fd.valid()) {
            const int error = errno;
            RSVP_LOG(1, "Failed to open socket" << socketFailure(error));
            return -1;
        }
        if (!bindSocket(fd.get(), key)) {
            RSVP_LOG(1, "Failed to bind socket");
            return -1;
        }
        if (family == AF_INET6) {
            if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &sentTtl, sizeof sentTtl) != 0) {
                RSVP_LOG(1, "Failed to set socket option IPV6 UNICAST HOPS");
                return -1;
            }
        } else if (::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &sentTtl, sizeof sentTtl) != 0) {
            RSVP_LOG(1, "Failed to set socket option IP TTL");
            return -1;
        }
        const int socket = fd.get();
        // The map owns the descriptor from here, and the returned number stays valid until
        // cleanup.
        _sendSockets[key].reset(fd.release());
        return socket;
    }

    // Router alert is set or removed per message: the cached socket serves both kinds. The
    // option is changed only when it differs from what the socket carries, so that a refresh
    // of many Paths costs one system call each.
    bool sendIpv4Msg(int socket, const uint8_t* message, int length, bool routerAlert, const sockaddr_storage& destination)
    {
        // operator[] inserts 0 for a socket not yet seen, so its first message always sets the
        // option.
        int& carried = _routerAlert[socket];
        const int wanted = routerAlert ? 1 : 2;
        if (carried != wanted) {
            if (routerAlert) {
                if (::setsockopt(socket, IPPROTO_IP, IP_OPTIONS, routerAlertOption, sizeof routerAlertOption) != 0) {
                    RSVP_LOG(2, "setsockopt IP_OPTIONS (RA) failed");
                    return false;
                }
            } else if (::setsockopt(socket, IPPROTO_IP, IP_OPTIONS, nullptr, 0) != 0) {
                const uint8_t none[4] = {0, 0, 0, 0};
                if (::setsockopt(socket, IPPROTO_IP, IP_OPTIONS, none, sizeof none) != 0) {
                    RSVP_LOG(2, "setsockopt IP_OPTIONS (non-RA) failed ");
                    return false;
                }
            }
            carried = wanted;
        }
        RSVP_LOG(4, "sending packet to destination: " << rsvp_address_text(destination));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, addressField(destination), 4);
        // UDP mode sends to the fixed port; raw sockets carry no port.
        if (_udp)
            to.sin_port = htons(RSVP_UDP_SEND_PORT);
        if (::sendto(socket, message, size_t(length), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            RSVP_LOG(2, "sendto failed");
            return false;
        }
        return true;
    }

    // The whole IPv6 packet is built here, with the hop-by-hop router alert when asked for.
    bool sendIpv6Msg(int socket, const uint8_t* message, int length, bool routerAlert, const sockaddr_storage& source,
                     const sockaddr_storage& destination)
    {
        // With router alert, an 8-byte hop-by-hop header sits between the 40-byte IPv6 header and
        // the message. For example, a 100-byte message becomes a 148-byte packet.
        const int extension = routerAlert ? 8 : 0;
        // The payload length is 16 bits; a longer message would go out with a wrapped one.
        if (length + extension > 0xFFFF) {
            RSVP_LOG(1, "Bad input parameters");
            return false;
        }
        const RsvpPrivilege privilege;
        const int on = 1;
        // Set on each send, under the privilege guard. With it set, the kernel takes the header
        // built below as it is.
        if (::setsockopt(socket, IPPROTO_IPV6, IPV6_HDRINCL, &on, sizeof on) != 0) {
            RSVP_LOG(2, "setsockopt failed");
            return false;
        }
        std::vector<uint8_t> packet(size_t(40 + extension + length), 0);
        uint8_t* p = packet.data();
        // Version 6 goes in the top nibble; traffic class and flow label stay zero.
        p[0] = 0x60;
        rsvpwire::put16(p + 4, uint16_t(length + extension));
        // Next header 0 is hop-by-hop when router alert is wanted; otherwise the message follows
        // the header directly.
        p[6] = routerAlert ? 0 : RSVP_IP_PROTOCOL;
        p[7] = sentTtl;
        std::memcpy(p + 8, addressField(source), 16);
        std::memcpy(p + 24, addressField(destination), 16);
        if (routerAlert) {
            // The extension names the RSVP protocol number in its first byte as the next header;
            // its other bytes are fixed.
            const uint8_t hopByHop[8] = {RSVP_IP_PROTOCOL, 0, 5, 2, 0x00, 0x01, 0, 0};
            std::memcpy(p + 40, hopByHop, sizeof hopByHop);
        }
        std::memcpy(p + 40 + extension, message, size_t(length));
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        std::memcpy(&to.sin6_addr, addressField(destination), 16);
        if (::sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            RSVP_LOG(2, "sendto failed");
            return false;
        }
        return true;
    }

    // Send sockets keyed by source address with the port cleared; cleanup closes them all.
    std::map<sockaddr_storage, UniqueFd, SourceLess> _sendSockets;
    // IPv4 send socket -> router alert it carries: 0 not known, 1 set, 2 cleared.
    std::map<int, int> _routerAlert;
    UniqueFd _v4;
    UniqueFd _v6;
    // Set at construction: UDP on IPv4 in place of raw sockets.
    bool _udp;
};

} // namespace

// The only way to construct the class from outside this file; nothing is opened until init.
std::unique_ptr<RsvpSenderReceiver> rsvp_ip_sender_receiver_new(bool udpTesting)
{
    return std::make_unique<RsvpIpSenderReceiver>(udpTesting);
}

} // namespace kiv
