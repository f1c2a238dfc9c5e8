#pragma once

// The VORP transport over real dispatchers in this process, with a stand-in for the RSVP
// instance's 0x0501-0x0503 that records each call, and the broadcasts of 0x0504-0x0507 as the
// instance makes them.
#include "pathtrace/VORPManager.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/CallDispatcher.h"
#include "core/FunctionFactory.h"

#include "capi/NetAddr.h"
#include "kiv/FunctionIds.h"
#include "log/Logger.h"

#include <QByteArray>
#include <QtEndian>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vorptest {

using namespace kiv;

// The port defaults to 0, as used for the initiator id, which carries only an address.
inline sockaddr_storage addr(const char* text, uint16_t port = 0)
{
    return NetAddr(port, QString::fromLatin1(text)).storage();
}

// What the RSVP instance was asked to do.
struct RsvpCall {
    std::string what; // "init", "send", "terminate"
    kiv_psb_onflowtp_sessionid id{};
    uint32_t msgType = 0;
    uint8_t ttl = 0;
    // A copy of the sent bytes for "send"; empty for the other two kinds.
    QByteArray data;
};

class RsvpStandIn : public FunctionsImplementation {
public:
    explicit RsvpStandIn(CallDispatcher& protocol)
        : _functions(protocol)
    {
        _functions.add(fid::protocol::TransportInit, this, &RsvpStandIn::init);
        _functions.add(fid::protocol::TransportSend, this, &RsvpStandIn::send);
        _functions.add(fid::protocol::TransportTerminate, this, &RsvpStandIn::terminate);
    }
    QString name() const override { return QStringLiteral("rsvp-stand-in"); }

    int init(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& id)
    {
        // Recorded first and then answered with initResult, which is 0 unless a test sets it.
        calls.push_back({"init", id, 0, 0, {}});
        return initResult;
    }
    int send(ClientSessionInfo&, const kiv_psb_onflowtp_msg_info& m)
    {
        // The data is copied, so the record outlives the caller's buffer.
        calls.push_back({"send", m.session, m.msg_type, m.ip_ttl,
                         QByteArray(reinterpret_cast<const char*>(m.data), int(m.data_len))});
        // Called with the entry just recorded, before sendResult is returned.
        if (onSend)
            onSend(calls.back());
        return sendResult;
    }
    int terminate(ClientSessionInfo&, const kiv_psb_onflowtp_sessionid& id)
    {
        calls.push_back({"terminate", id, 0, 0, {}});
        return 0;
    }
    std::vector<std::string> whats() const
    {
        std::vector<std::string> out;
        for (const RsvpCall& c : calls)
            out.push_back(c.what);
        return out;
    }
    // The pointers point into calls and are valid only until calls grows or is cleared.
    std::vector<const RsvpCall*> sends() const
    {
        std::vector<const RsvpCall*> out;
        for (const RsvpCall& c : calls)
            if (c.what == "send")
                out.push_back(&c);
        return out;
    }

    std::vector<RsvpCall> calls;
    int initResult = 0;
    int sendResult = 0;
    std::function<void(const RsvpCall&)> onSend;

private:
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;
};

// Real dispatchers, the stand-in and the transport; the test plays the RSVP instance's
// broadcasts through the service dispatcher.
struct VorpBench {
    // Built in declaration order: both dispatchers first, then rsvp, which needs protocol, and
    // vorp, which needs both.
    VorpBench()
        : service(true, LoggerRepository::getLogger("server.dispatch"))
        , protocol(true, LoggerRepository::getLogger("server.dispatch"))
        , rsvp(protocol)
        , vorp(service, protocol)
    {
    }

    // The flow 10.0.0.1:5000 -> 10.0.0.2:6000 UDP, traced from 10.0.0.1 with the instance id.
    static kiv_psb_onflowtp_sessionid identity(uint16_t instance = 7)
    {
        // UDP, an initiator address with no port, and client 1.
        kiv_psb_onflowtp_sessionid id{};
        id.ip_protocol = 17;
        id.src_addr = addr("10.0.0.1", 5000);
        id.dst_addr = addr("10.0.0.2", 6000);
        id.initiator_id = addr("10.0.0.1");
        id.client_id = 1;
        id.instance_id = instance;
        return id;
    }

    static QByteArray message(bool response, const QByteArray& payload, const char* host = "peer-host",
                              uint8_t hop = 3, uint8_t ttl = 250)
    {
        // Byte 0 is 1 and byte 1 the hop. Bytes 2 to 5 are two big-endian 16-bit values, 100 and
        // 101, swapped for a response. Byte 6 is the ttl, and bytes 8 to 39 hold the host name,
        // cut at 32 bytes and zero-padded. The payload follows.
        QByteArray m(40, '\0');
        m[0] = 1;
        m[1] = char(hop);
        qToBigEndian(quint16(response ? 101 : 100), m.data() + 2);
        qToBigEndian(quint16(response ? 100 : 101), m.data() + 4);
        m[6] = char(ttl);
        std::memcpy(m.data() + 8, host, std::min<size_t>(32, std::strlen(host)));
        return m + payload;
    }

    int receive(const kiv_psb_onflowtp_sessionid& id, uint32_t type, QByteArray bytes, uint8_t ipTtl = 61)
    {
        kiv_psb_onflowtp_msg_info info{};
        info.session = id;
        info.msg_type = type;
        info.remote_ip = addr("0.0.0.0");
        info.data_len = uint32_t(bytes.size());
        // An empty buffer is passed as null data with length 0. Otherwise the data points into the
        // by-value bytes, which live until receive returns.
        info.data = bytes.isEmpty() ? nullptr : reinterpret_cast<unsigned char*>(bytes.data());
        info.ip_ttl = ipTtl;
        // Returns the broadcast's result, so tests can assert 0.
        return service.broadcast(caller, fid::service::TransportMessageReceived, info);
    }
    int created(const kiv_psb_onflowtp_sessionid& id)
    {
        return service.broadcast(caller, fid::service::TransportSessionCreated, id);
    }
    int down(const kiv_psb_onflowtp_sessionid& id)
    {
        return service.broadcast(caller, fid::service::TransportSessionDown, id);
    }
    int routeChanged(const kiv_psb_onflowtp_sessionid& id)
    {
        return service.broadcast(caller, fid::service::TransportRouteChanged, id);
    }

    CallDispatcher service;
    CallDispatcher protocol;
    ClientSessionInfo caller{false};
    RsvpStandIn rsvp;
    VORPManager vorp;
};

} // namespace vorptest
