#pragma once

// The VORP transport between path-trace agents: a 40-byte header in front of a path-trace packet,
// carried downstream in RSVP transport Paths and back in transport notifies. The RSVP instance is
// reached only through the dispatchers' function IDs; a request of a forward trace reaches this
// host's own responder first (hop 0) without leaving the process.
#include "core/BasicCppFunctionsHolder.h"
#include "core/CallDispatcher.h"
#include "core/FunctionFactory.h"
#include "core/FunctionsImplementation.h"

#include "runtime/ClientSessionInfo.h"
#include "kiv.h"

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kiv {

class Logger;
class VORPManager;

constexpr int vorpHeaderSize = 40;
constexpr int vorpMaxMessage = 800;
constexpr int vorpMaxPayload = vorpMaxMessage - vorpHeaderSize;

// One VORP message handed to an owner. The payload is borrowed for the call; owners copy what
// they keep (payloadCopy).
struct VORPMessage {
    const char* payload = nullptr;
    int length = 0;
    uint8_t hopNumber = 0;
    QString senderHostName;
    uint8_t ttl = 0;

    QByteArray payloadCopy() const { return QByteArray(payload, length); }
};

// One end of a transport session: the initiator's (side 1) or a responder's (side 0). Made and
// freed by the transport; its owner holds it from creation to destroyVORPSession.
class VORPSession {
public:
    enum Side : uint8_t { Responder = 0, Initiator = 1 };

    const kiv_psb_onflowtp_sessionid& identity() const { return _identity; }
    Side side() const { return _side; }
    // An initiator's end of a reverse trace: no local responder answers it.
    bool isReverse() const { return _reverse; }

private:
    friend class VORPManager;
    VORPSession(const kiv_psb_onflowtp_sessionid& identity, Side side, bool reverse)
        : _identity(identity)
        , _side(side)
        , _reverse(reverse)
    {
    }

    kiv_psb_onflowtp_sessionid _identity;
    Side _side;
    bool _reverse;
};

// Base of every session owner. The transport calls it synchronously, also from inside the
// owner's own sends (local delivery); an owner never deletes itself inside these calls.
class VORPClientBase {
public:
    virtual ~VORPClientBase() = default;
    virtual void onVORPMsgReceived(const VORPMessage& message) = 0;
    virtual void onVORPTransportSessionDown() = 0;
    virtual void onVORPRouteChanged() = 0;

    // Set when the transport delivered a request to this owner in-process (hop 0).
    bool isVORPLocal() const { return _vorpLocal != 0; }

private:
    friend class VORPManager;
    uint8_t _vorpLocal = 0;
    uint8_t _vorpHop = 0;        // hop number of the last request received through RSVP
    uint8_t _vorpRequestTtl = 0; // IP TTL that request's Path arrived with
};

// Admits responder sessions: the path-trace service.
class VORPResponderBase {
public:
    virtual ~VORPResponderBase() = default;
    // The owner of a new responder session, which keeps the VORPSession; null refuses it.
    virtual VORPClientBase* createResponderSession(VORPSession* session) = 0;
    // Not called by the transport.
    virtual void responderSessionRefused(const VORPSession&) {}
};

class VORPManager : public FunctionsImplementation {
public:
    enum MessageType : uint32_t { PathMessage = 0, NotifyMessage = 1 };

    VORPManager(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);
    ~VORPManager() override;
    VORPManager(const VORPManager&) = delete;
    VORPManager& operator=(const VORPManager&) = delete;

    QString name() const override { return QStringLiteral("vorp"); }

    void setResponderObserver(VORPResponderBase* observer) { _observer = observer; }

    // Opens the initiator's end of a transport session along the flow.
    int createVORPSession(const sockaddr_storage& source, const sockaddr_storage& destination, uint8_t ipProtocol,
                          const sockaddr_storage& initiator, uint16_t instanceId, VORPClientBase* owner, bool reverse,
                          VORPSession*& session);
    // Closes either end; the VORPSession is freed.
    int destroyVORPSession(VORPSession* session);
    int sendVORPRequest(VORPSession* session, const char* payload, int length);
    int sendVORPResponse(VORPSession* session, const char* payload, int length);

    // What the RSVP instance broadcasts on the service dispatcher.
    int transportSessionCreated(ClientSessionInfo& caller, const kiv_psb_onflowtp_sessionid& id);
    int transportMessageReceived(ClientSessionInfo& caller, const kiv_psb_onflowtp_msg_info& message);
    int transportSessionDown(ClientSessionInfo& caller, const kiv_psb_onflowtp_sessionid& id);
    int routeChanged(ClientSessionInfo& caller, const kiv_psb_onflowtp_sessionid& id);

    size_t sessionCount() const { return _sessions.size(); }
    // The 32-byte host-name field this host sends (Latin-1, zero-padded, no terminator when full).
    const QByteArray& hostNameField() const { return _hostName; }
    // The header of a request (response false) or a response.
    void writeHeader(bool response, uint8_t hopNumber, uint8_t ttl, char* out) const;

private:
    struct Key {
        kiv_psb_onflowtp_sessionid id;
        uint8_t side;
        bool operator<(const Key& other) const;
    };
    struct Entry {
        std::unique_ptr<VORPSession> session;
        VORPClientBase* owner = nullptr;
    };
    using Table = std::map<Key, Entry>;

    Table::iterator find(const kiv_psb_onflowtp_sessionid& id, VORPSession::Side side);
    Table::iterator findSession(const VORPSession* session);
    // Asks the observer for a responder's end; the entry, or end() when none resulted.
    Table::iterator createResponderEnd(const kiv_psb_onflowtp_sessionid& id);
    void deliverLocally(VORPClientBase* owner, const char* payload, int length);
    int send(const kiv_psb_onflowtp_sessionid& id, MessageType type, QByteArray& message, uint8_t ttl);

    Logger& _logger;
    VORPResponderBase* _observer = nullptr;
    Table _sessions;
    // Responder ends whose key was taken while their owner was being made.
    std::vector<std::unique_ptr<VORPSession>> _orphans;
    CallDispatcher& _protocolDispatcher;
    ClientSessionInfo _caller{false};
    QByteArray _hostName;
    QString _hostNameText;
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;
};

} // namespace kiv
