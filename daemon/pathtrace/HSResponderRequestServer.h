#pragma once

// The request servers of a responder session, one per payload type: each decodes its part of a
// request, collects or starts what it asks for, appends its blocks to the response and then
// does its finishing actions.
#include "pathtrace/ResponseBlocks.h"

#include "flowrecord/ByteReader.h"

#include <QByteArray>
#include <QNetworkInterface>
#include <QObject>
#include <QString>

#include <sys/socket.h>

#include <memory>

namespace kiv {

class HopscanStatistics;
class HSResponderSession;
class Logger;

// What every server of a session knows of where it answers.
struct RequestServerContext {
    bool local = false;            // the responder is the initiator's own host (hop 0)
    sockaddr_storage address{};    // this host's address on the flow, port 0
    QNetworkInterface interface;   // the interface carrying it
    QString interfaceName;         // its human-readable name
    std::shared_ptr<HopscanStatistics> statistics;
};

class HSResponderRequestServer : public QObject {
    Q_OBJECT

public:
    HSResponderRequestServer(int payloadType, const RequestServerContext& context);
    ~HSResponderRequestServer() override;

    // The reader stands behind the address block.
    virtual bool decodeRequest(ByteReader& reader) = 0;
    virtual void serviceRequest() = 0;
    virtual bool encodeResponse(QByteArray& packet) = 0;

    int payloadType() const { return _payloadType; }
    bool respond() const { return _respond; }

    // The server of a payload type, or null (counted as a request of unknown type).
    static std::unique_ptr<HSResponderRequestServer> create(int payloadType, HSResponderSession& session,
                                                            const RequestServerContext& context);

public Q_SLOTS:
    virtual void finishingActions() {}

protected:
    int _payloadType;
    RequestServerContext _context;
    Logger& _logger;
    CollectedValues _metrics;
    bool _respond = true;
    bool _decoded = true;
    bool _serviced = true;
    bool _encoded = true;
};

// System data (4): memory, the flow interface's counters, CPU.
class HSResponderSYSRequestServer : public HSResponderRequestServer {
    Q_OBJECT
public:
    using HSResponderRequestServer::HSResponderRequestServer;
    bool decodeRequest(ByteReader& reader) override;
    void serviceRequest() override;
    bool encodeResponse(QByteArray& packet) override;
    void finishingActions() override;

private:
    QString _ids;
};

// Application health (6): the path trace's own counters.
class HSResponderAPPRequestServer : public HSResponderRequestServer {
    Q_OBJECT
public:
    using HSResponderRequestServer::HSResponderRequestServer;
    bool decodeRequest(ByteReader& reader) override;
    void serviceRequest() override;
    bool encodeResponse(QByteArray& packet) override;
    void finishingActions() override;

private:
    QString _ids;
};

// Administration (7): hop and last-node discovery; anything else silences the session's
// administration answers for good.
class HSResponderAdminRequestServer : public HSResponderRequestServer {
    Q_OBJECT
public:
    using HSResponderRequestServer::HSResponderRequestServer;
    bool decodeRequest(ByteReader& reader) override;
    void serviceRequest() override;
    bool encodeResponse(QByteArray& packet) override;

private:
    QString _ids;
    uint8_t _hopBlockType = RB_HOP_INFORMATION;
};

} // namespace kiv
