#pragma once

#include "core/Function.h"
#include "core/Service.h"
#include "l2/AnswerBudget.h"

#include "kiv/NeighborInterface.h"
#include "kiv_internal_records.h"
#include "log/Logger.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kiv {

// A neighbour record owned by the cache, released with it.
struct OwnedNeighbor {
    kiv_nghbr_t record;
    // Its size in a list answer, and whether clients see it (see AnswerBudget).
    uint64_t bytes = 0;
    bool listed = false;
    OwnedNeighbor();
    ~OwnedNeighbor();
    OwnedNeighbor(const OwnedNeighbor&) = delete;
    OwnedNeighbor& operator=(const OwnedNeighbor&) = delete;
};

// One client's application TLV in the advertised list.
struct AppTlvEntry {
    kiv_app_spec_tlv_t tlv;
    uint32_t owner;
};

// The change bits of a neighbour, field by field (identity fields are not compared).
uint32_t nghbrChangeMask(const kiv_nghbr_t& before, const kiv_nghbr_t& after);
// Same interface, same protocol, same chassis and remote port.
bool isSameNeighbor(const kiv_nghbr_t& a, const kiv_nghbr_t& b);

// Keeps the neighbours the layer-2 protocols report and serves them to clients; keeps what the
// endpoint announces (its identity in [Neighbor], its clients' application needs and TLVs) and
// pushes those needs to the protocols.
class NeighborService : public ServiceImpl, public NeighborInterface {
public:
    NeighborService(ClientManager& clientManager, ProtocolManager& protocolManager);
    ~NeighborService() override;
    QString name() const override { return QStringLiteral("Neighbor"); }

    int getNeighbors(ClientSessionInfo& client, kiv_nghbr_list_t& out) override;
    int getNeighborByIf(ClientSessionInfo& client, const uint64_t& netifId, kiv_nghbr_list_t& out) override;
    int getEndpointInfo(ClientSessionInfo& client, kiv_endpoint_info_t& out) override;
    int setEndpointInfo(ClientSessionInfo& client, const kiv_endpoint_info_t& info) override;
    int setAppInfo(ClientSessionInfo& client, const kiv_app_info_impl_t& info) override;
    int getAppTlvs(ClientSessionInfo& client, kiv_app_spec_tlv_list_t& out) override;
    int setAppTlvs(ClientSessionInfo& client, const kiv_app_spec_tlv_list_t& list) override;
    int setSnmpInfo(ClientSessionInfo& client, const kiv_nghbr_snmp_info_t& info) override;
    int clientGone(ClientSessionInfo& client);

    // Keeps the report's own neighbour where it is handed over.
    int protoNghbrArrived(ClientSessionInfo& client, Handed<kiv_psb_nghbr> report);
    int protoNghbrChanged(ClientSessionInfo& client, const kiv_psb_nghbr& report);
    int protoNghbrDeparted(ClientSessionInfo& client, const kiv_psb_nghbr& report);
    int protoStarted(ClientSessionInfo& client);

    // The combined application information of all clients; 0, -1 or -7.
    int collateAppInfos(kiv_app_info_impl_t& out) const;
    size_t cachedNeighbors() const { return _cache.size(); }
    // Those of the cache that clients see: what one list answer carries.
    size_t listedNeighbors() const { return _listed.count(); }

    // The defaults of [Neighbor] (chassis name, software revision, model name).
    static void registerNeighborDefaults();

private:
    using Cache = std::multimap<uint64_t, std::unique_ptr<OwnedNeighbor>>;

    Cache::iterator find(const kiv_nghbr_t& record);
    Cache::iterator insert(const kiv_nghbr_t& record, std::unique_ptr<OwnedNeighbor> entry);
    void erase(Cache::iterator it);
    int pushAppInfos(ClientSessionInfo& client);
    int pushAppTlvs(ClientSessionInfo& client);
    void removeClientAppTlvs(uint32_t clientId);
    AppTlvEntry* findAppTlv(uint16_t tag);
    void raiseNghbrEvent(uint32_t code, const kiv_nghbr_t& record);
    int listNeighbors(Cache::const_iterator begin, Cache::const_iterator end, size_t count, kiv_nghbr_list_t& out) const;
    // Lists the entry when it fits the answer. An arriving entry that does not waits (counted and
    // logged); a waiting one that now fits stops waiting.
    bool tryToList(OwnedNeighbor& entry, bool arriving);
    // A listed entry whose new record no longer fits: clients are told it departed.
    void leftTheList(OwnedNeighbor& old);
    // After room freed: lists waiting entries in cache order while they fit, each an arrival.
    void listWaiting();

    Logger& _logger;
    Cache _cache;
    // The cache's entries by the hash of their identity: a report finds its neighbour without
    // walking the others.
    std::unordered_multimap<size_t, Cache::iterator> _byIdentity;
    AnswerBudget _listed;
    size_t _waiting = 0;
    std::map<uint32_t, kiv_app_info_impl_t> _appInfos;
    std::vector<AppTlvEntry> _appTlvs;
};

} // namespace kiv
