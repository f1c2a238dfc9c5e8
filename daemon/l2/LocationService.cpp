/*
 * Keeps the locations the protocols report, one per protocol, interface and id, and decides which
 * of them clients may see. It raises an event to subscribers for each change. locArrived,
 * locChanged and locDeparted each look the report up in a key-ordered table, call store or remove,
 * raise events and end with updateBest. store and remove keep the AnswerBudget of listed bytes and
 * the _waiting count in step, and listWaiting lists held-back entries once room frees. Change
 * masks come from locationChangeMask, which compares the parts of two records by their XDR
 * encoding and, for civic parts, compares CA type by CA type through a table built once from
 * civicPairs.
 */
#include "l2/LocationService.h"

#include "core/SubscriptionRegistry.h"

#include "capi/KivUtil.h"
#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"
#include "log/InputLog.h"
#include "xdr/XdrRecord.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kiv {

namespace {

// Change-mask bits for the parts of a location. None of them overlaps a bit in civicPairs, so one
// mask can carry both parts and CA types.
constexpr uint64_t stringBit = 0x1;
constexpr uint64_t elinBit = 0x2;
constexpr uint64_t civicBit = 0x4;
constexpr uint64_t geoBit = 0x8;
constexpr uint64_t countryBit = 0x0010000000000000ull;
constexpr uint64_t customBit = 0x0020000000000000ull;

// The CA types whose changes clients can tell apart, with their bits; pairs of one type are
// ORed together.
constexpr std::pair<uint8_t, uint64_t> civicPairs[] = {
    {0, 0x10}, {1, 0x20}, {1, 0x40}, {2, 0x80}, {2, 0x100}, {3, 0x200}, {3, 0x400}, {4, 0x800}, {4, 0x1000},
    {5, 0x2000}, {5, 0x4000}, {6, 0x8000}, {16, 0x10000}, {17, 0x20000}, {18, 0x40000}, {19, 0x80000},
    {20, 0x100000}, {21, 0x200000}, {22, 0x400000}, {23, 0x800000}, {24, 0x1000000}, {25, 0x2000000},
    {26, 0x4000000}, {27, 0x8000000}, {28, 0x10000000}, {29, 0x20000000}, {30, 0x40000000}, {31, 0x80000000},
    {32, 0x0040000000000000ull}, {33, 0x100000000ull}, {34, 0x200000000ull}, {35, 0x400000000ull},
    {36, 0x800000000ull}, {37, 0x1000000000ull}, {38, 0x2000000000ull}, {39, 0x4000000000ull},
    {128, 0x8000000000ull}, {40, 0x10000000000ull}, {41, 0x20000000000ull}, {42, 0x40000000000ull},
    {43, 0x80000000000ull}, {44, 0x100000000000ull}, {200, 0x200000000000ull}, {201, 0x400000000000ull},
    {201, 0x800000000000ull}, {202, 0x0080000000000000ull}, {202, 0x0080000000000000ull},
    {203, 0x1000000000000ull}, {203, 0x2000000000000ull}, {204, 0x4000000000000ull}, {204, 0x8000000000000ull}};

// Slot i holds the OR of every civicPairs bit given for CA type i. For example, type 3 gives 0x200
// | 0x400 = 0x600, and a type the table does not name keeps 0. With 256 slots, any uint8_t type
// indexes it directly.
struct CivicMaskTable {
    uint64_t masks[256] = {};
    CivicMaskTable()
    {
        for (const auto& p : civicPairs)
            masks[p.first] |= p.second;
    }
};

// Built on first use as a function-local static, so the table is filled before any caller reads
// it, whatever the order of static initialisation.
const CivicMaskTable& civicMasks()
{
    static const CivicMaskTable table;
    return table;
}

// Two records match when their encoded bytes do, which follows the content pointers lead to rather
// than the pointer values.
template <class T>
bool sameEncoding(const T& a, const T& b)
{
    return encodeXdr(a) == encodeXdr(b);
}

// Two null pointers match, a null and a non-null pointer differ, and two present records are
// compared by encoding.
template <class T>
bool sameOptional(const T* a, const T* b)
{
    if (!a || !b)
        return a == b;
    return sameEncoding(*a, *b);
}

bool equalTexts(const unsigned char* a, const unsigned char* b)
{
    return kiv_streq(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

// A null text and an empty one both count as empty here.
bool emptyText(const unsigned char* t) { return !t || !*t; }

// Every pointer is null, so comparing a record against this one flags each part the record
// carries.
const kiv_location_t& emptyLocation()
{
    static const kiv_location_t empty = [] {
        kiv_location_t l;
        std::memset(&l, 0, sizeof l);
        return l;
    }();
    return empty;
}

} // namespace

// Zeroed so that freeXdrRecord in the destructor finds null pointers wherever no copy filled the
// record.
StoredLocation::StoredLocation() { std::memset(&record, 0, sizeof record); }
StoredLocation::~StoredLocation() { freeXdrRecord(record); }

uint64_t civicTypeMask(uint8_t caType) { return civicMasks().masks[caType]; }

// Compares the country codes on their first two characters. Each CA type in a is then matched with
// the first element of that type in b, and the type's bits are added when b lacks it or encodes it
// differently. Last, each type in b that a lacks adds its bits. Example: same country, a holds
// type 3 "X" and b holds type 3 "Y", so the result is 0x600. A change to a type without bits adds
// nothing.
uint64_t civicChangeMask(const kiv_loc_civic_t& a, const kiv_loc_civic_t& b)
{
    uint64_t mask = strncmp(a.country_code, b.country_code, 2) != 0 ? countryBit : 0;
    // A linear search in which the first element of the type wins, so a repeated type in b is only
    // looked at once.
    auto findIn = [](const kiv_loc_civic_t& c, uint8_t type) -> const kiv_loc_catype_t* {
        for (uint16_t i = 0; i < c.num_catypes; ++i)
            if (c.catypes[i].catype == type)
                return &c.catypes[i];
        return nullptr;
    };
    for (uint16_t i = 0; i < a.num_catypes; ++i) {
        const kiv_loc_catype_t* other = findIn(b, a.catypes[i].catype);
        if (!other || !sameEncoding(a.catypes[i], *other))
            mask |= civicTypeMask(a.catypes[i].catype);
    }
    for (uint16_t i = 0; i < b.num_catypes; ++i)
        if (!findIn(a, b.catypes[i].catype))
            mask |= civicTypeMask(b.catypes[i].catype);
    return mask;
}

// Sets one bit per differing part. The per-CA-type civic bits are only added when both records
// have a civic part; when only one has it, just civicBit is set.
uint64_t locationChangeMask(const kiv_location_t& a, const kiv_location_t& b)
{
    uint64_t mask = 0;
    if (!equalTexts(a.string, b.string))
        mask |= stringBit;
    if (!equalTexts(a.elin, b.elin))
        mask |= elinBit;
    if (!sameOptional(a.civic, b.civic)) {
        mask |= civicBit;
        if (a.civic && b.civic)
            mask |= civicChangeMask(*a.civic, *b.civic);
    }
    if (!sameOptional(a.geospatial, b.geospatial))
        mask |= geoBit;
    if (!sameOptional(a.custom, b.custom))
        mask |= customBit;
    return mask;
}

// Empty means no civic, geospatial or custom part and no elin or string text, whether those texts
// are null or empty.
bool isEmptyLocation(const kiv_location_t& l)
{
    return !l.civic && !l.geospatial && !l.custom && emptyText(l.elin) && emptyText(l.string);
}

// Both function tables call into this object, hence their removal in the destructor.
LocationService::LocationService(ClientManager& clientManager, ProtocolManager& protocolManager)
    : ServiceImpl(clientManager, protocolManager)
    , _logger(LoggerRepository::getLogger("server.services.location"))
{
    contract::registerLocationClientFunctions(_clientFunctions, this);
    contract::registerLocationServiceFunctions(_internalFunctions, this);
}

// Unregistered before any member is destroyed.
LocationService::~LocationService()
{
    _clientFunctions.unregisterAll();
    _internalFunctions.unregisterAll();
}

// A null id gives a null QString, which compares equal to an empty one, so a null id and an empty
// id share a key.
LocationKey LocationService::keyOf(const kiv_psb_loc& report)
{
    return {report.location.proto_id, report.location.netif_id, report.id ? QString::fromUtf8(report.id) : QString()};
}

QString LocationService::describe(const kiv_psb_loc& report) const
{
    return QStringLiteral("Location on proto ") + QString::number(report.location.proto_id) + QStringLiteral(" interface ")
        + QString::number(report.location.netif_id) + QStringLiteral(" id ") + QString::fromUtf8(report.id);
}

LocationService::Outcome LocationService::store(Locations::iterator hint, const LocationKey& key,
                                                const kiv_location_t& location, kiv_location_t* takeable, Stored& kept)
{
    const uint64_t netifId = location.netif_id;
    auto copy = std::make_shared<StoredLocation>();
    // The copy is made first, so if it fails the table and the counters are untouched.
    if (!(takeable ? takeXdrRecord(*takeable, copy->record, &copy->bytes)
                   : copyXdrRecord(location, copy->record, &copy->bytes))) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Cannot copy a location, report dropped"));
        return Outcome::Failed;
    }
    kept = copy;
    // For a new key this inserts a null entry, which the branches below tell apart from an
    // existing one.
    Stored& place = _locations.try_emplace(hint, key)->second;
    Outcome outcome;
    // An entry clients already see keeps its share of the budget, resized from its old size to the
    // new one. Left means the new size no longer fits.
    if (place && place->listed) {
        copy->listed = _listed.resize(place->bytes, copy->bytes);
        outcome = copy->listed ? Outcome::Changed : Outcome::Left;
    } else {
        // A new entry or a waiting one has to find room anew.
        copy->listed = _listed.take(copy->bytes);
        outcome = copy->listed ? Outcome::Arrived : Outcome::Waiting;
        // Only two of the four cases move the count: a waiting entry that is now listed leaves it,
        // and a new entry that waits joins it. A waiting entry that still waits, or a new one
        // listed at once, leaves the count as it was.
        if (place && copy->listed)
            --_waiting;
        else if (!place && !copy->listed)
            ++_waiting;
    }
    // The old entry stays alive in old until the method returns, so the removal event below can
    // still read its record.
    Stored old = std::exchange(place, std::move(copy));
    // Clients saw the old record, so they are told it went, and the freed room may then let
    // waiting entries in.
    if (outcome == Outcome::Left) {
        ++_waiting;
        KIV_LOG(_logger, Logger::warn,
                QStringLiteral("Location list full: a location of interface ") + QString::number(netifId)
                    + QStringLiteral(" id ") + key.id + QStringLiteral(" grew past it and is held back"));
        raiseLocationRemoved(KIV_EVENT_LOCATION_CHANGED, old->record);
        listWaiting();
    } else if (outcome == Outcome::Waiting && !old) {
        KIV_LOG(_logger, Logger::warn,
                QStringLiteral("Location list full (") + QString::number(_listed.count()) + QStringLiteral(" locations, ")
                    + QString::number(_listed.bytes()) + QStringLiteral(" bytes): the location of interface ")
                    + QString::number(netifId) + QStringLiteral(" id ") + key.id
                    + QStringLiteral(" is held back until there is room"));
    }
    return outcome;
}

// Erasing drops the table's reference, so a caller that needs the record afterwards must hold its
// own.
bool LocationService::remove(Locations::iterator it)
{
    const bool listed = it->second->listed;
    if (listed)
        _listed.give(it->second->bytes);
    else
        --_waiting;
    _locations.erase(it);
    return listed;
}

// Each round lists, in key order, the first waiting entry that fits, so a small entry later in the
// table may go ahead of a larger, earlier one that still does not fit. The loop ends when nothing
// waits or nothing that waits fits.
void LocationService::listWaiting()
{
    while (_waiting != 0) {
        // Looked up afresh each time: a listener of the event may change the table.
        auto it = std::find_if(_locations.begin(), _locations.end(), [this](const auto& e) {
            return !e.second->listed && _listed.fits(e.second->bytes);
        });
        if (it == _locations.end())
            return;
        it->second->listed = _listed.take(it->second->bytes);
        --_waiting;
        KIV_LOG(_logger, Logger::info,
                QStringLiteral("The location of interface ") + QString::number(it->first.netifId) + QStringLiteral(" id ")
                    + it->first.id + QStringLiteral(" listed now that there is room"));
        // Keeps the entry alive through the event in case a listener removes it from the table.
        Stored keep = it->second;
        raiseLocationEvent(KIV_EVENT_LOCATION_CHANGED, keep->record, 0);
    }
}

// Nothing is copied when no client subscribes. A mask of 0 stands for an arrival: the record is
// compared with the all-zero location, so every part it carries is flagged. For example, a
// location with civic and geospatial parts gets at least civicBit | geoBit = 0xC.
void LocationService::raiseLocationEvent(uint32_t code, const kiv_location_t& location, uint64_t mask)
{
    if (!_clientManager.getSubscriptionRegistry().hasSubscriber(code))
        return;
    XdrRecord<kiv_location_t> copy;
    if (!copyXdrRecord(location, copy.value)) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Cannot copy a location for its event, event dropped"));
        return;
    }
    copy.value.change_mask = mask ? mask : locationChangeMask(location, emptyLocation());
    _clientManager.getSubscriptionRegistry().dispatch(code, copy.value, 0);
}

