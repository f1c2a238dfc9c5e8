#pragma once

#include "core/CallDispatcher.h"

#include "log/Logger.h"
#include "kiv_internal_records.h"

#include <QObject>
#include <QStringList>

#include <cstdint>
#include <map>

namespace kiv {

class DNSSDQuery;

// Creates the DNS-SD queries; the tests put their own behind it.
class DNSSDAbstractQueryFactory {
public:
    virtual ~DNSSDAbstractQueryFactory() = default;
    virtual DNSSDQuery* create(uint32_t clientId, uint64_t id, QObject* parent, bool resolveInstances) = 0;
};

class DNSSDQueryFactory : public DNSSDAbstractQueryFactory {
public:
    DNSSDQuery* create(uint32_t clientId, uint64_t id, QObject* parent, bool resolveInstances) override;
};

// The running queries and type discoveries of the DNS-SD backend. Their reports become the
// service's internal records, posted to the event loop (never delivered inside a query's
// callback).
class DNSSDQueryManager : public QObject {
    Q_OBJECT

public:
    DNSSDQueryManager(DNSSDAbstractQueryFactory& factory, CallDispatcher& serviceDispatcher);
    ~DNSSDQueryManager() override;

    // 0, -5 when the id is in use, or the query's refusal (-3).
    int execute(uint32_t clientId, uint64_t id, const kiv_psb_sd_query_attr& attributes);
    // Deletes the query at once, without a completion.
    void cancel(uint64_t id);
    // 0, or -19 while the same client discovers the same domain.
    int discoverTypes(uint32_t clientId, const unsigned char* domain);
    void cancelTypesDiscovery(uint32_t clientId);

    size_t runningQueries() const { return _queries.size(); }
    size_t runningTypeDiscoveries() const { return _typeDiscoveries.size(); }

private:
    struct TypeDiscovery {
        QStringList types;
        DNSSDQuery* query;
        // More types came than one answer carries; said once.
        bool full = false;
    };
    void resultSlot(uint32_t clientId, uint64_t id, const kiv_psb_sd_query_result& record);
    void completedSlot(uint32_t clientId, uint64_t id);
    void errorSlot(int error);
    void typeDiscoveryResultSlot(uint32_t clientId, uint64_t key, const kiv_psb_sd_query_result& record);
    void typeDiscoveryCompletedSlot(uint32_t clientId, uint64_t key);

    DNSSDAbstractQueryFactory& _factory;
    CallDispatcher& _serviceDispatcher;
    std::map<uint64_t, DNSSDQuery*> _queries;
    std::map<uint64_t, TypeDiscovery> _typeDiscoveries;
    Logger& _logger;
};

} // namespace kiv
