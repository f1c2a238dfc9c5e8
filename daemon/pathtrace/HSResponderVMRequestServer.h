#pragma once

// Video monitoring (payload type 0): the responder watches the traced flow as a client of its own
// (a media session, a view flow and a monitor of the path-trace service's client session) and
// answers each request with the latest report as NetFlow v9 values on the request's template.
#include "pathtrace/HSResponderRequestServer.h"

#include "flowrecord/FlowRecord.h"

#include "core/Handle.h"

#include "kiv.h"

#include <map>

namespace kiv {

class CallDispatcher;
class ClientSessionInfo;
class Monitor;

// The values of one report, looked up by the mask bit of its IP part and of its TCP part, and
// appended to the server's metric list under the rows of the flow's protocol table.
class MetricTable {
public:
    // Empties the list. Protocol 6 reads the TCP table, 17 the RTP one; any other is logged and
    // leaves both lookups empty.
    MetricTable(CollectedValues& metrics, int protocol, const kiv_vm_statistics& stats);

    // 0 unless the part exists and its mask has the bit.
    uint64_t ip(uint64_t bit) const { return find(_ip, bit); }
    uint64_t tcp(uint64_t bit) const { return find(_tcp, bit); }
    // The value under the row of that NetFlow v9 field type; a type the table lacks adds nothing.
    void append(int fieldType, uint64_t value);

private:
    static uint64_t find(const std::map<uint64_t, uint64_t>& table, uint64_t bit);

    CollectedValues& _metrics;
    const MetricDescriptor* _table = nullptr;
    std::map<uint64_t, uint64_t> _ip;
    std::map<uint64_t, uint64_t> _tcp;
};

class HSResponderVMRequestServer : public HSResponderRequestServer {
    Q_OBJECT

public:
    HSResponderVMRequestServer(int payloadType, const RequestServerContext& context, ClientSessionInfo& client,
                               CallDispatcher& clientDispatcher);
    // Destroys the media session it made, and with it the view flow and its monitor.
    ~HSResponderVMRequestServer() override;

    bool decodeRequest(ByteReader& reader) override;
    void serviceRequest() override;
    bool encodeResponse(QByteArray& packet) override;
    void finishingActions() override;

    Handle sessionHandle() const { return _sessionHandle; }
    Handle flowHandle() const { return _flowHandle; }
    Handle monitorHandle() const { return _monitorHandle; }
    const CollectedValues& metrics() const { return _metrics; }

public Q_SLOTS:
    void onReportReady(const kiv::Monitor& monitor, const kiv_vm_report_info_t& info);

private:
    void collect(const kiv_vm_statistics& stats);
    void collectRtp(MetricTable& table, const kiv_vm_stats_flow_rtp& rtp);

    ClientSessionInfo& _client;
    CallDispatcher& _clientDispatcher;
    Handle _sessionHandle = 0;
    Handle _flowHandle = 0;
    Handle _monitorHandle = 0;
    sockaddr_storage _source{};
    sockaddr_storage _destination{};
    int _protocol = 0;
    uint32_t _period = 0;
    NFv9::TemplateRecord _template;
};

} // namespace kiv