// Sends a copy without its texts, civic part and geospatial part; the rest, ids included, stays so
// clients can tell which location went.
void LocationService::raiseLocationRemoved(uint32_t code, const kiv_location_t& location)
{
    if (!_clientManager.getSubscriptionRegistry().hasSubscriber(code))
        return;
    XdrRecord<kiv_location_t> copy;
    if (!copyXdrRecord(location, copy.value)) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Cannot copy a location for its event, event dropped"));
        return;
    }
    kiv_location_t& l = copy.value;
    std::free(l.string);
    std::free(l.elin);
    l.string = nullptr;
    l.elin = nullptr;
    if (l.civic) {
        freeXdrRecord(*l.civic);
        std::free(l.civic);
        l.civic = nullptr;
    }
    std::free(l.geospatial);
    l.geospatial = nullptr;
    _clientManager.getSubscriptionRegistry().dispatch(code, l, 0);
}

// The best location is the first listed entry in key order: lowest proto, then interface, then id.
void LocationService::updateBest()
{
    // The best is the first location clients see.
    const auto firstListed = std::find_if(_locations.begin(), _locations.end(), [](const auto& e) { return e.second->listed; });
    if (firstListed == _locations.end()) {
        // Moved out of _best before the event, so a listener that asks for the best already finds
        // none.
        if (_best) {
            Stored old = std::move(_best);
            raiseLocationRemoved(KIV_EVENT_BEST_LOCATION_CHANGED, old->record);
        }
        return;
    }
    const Stored& first = firstListed->second;
    // A stored record never changes in place: the same entry is the same location.
    if (_best && (_best == first || sameEncoding(_best->record, first->record)))
        return;
    // Against a previous best, the mask marks what changed. With no previous best it stays 0, and
    // raiseLocationEvent then flags every part present.
    const uint64_t mask = _best ? locationChangeMask(_best->record, first->record) : 0;
    _best = first;
    KIV_LOG_INPUT(_logger, Logger::info,
                  QStringLiteral("Best location changed to proto ") + QString::number(_best->record.proto_id)
                      + QStringLiteral(" interface ") + QString::number(_best->record.netif_id));
    // This copy of the pointer keeps the record alive through dispatch even if a listener causes
    // _best to change.
    Stored keep = _best;
    raiseLocationEvent(KIV_EVENT_BEST_LOCATION_CHANGED, keep->record, mask);
}

