#pragma once

#include "core/Function.h"
#include "core/Service.h"
#include "l2/AnswerBudget.h"

#include "kiv/LocationInterface.h"
#include "kiv_internal_records.h"
#include "log/Logger.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>

namespace kiv {

// One location of one protocol on one interface.
struct LocationKey {
    uint64_t protoId;
    uint64_t netifId;
    QString id;
    bool operator<(const LocationKey& o) const
    {
        return std::tie(protoId, netifId, id) < std::tie(o.protoId, o.netifId, o.id);
    }
};

// A location record owned by the service, shared while the best location refers to it.
struct StoredLocation {
    kiv_location_t record;
    // Its size in a list answer, and whether clients see it (see AnswerBudget).
    uint64_t bytes = 0;
    bool listed = false;
    StoredLocation();
    ~StoredLocation();
    StoredLocation(const StoredLocation&) = delete;
    StoredLocation& operator=(const StoredLocation&) = delete;
};

uint64_t locationChangeMask(const kiv_location_t& a, const kiv_location_t& b);
uint64_t civicChangeMask(const kiv_loc_civic_t& a, const kiv_loc_civic_t& b);
bool isEmptyLocation(const kiv_location_t& location);
// CA type -> its change bits; 0 for a type without any.
uint64_t civicTypeMask(uint8_t caType);

// Keeps the locations the layer-2 protocols learn from the network, chooses the best one and
// tells clients about changes.
class LocationService : public ServiceImpl, public LocationInterface {
public:
    LocationService(ClientManager& clientManager, ProtocolManager& protocolManager);
    ~LocationService() override;
    QString name() const override { return QStringLiteral("Location"); }

    int getAll(ClientSessionInfo& client, kiv_location_list_t& out) override;
    int getBest(ClientSessionInfo& client, kiv_location_t& out) override;

    // Keeps the report's own location where it is handed over.
    int locArrived(ClientSessionInfo& client, Handed<kiv_psb_loc> report);
    int locChanged(ClientSessionInfo& client, const kiv_psb_loc& report);
    int locDeparted(ClientSessionInfo& client, const kiv_psb_loc& report);

    size_t storedLocations() const { return _locations.size(); }
    // Those stored that clients see: what one list answer carries.
    size_t listedLocations() const { return _listed.count(); }

private:
    using Stored = std::shared_ptr<StoredLocation>;
    using Locations = std::map<LocationKey, Stored>;

    static LocationKey keyOf(const kiv_psb_loc& report);
    QString describe(const kiv_psb_loc& report) const;
    // What storing a location means to clients, against the entry it replaces: it arrived in
    // their list, changed in it, left it (grown past what an answer carries; told here), or waits.
    enum class Outcome { Failed, Arrived, Changed, Left, Waiting };
    // Takes the location's content where takeable is set (the same record), else copies it;
    // kept receives the stored entry. hint: where the key is or would go (any position serves;
    // the right one spares a search of the table).
    Outcome store(Locations::iterator hint, const LocationKey& key, const kiv_location_t& location,
                  kiv_location_t* takeable, Stored& kept);
    // Removes a stored entry; true when clients saw it.
    bool remove(Locations::iterator it);
    // After room freed: lists waiting entries in key order while they fit, each an arrival.
    void listWaiting();
    void raiseLocationEvent(uint32_t code, const kiv_location_t& location, uint64_t mask);
    void raiseLocationRemoved(uint32_t code, const kiv_location_t& location);
    void updateBest();

    Logger& _logger;
    Locations _locations;
    Stored _best;
    AnswerBudget _listed;
    size_t _waiting = 0;
};

} // namespace kiv
