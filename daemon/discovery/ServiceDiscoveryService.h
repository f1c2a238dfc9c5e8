#pragma once

#include "core/Service.h"
#include "discovery/ServiceTemplates.h"

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "kiv/ServiceDiscoveryInterface.h"
#include "kiv_internal_records.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

class QSignalMapper;

namespace kiv {

// Finds network services for clients: one query per matching backend (a protocol instance that
// serves 0x0401), every result forwarded to the client as an event, then one final event when
// the last backend has finished. Also lists the service types of a domain (type discovery).
class ServiceDiscoveryService
    : public QObject
    , public ServiceImpl
    , public ServiceDiscoveryInterface {
    Q_OBJECT

public:
    // The client's pending type discoveries, by request id (the domain's text hash).
    class DiscoveredTypesClientData : public ClientSessionData {
    public:
        static const QString clientDataKey;
        struct Request {
            QSet<uint32_t> awaited; // backend ids still to report
            QStringList types;      // in arrival order
        };
        std::map<uint64_t, Request> requests;
    };

    ServiceDiscoveryService(ClientManager& clientManager, ProtocolManager& protocolManager, QObject* parent = nullptr);
    ~ServiceDiscoveryService() override;
    QString name() const override { return QStringLiteral("ServiceDiscovery"); }

    int getBackends(ClientSessionInfo& client, kiv_sd_backend_list_t& list) override;
    int getTypes(ClientSessionInfo& client, kiv_string_list_t& list) override;
    int discoverTypes(ClientSessionInfo& client, unsigned char* const& domain, uint64_t& requestId) override;
    int execute(ClientSessionInfo& client, const kiv_sd_query_impl_t& query) override;
    int cancel(ClientSessionInfo& client, const uint32_t& handle) override;
    int setTemplateDir(ClientSessionInfo& client, const kiv_test_data_t& data) override;
    virtual int clientGone(ClientSessionInfo& client);

    int queryResult(ClientSessionInfo& client, const kiv_sdisp_sd_query_result& result);
    int queryCompleted(ClientSessionInfo& client, const kiv_sdisp_sd_query_complete& complete);
    int typesDiscoveryResult(ClientSessionInfo& client, const kiv_sdisp_sd_types_discovery& types);

    ServiceTemplates& templates() { return _templates; }
    // Pending backend queries, for tests and diagnostics.
    size_t pendingBackendQueries() const { return _queries.size(); }
    size_t pendingClientQueries() const { return _clientQueries.size(); }

    // Test hook: the next backend query id is one more than this.
    static void setQueryCounter(uint64_t value);

public Q_SLOTS:
    void backendStatusChanged(QObject* sender);

private:
    struct BackendQuery {
        uint32_t handle;   // the client's query handle
        uint32_t clientId;
        QString backend;
    };
    using Backends = std::vector<std::pair<QString, uint32_t>>; // name, backend type

    Backends findImplementations(ClientSessionInfo& client, const kiv_sd_query_impl_t& query);
    void watchBackend(const QString& name);
    int backendInfo(ClientSessionInfo& client, const QString& name, kiv_psb_sd_info& info);
    static uint64_t clientQueryKey(uint32_t clientId, uint32_t handle) { return (uint64_t(clientId) << 32) | handle; }
    int sendFinalEvent(uint32_t clientId, uint32_t handle);
    // Backend ids still awaited by the request; the event goes out when none is left.
    int completeTypeDiscovery(uint32_t clientId, DiscoveredTypesClientData& data, uint64_t requestId);
    void dropAwaitedBackend(uint32_t backendId);
    // Whether a report of backend query id can still be delivered; one of a query whose client
    // went is dropped with a debug line.
    bool reportable(uint64_t id, const char* what);

    Logger& _logger;
    ServiceTemplates _templates;
    std::map<uint64_t, BackendQuery> _queries;
    std::map<uint64_t, QList<uint64_t>> _clientQueries;
    std::map<QString, QList<uint64_t>> _backends;
    // Backend queries ended because their client went, whose reports may still be on their way
    // (posted before the end); forgotten once those have run.
    std::set<uint64_t> _ownerGone;
    QSignalMapper* _mapper;
};

} // namespace kiv