// Always ends in updateBest, even for an empty location, which is logged but not stored.
int LocationService::locArrived(ClientSessionInfo&, Handed<kiv_psb_loc> handed)
{
    const kiv_psb_loc& report = handed.record;
    const kiv_location_t& l = report.location;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("LocationService::locArrived(") + QString::number(l.netif_id) + QLatin1Char(')'));
    const LocationKey key = keyOf(report);
    // One search of the table: where the key is or would go serves as the place to store it.
    const auto at = _locations.lower_bound(key);
    // A key already present is only logged; store then treats the report as a replacement of that
    // entry.
    if (at != _locations.end() && !(key < at->first))
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("Received a locArrived for a location we already had on interface ") + QString::number(l.netif_id)
                          + QStringLiteral(" from protocol ") + QString::number(l.proto_id));
    if (isEmptyLocation(l)) {
        KIV_LOG_INPUT(_logger, Logger::info,
                      QStringLiteral("Proto ") + QString::number(l.proto_id) + QStringLiteral(" sent us an empty location on interface ")
                          + QString::number(l.netif_id) + QStringLiteral(" id ") + key.id);
    } else {
        KIV_LOG_INPUT(_logger, Logger::info, describe(report) + QStringLiteral(" added"));
        // The stored entry stands for the report from here on: it may have taken its content.
        Stored kept;
        // With takeable set, the record's content may move into the stored entry, so the event
        // below reads kept rather than the report.
        const Outcome outcome = store(at, key, l, handed.takeable ? &handed.takeable->location : nullptr, kept);
        // store has already announced Left, and a Waiting entry stays unseen, so only these two
        // outcomes are announced here, with mask 0 flagging every part present.
        if (outcome == Outcome::Arrived || outcome == Outcome::Changed)
            raiseLocationEvent(KIV_EVENT_LOCATION_CHANGED, kept->record, 0);
    }
    updateBest();
    return 0;
}

