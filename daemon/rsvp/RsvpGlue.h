/*
 * Declares the RSVP protocol instance: a ProtocolInstance with a four-value State, entry points
 * that take a client session and a kiv session id or message record, and static functions with
 * C-style signatures that reach the object through instance(). Transport and metadata sessions are
 * held in ordered maps from keys built out of those kiv ids to stack session handles, so lookups
 * depend only on the key orderings declared here. A QTimer and a list of owned QSocketNotifier
 * objects are members, and Qt signals and slots connect them to the event loop.
 */
#pragma once
// The protocol instance "RSVP": owns the endpoint RSVP stack, drives it from the event loop and
// is the only bridge between it and the rest of the daemon.

#include "core/ProtocolInstance.h"
#include "core/ProtocolRegistry.h"

#include "rsvp/RsvpStack.h"

#include "kiv_records.h"
#include "log/Logger.h"

#include <QSocketNotifier>
#include <QTimer>

#include <array>

#include <map>
#include <memory>
#include <tuple>

namespace kiv {

class RsvpGlue : public ProtocolInstance {
    Q_OBJECT

public:
    enum State { Stopped = 0, Starting = 1, Running = 2, Stopping = 3 };

    RsvpGlue(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);
    ~RsvpGlue() override;

    // True in Starting, Running and Stopping alike; only Stopped counts as not running.
    bool isRunning() override { return _state != Stopped; }
    int start() override;
    int stop() override;
    State state() const { return _state; }

    // The functions on the protocol dispatcher.
    int initTransportSession(ClientSessionInfo& client, const kiv_psb_onflowtp_sessionid& session);
    int sendTransportMessage(ClientSessionInfo& client, const kiv_psb_onflowtp_msg_info& message);
    int terminateTransportSession(ClientSessionInfo& client, const kiv_psb_onflowtp_sessionid& session);
    int signalMetadata(ClientSessionInfo& client, const kiv_psb_onflowmd_msg_info& message);
    int terminateMetadataSession(ClientSessionInfo& client, const kiv_psb_onflowmd_sessionid& session);

    // The stack's callbacks; they reach the one instance through the process-wide pointer.
    static int transportCallback(rsvp_tp_info* info, rsvp_session_handle handle);
    static int metadataCallback(rsvp_fmd_info* info, rsvp_session_handle handle);
    static void logHook(int severity, const char* text);
    static RsvpGlue* instance();

    // Keys of the session tables: addresses compare by family, port and address bytes.
    struct AddressKey {
        int family = 0;
        uint16_t port = 0;
        std::array<uint8_t, 16> bytes{};
        explicit AddressKey(const sockaddr_storage& a);
        // Lexicographic order: family first, then port, then all 16 address bytes, so the same
        // address on two ports gives two distinct keys; default members are zero.
        bool operator<(const AddressKey& o) const { return std::tie(family, port, bytes) < std::tie(o.family, o.port, o.bytes); }
    };
    struct TransportKey {
        uint8_t protocol;
        AddressKey source, destination, initiator;
        uint16_t clientId, instanceId;
        explicit TransportKey(const kiv_psb_onflowtp_sessionid& s);
        bool operator<(const TransportKey& o) const
        {
            // Ordered by protocol, then the three addresses, then clientId and instanceId, so two
            // sessions that differ only in client or instance id are separate entries.
            return std::tie(protocol, source, destination, initiator, clientId, instanceId)
                   < std::tie(o.protocol, o.source, o.destination, o.initiator, o.clientId, o.instanceId);
        }
    };
    struct MetadataKey {
        AddressKey source, destination;
        uint8_t protocol;
        explicit MetadataKey(const kiv_psb_onflowmd_sessionid& s);
        bool operator<(const MetadataKey& o) const
        {
            // The key has no client or instance id, so metadata sessions with equal source,
            // destination and protocol from different clients map to the same entry.
            return std::tie(source, destination, protocol) < std::tie(o.source, o.destination, o.protocol);
        }
    };

    size_t transportSessionCount() const { return _transport.size(); }
    size_t metadataSessionCount() const { return _metadata.size(); }
    // Reports whatever interval was last set on the timer, in milliseconds.
    int refreshIntervalMs() const { return _timer.interval(); }

Q_SIGNALS:
    void RSVPMsgRecved(int socket);

public Q_SLOTS:
    void onRsvpTimeoutSlot();
    void onRSVPMsgRecved(int socket);

private:
    void shutdownStack();
    void restartTimer();
    int transportEvent(rsvp_tp_info& info, rsvp_session_handle handle);
    int metadataEvent(rsvp_fmd_info& info, rsvp_session_handle handle);
    void messageReceived(const kiv_psb_onflowtp_sessionid& session, const rsvp_tp_info& info, rsvp_session_handle handle);

    State _state = Stopped;
    std::map<TransportKey, rsvp_session_handle> _transport;
    std::map<TransportKey, bool> _down;
    std::map<MetadataKey, rsvp_session_handle> _metadata;
    QTimer _timer;
    // The vector owns its notifiers; clearing it or destroying the instance deletes them.
    std::vector<std::unique_ptr<QSocketNotifier>> _notifiers;
    bool _firewallRule = false;
    Logger& _logger;
};

const ProtocolDescriptor* rsvpProtocolDescriptor();
ProtocolInstance* createRsvpGlue(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);

} // namespace kiv