int LocationService::locChanged(ClientSessionInfo& client, const kiv_psb_loc& report)
{
    const kiv_location_t& l = report.location;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("LocationService::locChanged(") + QString::number(l.netif_id) + QLatin1Char(')'));
    const LocationKey key = keyOf(report);
    auto it = _locations.find(key);
    // A change of a location never seen is its arrival: an empty one is never stored.
    if (it == _locations.end())
        return locArrived(client, Handed<kiv_psb_loc>{report, nullptr});
    // An empty report removes the entry. The removal event is built from the report, whose parts
    // are already empty.
    if (isEmptyLocation(l)) {
        KIV_LOG_INPUT(_logger, Logger::info, describe(report) + QStringLiteral(" removed"));
        if (remove(it)) {
            raiseLocationRemoved(KIV_EVENT_LOCATION_CHANGED, l);
            listWaiting();
        }
        updateBest();
        return 0;
    }
    KIV_LOG_INPUT(_logger, Logger::info, describe(report) + QStringLiteral(" changed"));
    // Taken against the stored record before store replaces it.
    const uint64_t mask = locationChangeMask(it->second->record, l);
    Stored kept;
    // Failed and Waiting give clients nothing new, and Left was announced inside store. Arrived
    // means a waiting entry now fits, so it is told as a new location with every part flagged.
    switch (store(it, key, l, nullptr, kept)) {
    case Outcome::Failed:
    case Outcome::Waiting:
        return 0;
    case Outcome::Left:
        updateBest();
        return 0;
    case Outcome::Arrived:
        raiseLocationEvent(KIV_EVENT_LOCATION_CHANGED, l, 0);
        updateBest();
        return 0;
    case Outcome::Changed:
        break;
    }
    // After Changed, a mask of 0 means the records match part by part. The stored record is still
    // replaced, but no event is raised and the best is not recomputed.
    if (mask == 0) {
        KIV_LOG_INPUT(_logger, Logger::info,
                      QStringLiteral("The proto ") + QString::number(l.proto_id) + QStringLiteral(" told us a location on interface ")
                          + QString::number(l.netif_id) + QStringLiteral(" id ") + key.id
                          + QStringLiteral(" changed, but no change was found"));
        return 0;
    }
    raiseLocationEvent(KIV_EVENT_LOCATION_CHANGED, l, mask);
    updateBest();
    return 0;
}

// An unknown key is only logged. gone keeps the record alive past remove, so the removal event can
// be built from it.
int LocationService::locDeparted(ClientSessionInfo&, const kiv_psb_loc& report)
{
    const kiv_location_t& l = report.location;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("LocationService::locDeparted(") + QString::number(l.netif_id) + QLatin1Char(')'));
    const LocationKey key = keyOf(report);
    auto it = _locations.find(key);
    if (it == _locations.end()) {
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("Received a locDeparted for a location we never saw on interface ") + QString::number(l.netif_id)
                          + QStringLiteral(" id ") + key.id + QStringLiteral(" from protocol ") + QString::number(l.proto_id));
        return 0;
    }
    KIV_LOG_INPUT(_logger, Logger::info, describe(report) + QStringLiteral(" removed"));
    Stored gone = it->second;
    if (remove(it)) {
        raiseLocationRemoved(KIV_EVENT_LOCATION_CHANGED, gone->record);
        listWaiting();
    }
    updateBest();
    return 0;
}

// The array holds _listed.count() slots, the number of listed entries, and only listed entries are
// copied into it, in key order. With none listed, the answer is an empty list with a null array
// and KIV_OK.
int LocationService::getAll(ClientSessionInfo&, kiv_location_list_t& out)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("LocationService::getAll()"));
    out.num_locs = 0;
    out.locs = nullptr;
    if (_listed.count() == 0)
        return KIV_OK;
    out.locs = static_cast<kiv_location_t*>(std::calloc(_listed.count(), sizeof(kiv_location_t)));
    if (!out.locs) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("No more memory in LocationService::getAll"));
        return KIV_ERR_NO_MEMORY;
    }
    for (const auto& entry : _locations) {
        if (!entry.second->listed)
            continue;
        if (!copyXdrRecord(entry.second->record, out.locs[out.num_locs]))
            return KIV_ERR_FAILED;
        ++out.num_locs;
    }
    return KIV_OK;
}

// With no listed location there is no best, and the call returns KIV_ERR_RESOURCE_UNAVAILABLE.
int LocationService::getBest(ClientSessionInfo&, kiv_location_t& out)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("LocationService::getBest()"));
    if (!_best)
        return KIV_ERR_RESOURCE_UNAVAILABLE;
    return copyXdrRecord(_best->record, out) ? KIV_OK : KIV_ERR_FAILED;
}

} // namespace kiv
