/*
 * Keeps the neighbours the layer-2 protocols report, decides which of them fit in a list answer,
 * and raises arrived, changed and departed events to clients. It also keeps the endpoint
 * description in the configuration, along with the application information and TLVs that clients
 * set for the protocols. Stored neighbours live in _cache, keyed by interface, while _byIdentity
 * indexes them by a hash of interface, protocol, chassis and remote port; find, insert and erase
 * keep the two in step. _listed budgets the bytes of listed entries and _waiting counts held-back
 * ones, and tryToList, leftTheList and listWaiting move entries between those states. Per-client
 * app info and TLVs are collated and broadcast to the protocols' AppInfoSet and AppTlvsSet
 * functions when they change, when a protocol starts and when a client goes.
 */
#include "l2/NeighborService.h"

#include "l2/Layer2Adapter.h"

#include "core/ProtocolInstance.h"
#include "core/SubscriptionRegistry.h"

#include "capi/KivUtil.h"
#include "capi/NetAddr.h"
#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"
#include "log/InputLog.h"
#include "platform/OsInfo.h"
#include "xdr/XdrRecord.h"

#include <QNetworkInterface>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace kiv {

namespace {

// Configuration section that holds the endpoint description, its defaults and the SNMP values.
const QString section = QStringLiteral("Neighbor");

template <class T>
bool sameEncoding(const T& a, const T& b)
{
    return encodeXdr(a) == encodeXdr(b);
}

QString text(const unsigned char* value) { return QStringFromUtf8(value); }

// Chassis name and remote port joined by a slash, used only in log lines.
QString identity(const kiv_nghbr_t& nghbr)
{
    return text(nghbr.chassis_name) + QLatin1Char('/') + text(nghbr.remote_if_name);
}

QString identity(const kiv_psb_nghbr& report) { return identity(report.nghbr); }

// Compared through kiv_streq, unlike sameText below, which keeps null and empty texts apart.
bool equalTexts(const unsigned char* a, const unsigned char* b)
{
    return kiv_streq(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

// Texts that end up in the configuration file: a line break or other control character would
// change what the file says.
bool hasControlCharacter(const unsigned char* value)
{
    // A null text has nothing to refuse. Bytes of 0x80 and above pass, so UTF-8 text is kept,
    // while a text holding a line feed (0x0a) or DEL (0x7f) is refused.
    if (!value)
        return false;
    for (const unsigned char* p = value; *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

template <class T>
T* allocArray(size_t count)
{
    // A count of 0 still allocates one element, so a null result always means the allocation
    // failed.
    return static_cast<T*>(std::calloc(count ? count : 1, sizeof(T)));
}

// The stored copy of a reported neighbour and its size in a list answer, which the copy pass
// counts as it copies: no second pass over the record to size it.
bool copyNeighbor(const kiv_nghbr_t& source, OwnedNeighbor& entry)
{
    return copyXdrRecord(source, entry.record, &entry.bytes);
}

// The report's own neighbour where the caller handed it over, else a copy.
bool keepNeighbor(const Handed<kiv_psb_nghbr>& report, OwnedNeighbor& entry)
{
    if (report.takeable)
        return takeXdrRecord(report.takeable->nghbr, entry.record, &entry.bytes);
    return copyNeighbor(report.record.nghbr, entry);
}

int noMemory(Logger& logger, const char* where)
{
    // Logs and returns the error code, so a caller can do both in one return statement.
    KIV_LOG(logger, Logger::error, QStringLiteral("No more memory in ") + QLatin1String(where));
    return KIV_ERR_NO_MEMORY;
}

} // namespace

// Zeroed so that freeXdrRecord in the destructor finds null pointers wherever no copy filled the
// record.
OwnedNeighbor::OwnedNeighbor() { std::memset(&record, 0, sizeof record); }
OwnedNeighbor::~OwnedNeighbor() { freeXdrRecord(record); }

bool isSameNeighbor(const kiv_nghbr_t& a, const kiv_nghbr_t& b)
{
    // A neighbour's identity is its interface, protocol, chassis and remote port; every other
    // field may change without making it a different neighbour.
    return a.netif_id == b.netif_id && a.proto_id == b.proto_id && equalTexts(a.chassis_name, b.chassis_name)
        && equalTexts(a.remote_if_name, b.remote_if_name);
}

// Sets one bit per group of fields that differ. For example, records that differ only in mtu and
// cos give 0x0008 | 0x0800 = 0x0808. Addresses form one group: net_addr is compared byte for byte
// and the address list by encoding.
uint32_t nghbrChangeMask(const kiv_nghbr_t& a, const kiv_nghbr_t& b)
{
    uint32_t mask = 0;
    if (!sameEncoding(a.physical_addr, b.physical_addr))
        mask |= 0x0001;
    if (std::memcmp(&a.net_addr, &b.net_addr, sizeof a.net_addr) != 0 || !sameEncoding(a.addresses, b.addresses))
        mask |= 0x0002;
    if (!equalTexts(a.local_if_name, b.local_if_name))
        mask |= 0x0004;
    if (a.mtu != b.mtu)
        mask |= 0x0008;
    if (a.sys_cap.capabilities != b.sys_cap.capabilities || a.sys_cap.enabled != b.sys_cap.enabled)
        mask |= 0x0010;
    if (!sameEncoding(a.phy_layer_info, b.phy_layer_info))
        mask |= 0x0020;
    if (!sameEncoding(a.vlan_info_tags, b.vlan_info_tags))
        mask |= 0x0040;
    if (!sameEncoding(a.device_info, b.device_info))
        mask |= 0x0080;
    if (a.ext_trust_support != b.ext_trust_support)
        mask |= 0x0100;
    if (!sameEncoding(a.spec_tlvs, b.spec_tlvs))
        mask |= 0x0200;
    if (a.second_port_status != b.second_port_status)
        mask |= 0x0400;
    if (a.cos != b.cos)
        mask |= 0x0800;
    if (!sameEncoding(a.mgmt_addresses, b.mgmt_addresses))
        mask |= 0x1000;
    return mask;
}

void NeighborService::registerNeighborDefaults()
{
    // Does nothing until the configuration is initialised. The defaults describe the host's
    // operating system, product and system name.
    if (!DynConf::initialized())
        return;
    DynConf& conf = DynConf::instance();
    conf.setDefaultValue(section, QStringLiteral("sw_rev"), Layer2Adapter::osDescription());
    conf.setDefaultValue(section, QStringLiteral("model_name"), Layer2Adapter::productDescription());
    conf.setDefaultValue(section, QStringLiteral("chassis_name"), Layer2Adapter::systemName());
}

NeighborService::NeighborService(ClientManager& clientManager, ProtocolManager& protocolManager)
    : ServiceImpl(clientManager, protocolManager)
    , _logger(LoggerRepository::getLogger("server.services.neighbor"))
{
    // Registered once here, so the chassis name is the same before and after a first client call.
    registerNeighborDefaults();
    contract::registerNeighborClientFunctions(_clientFunctions, this, !isMultiClientMode());
    contract::registerNeighborServiceFunctions(_internalFunctions, this);
}

NeighborService::~NeighborService()
{
    // The app info and TLV records are plain XDR records held in containers, so they are freed
    // here by hand.
    _clientFunctions.unregisterAll();
    _internalFunctions.unregisterAll();
    for (auto& entry : _appInfos)
        freeXdrRecord(entry.second);
    for (AppTlvEntry& entry : _appTlvs)
        freeXdrRecord(entry.tlv);
}

namespace {

// What isSameNeighbor compares: interface, protocol, chassis and remote port, a null text apart
// from an empty one. Hashed from the record's own fields, so that neither a lookup nor a stored
// neighbour needs a key of its own.
bool sameText(const unsigned char* a, const unsigned char* b)
{
    if (!a || !b)
        return a == b;
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0;
}

bool sameIdentity(const kiv_nghbr_t& a, const kiv_nghbr_t& b)
{
    return a.netif_id == b.netif_id && a.proto_id == b.proto_id && sameText(a.chassis_name, b.chassis_name)
        && sameText(a.remote_if_name, b.remote_if_name);
}

size_t textHash(const unsigned char* text)
{
    // A null text gets a fixed value of its own, so it does not hash like an empty text.
    if (!text)
        return 0x9e3779b9u;
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(text)));
}

size_t identityHash(const kiv_nghbr_t& n)
{
    // Hash collisions are harmless, since find checks every candidate with sameIdentity.
    size_t h = std::hash<uint64_t>()(uint64_t(n.netif_id)) ^ (size_t(n.proto_id) << 1);
    h = h * 31 + textHash(n.chassis_name);
    return h * 31 + textHash(n.remote_if_name);
}

} // namespace

NeighborService::Cache::iterator NeighborService::find(const kiv_nghbr_t& record)
{
    // Looks only at entries with the same hash and compares the identity of each; returns
    // _cache.end() when none matches.
    const auto range = _byIdentity.equal_range(identityHash(record));
    for (auto i = range.first; i != range.second; ++i)
        if (sameIdentity(i->second->second->record, record))
            return i->second;
    return _cache.end();
}

NeighborService::Cache::iterator NeighborService::insert(const kiv_nghbr_t& record, std::unique_ptr<OwnedNeighbor> entry)
{
    // After the entries of its interface: insertion into a multimap keeps arrival order.
    const auto it = _cache.emplace(record.netif_id, std::move(entry));
    // The index stores the returned cache iterator, so erase can find this exact entry among
    // others with the same hash.
    _byIdentity.emplace(identityHash(record), it);
    return it;
}

void NeighborService::erase(Cache::iterator it)
{
    // The hash is taken from the record before the entry, and the record with it, is erased. Among
    // entries with that hash, only the one holding this very iterator is removed.
    const auto range = _byIdentity.equal_range(identityHash(it->second->record));
    for (auto i = range.first; i != range.second; ++i) {
        if (i->second == it) {
            _byIdentity.erase(i);
            break;
        }
    }
    _cache.erase(it);
}

void NeighborService::raiseNghbrEvent(uint32_t code, const kiv_nghbr_t& record)
{
    // Dispatched straight from the record given, with no subscriber check and no copy.
    _clientManager.getSubscriptionRegistry().dispatch(code, record, 0);
}

int NeighborService::protoNghbrArrived(ClientSessionInfo&, Handed<kiv_psb_nghbr> handed)
{
    const kiv_psb_nghbr& report = handed.record;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("NeighborService::protoNghbrArrived(") + QString::number(report.netif) + QStringLiteral(", ")
                + identity(report) + QLatin1Char(')'));
    auto copy = std::make_unique<OwnedNeighbor>();
    // A failed copy drops the report and changes nothing.
    if (!keepNeighbor(handed, *copy)) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Cannot copy the neighbor ") + identity(report) + QStringLiteral(", report dropped"));
        return 0;
    }
    // From here on the stored record stands for the report, whose content it may have taken; the
    // event is raised from it, as listeners never change the cache.
    const OwnedNeighbor& kept = *copy;
    auto it = find(kept.record);
    // A new neighbour counts as arriving: if it does not fit, it joins _waiting and no event is
    // raised.
    if (it == _cache.end()) {
        OwnedNeighbor& entry = *insert(kept.record, std::move(copy))->second;
        if (tryToList(entry, true))
            raiseNghbrEvent(KIV_EVENT_NGHBR_ARRIVED, entry.record);
        return 0;
    }
    // A repeated arrival is logged, but its record still replaces the stored one.
    KIV_LOG_INPUT(_logger, Logger::error, QStringLiteral("Neighbor already in the cache: ") + identity(kept.record));
    // A waiting entry is replaced and tried again; it was already counted in _waiting.
    if (!it->second->listed) {
        it->second = std::move(copy);
        if (tryToList(*it->second, false))
            raiseNghbrEvent(KIV_EVENT_NGHBR_ARRIVED, it->second->record);
        return 0;
    }
    // A listed entry is resized in the budget from its old size. If it still fits, it is replaced
    // without any event; otherwise clients see the old record depart.
    const uint64_t before = it->second->bytes;
    copy->listed = _listed.resize(before, copy->bytes);
    std::unique_ptr<OwnedNeighbor> old = std::exchange(it->second, std::move(copy));
    if (!it->second->listed)
        leftTheList(*old);
    return 0;
}

int NeighborService::protoNghbrChanged(ClientSessionInfo&, const kiv_psb_nghbr& report)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("NeighborService::protoNghbrChanged(") + QString::number(report.netif) + QStringLiteral(", ")
                + identity(report) + QLatin1Char(')'));
    auto it = find(report.nghbr);
    // Unlike an arrival, a change for an unknown neighbour is ignored.
    if (it == _cache.end()) {
        KIV_LOG_INPUT(_logger, Logger::info, QStringLiteral("Neighbor not in the cache: ") + identity(report));
        return 0;
    }
    // Taken against the stored record before the copy replaces it.
    const uint32_t mask = nghbrChangeMask(it->second->record, report.nghbr);
    auto copy = std::make_unique<OwnedNeighbor>();
    if (!copyNeighbor(report.nghbr, *copy)) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Cannot copy the neighbor ") + identity(report) + QStringLiteral(", report dropped"));
        return 0;
    }
    // Clients have not seen a waiting neighbour: its change is news only once it is listed.
    if (!it->second->listed) {
        it->second = std::move(copy);
        if (tryToList(*it->second, false))
            raiseNghbrEvent(KIV_EVENT_NGHBR_ARRIVED, report.nghbr);
        return 0;
    }
    // Resized from the stored size to the new one. A failure means the grown record no longer
    // fits, so clients see it depart.
    copy->listed = _listed.resize(it->second->bytes, copy->bytes);
    std::unique_ptr<OwnedNeighbor> old = std::exchange(it->second, std::move(copy));
    if (!it->second->listed) {
        leftTheList(*old);
        return 0;
    }
    // The record has already been replaced, but with no difference found no event is raised.
    if (mask == 0) {
        KIV_LOG_INPUT(_logger, Logger::info, QStringLiteral("The proto told us a neighbor changed, but no change was found"));
        return 0;
    }
    // The event carries the new record with the mask; the stored copy serves as its source, its
    // own mask put back afterwards.
    kiv_nghbr_t& stored = it->second->record;
    // The stored mask is saved and the event's mask written into the record for the dispatch.
    const uint32_t kept = stored.change_mask;
    stored.change_mask = mask;
    raiseNghbrEvent(KIV_EVENT_NGHBR_CHANGED, stored);
    // A listener may have changed the cache meanwhile: look the entry up again.
    auto again = find(report.nghbr);
    if (again != _cache.end())
        again->second->record.change_mask = kept;
    return 0;
}

int NeighborService::protoNghbrDeparted(ClientSessionInfo&, const kiv_psb_nghbr& report)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("NeighborService::protoNghbrDeparted(") + QString::number(report.netif) + QStringLiteral(", ")
                + identity(report) + QLatin1Char(')'));
    auto it = find(report.nghbr);
    if (it == _cache.end()) {
        // An unknown neighbour only gets a warning.
        KIV_LOG_INPUT(_logger, Logger::warn, QStringLiteral("Neighbor not in the cache: ") + identity(report));
        return 0;
    }
    // Clients never saw a waiting neighbour, so it leaves the waiting count and the cache with no
    // event.
    if (!it->second->listed) {
        --_waiting;
        erase(it);
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Neighbor ") + identity(report) + QStringLiteral(" left before it was listed"));
        return 0;
    }
    // The room is given back and the entry erased, so the event is built from the report;
    // listWaiting may then fill the freed room.
    _listed.give(it->second->bytes);
    erase(it);
    raiseNghbrEvent(KIV_EVENT_NGHBR_DEPARTED, report.nghbr);
    listWaiting();
    return 0;
}

// arriving says whether the entry is new and so not yet in _waiting. A new entry that fits leaves
// the count alone, and one that does not fit is added. An entry already waiting leaves the count
// when it fits and stays in it when it does not. Returns whether the entry is now listed.
bool NeighborService::tryToList(OwnedNeighbor& entry, bool arriving)
{
    entry.listed = _listed.take(entry.bytes);
    if (entry.listed) {
        if (!arriving)
            --_waiting;
        return true;
    }
    if (arriving) {
        ++_waiting;
        KIV_LOG(_logger, Logger::warn,
                QStringLiteral("Neighbor list full (") + QString::number(_listed.count()) + QStringLiteral(" neighbors, ")
                    + QString::number(_listed.bytes()) + QStringLiteral(" bytes): ") + identity(entry.record)
                    + QStringLiteral(" is held back until there is room"));
    }
    return false;
}

void NeighborService::leftTheList(OwnedNeighbor& old)
{
    // Grown past what an answer carries: clients see it leave, and it waits like a new one.
    ++_waiting;
    KIV_LOG(_logger, Logger::warn,
            QStringLiteral("Neighbor list full: ") + identity(old.record) + QStringLiteral(" grew past it and is held back"));
    // The event carries the old record, the one clients saw; the caller keeps it alive until this
    // returns.
    raiseNghbrEvent(KIV_EVENT_NGHBR_DEPARTED, old.record);
    listWaiting();
}

void NeighborService::listWaiting()
{
    // Each round lists the first entry in cache order (interface, then arrival) that fits, so a
    // smaller entry can go ahead of a larger one that has waited longer.
    while (_waiting != 0) {
        // Looked up afresh each time: a listener of the event may change the cache.
        auto it = std::find_if(_cache.begin(), _cache.end(),
                               [this](const Cache::value_type& e) { return !e.second->listed && _listed.fits(e.second->bytes); });
        if (it == _cache.end())
            return;
        tryToList(*it->second, false);
        // The event is raised from a copy, so it stays valid even if a listener removes the entry.
        // If the copy fails, the entry is still listed and is not picked again.
        XdrRecord<kiv_nghbr_t> arrived;
        if (!copyXdrRecord(it->second->record, arrived.value))
            continue;
        KIV_LOG(_logger, Logger::info, QStringLiteral("Neighbor ") + identity(arrived.value) + QStringLiteral(" listed now that there is room"));
        raiseNghbrEvent(KIV_EVENT_NGHBR_ARRIVED, arrived.value);
    }
}

int NeighborService::listNeighbors(Cache::const_iterator begin, Cache::const_iterator end, size_t count,
                                   kiv_nghbr_list_t& out) const
{
    // count must be the number of listed entries between begin and end: the array is sized to it,
    // and only listed entries are copied into it, in cache order. A count of 0 gives an empty
    // answer with a null array.
    out.num_nghbrs = 0;
    out.nghbrs = nullptr;
    if (count == 0)
        return KIV_OK;
    auto* array = allocArray<kiv_nghbr_t>(count);
    if (!array)
        return noMemory(_logger, "NeighborService::getNeighbors");
    out.nghbrs = array;
    for (auto it = begin; it != end; ++it) {
        if (!it->second->listed)
            continue;
        if (!copyXdrRecord(it->second->record, array[out.num_nghbrs]))
            return KIV_ERR_FAILED;
        ++out.num_nghbrs;
    }
    return KIV_OK;
}

int NeighborService::getNeighbors(ClientSessionInfo&, kiv_nghbr_list_t& out)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("NeighborService::getNeighbors()"));
    return listNeighbors(_cache.begin(), _cache.end(), _listed.count(), out);
}

int NeighborService::getNeighborByIf(ClientSessionInfo&, const uint64_t& netifId, kiv_nghbr_list_t& out)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("NeighborService::getNeighborByIf(") + QString::number(netifId) + QLatin1Char(')'));
    // The handle is turned into an int below, so anything above 0x7FFFFFFF is refused.
    if (netifId > 0x7FFFFFFFu) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("NghbrSvc:getNeighborByIf: Interface handle too large"));
        return KIV_ERR_INVALID_HANDLE;
    }
    const auto range = _cache.equal_range(netifId);
    const size_t count = size_t(std::count_if(range.first, range.second, [](const Cache::value_type& e) { return e.second->listed; }));
    // An interface with entries, even only waiting ones, is taken as valid without asking the
    // system. One without entries must exist as a system interface index, or the handle is
    // refused.
    if (range.first == range.second && !QNetworkInterface::interfaceFromIndex(int(netifId)).isValid()) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("NghbrSvc:getNeighborByIf: Bad if handle ") + QString::number(netifId));
        return KIV_ERR_INVALID_HANDLE;
    }
    return listNeighbors(range.first, range.second, count, out);
}

int NeighborService::getEndpointInfo(ClientSessionInfo&, kiv_endpoint_info_t& out)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("NeighborService::getEndpointInfo()"));
    // Each field is read from the configuration with its fallback and duplicated into out through
    // the reference held in Field. A duplicate that comes back null counts as out of memory only
    // when the value was not empty.
    if (!DynConf::initialized())
        return KIV_ERR_FAILED;
    const DynConf& conf = DynConf::instance();
    struct Field {
        const char* key;
        const char* fallback;
        unsigned char*& member;
    };
    kiv_device_info_t& d = out.device_info;
    const Field fields[] = {
        {"chassis_name", "Unknown", out.chassis_name}, {"sys_name", "", d.sysname}, {"sys_object_id", "", d.sysobject},
        {"hw_rev", "", d.hw_rev}, {"fw_rev", "", d.fw_rev}, {"model_name", "Generic KIV Platform", d.model_name},
        {"sw_rev", "", d.sw_rev}, {"serial_no", "", d.serialno}, {"mfr_name", "", d.mfr_name},
        {"asset_id", "", d.asset_id}};
    for (const Field& f : fields) {
        const QString value = conf.getString(section, QLatin1String(f.key), QLatin1String(f.fallback));
        f.member = cppstrduputf8(value);
        if (!value.isEmpty() && !f.member)
            return noMemory(_logger, "NeighborService::getEndpointInfo");
    }
    return KIV_OK;
}

int NeighborService::setEndpointInfo(ClientSessionInfo&, const kiv_endpoint_info_t& info)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("NeighborService::setEndpointInfo(") + text(info.chassis_name) + QLatin1Char(')'));
    const kiv_device_info_t& d = info.device_info;
    // Any local program may call: the client library's checks are repeated here.
    if (!info.chassis_name || !*info.chassis_name || !d.model_name || !d.sw_rev) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("setEndpointInfo: chassis_name, model_name and sw_rev are required"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const std::pair<const char*, const unsigned char*> fields[] = {
        {"chassis_name", info.chassis_name}, {"sys_name", d.sysname}, {"sys_object_id", d.sysobject},
        {"hw_rev", d.hw_rev}, {"fw_rev", d.fw_rev}, {"model_name", d.model_name}, {"sw_rev", d.sw_rev},
        {"serial_no", d.serialno}, {"mfr_name", d.mfr_name}, {"asset_id", d.asset_id}};
    QList<DynConfChange> changes;
    // Every field is checked before any is written, so a refused call changes nothing.
    for (const auto& f : fields) {
        if (hasControlCharacter(f.second)) {
            KIV_LOG(_logger, Logger::error,
                    QStringLiteral("setEndpointInfo: control character in ") + QLatin1String(f.first) + QStringLiteral(", refused"));
            return KIV_ERR_VALUE_RANGE;
        }
        changes.append(DynConfChange{section, QString::fromLatin1(f.first), text(f.second)});
    }
    if (!DynConf::initialized())
        return KIV_ERR_FAILED;
    DynConf::instance().setValues(changes, false);
    return KIV_OK;
}

int NeighborService::setSnmpInfo(ClientSessionInfo&, const kiv_nghbr_snmp_info_t& info)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("NeighborService::setSnmpInfo()"));
    // The object id is written as its sub-identifiers joined by dots, so {1, 3, 6} gives "1.3.6".
    // The addresses are joined with DynConf::separator, and no value is checked.
    QStringList subs;
    for (size_t i = 0; i < info.sysObjectId.num_subs; ++i)
        subs.append(QString::number(info.sysObjectId.subs[i]));
    QStringList addresses;
    for (size_t i = 0; i < info.addresses.num_addrs; ++i)
        addresses.append(NetAddr(info.addresses.addrs[i]).toString());
    if (!DynConf::initialized())
        return KIV_ERR_FAILED;
    DynConf::instance().setValues({DynConfChange{section, QStringLiteral("sys_object_id"), subs.join(QLatin1Char('.'))},
                                   DynConfChange{section, QStringLiteral("mgnt_addrs"), addresses.join(DynConf::separator)}},
                                  false);
    return KIV_OK;
}

int NeighborService::setAppInfo(ClientSessionInfo& client, const kiv_app_info_impl_t& info)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("NeighborService::setAppInfo(") + text(info.app_name) + QStringLiteral("), #sub_apps = ")
                + QString::number(info.sub_apps.num_sub_apps));
    const kiv_sub_app_list_t& apps = info.sub_apps;
    for (size_t i = 0; i < apps.num_sub_apps; ++i) {
        const kiv_sub_app_t& s = apps.sub_apps[i];
        // Any out-of-range sub-application refuses the whole call before anything is stored.
        if (s.app_type == 0 || s.app_type == 255 || s.vlan_id > 4094 || s.l2_priority > 7 || s.dscp > 63) {
            KIV_LOG(_logger, Logger::error, QStringLiteral("setAppInfo: sub-application out of range, type ") + QString::number(s.app_type));
            return KIV_ERR_VALUE_RANGE;
        }
        // The same type given twice in one call is refused.
        for (size_t j = 0; j < i; ++j)
            if (apps.sub_apps[j].app_type == s.app_type) {
                KIV_LOG(_logger, Logger::error, QStringLiteral("setAppInfo: app type given twice: ") + QString::number(s.app_type));
                return KIV_ERR_INVALID_PARAMETER;
            }
    }
    // An app type that another client holds is refused. The caller's own earlier entry is skipped,
    // so a client can set its types again.
    for (size_t i = 0; i < apps.num_sub_apps; ++i)
        for (const auto& entry : _appInfos) {
            if (entry.first == client.getId())
                continue;
            const kiv_sub_app_list_t& other = entry.second.sub_apps;
            for (size_t j = 0; j < other.num_sub_apps; ++j)
                if (other.sub_apps[j].app_type == apps.sub_apps[i].app_type) {
                    KIV_LOG(_logger, Logger::error,
                            QStringLiteral("Attempting to setAppInfo for already set appType ")
                                + QLatin1String(appTypeToString(apps.sub_apps[i].app_type)));
                    return KIV_ERR_FAILED;
                }
        }
    // The client's old record is only replaced once the copy succeeds, so a failed copy keeps it.
    kiv_app_info_impl_t copy;
    if (!copyXdrRecord(info, copy))
        return KIV_ERR_FAILED;
    auto it = _appInfos.find(client.getId());
    if (it != _appInfos.end()) {
        freeXdrRecord(it->second);
        it->second = copy;
    } else {
        _appInfos.emplace(client.getId(), copy);
    }
    return pushAppInfos(client);
}

int NeighborService::collateAppInfos(kiv_app_info_impl_t& out) const
{
    // Names are joined by commas in _appInfos order, so clients naming "a" and "b" give "a,b", and
    // all clients' sub-applications are concatenated. With no names, app_name stays null; with no
    // sub-applications, the array stays null.
    std::memset(&out, 0, sizeof out);
    QStringList names;
    size_t total = 0;
    for (const auto& entry : _appInfos) {
        names.append(text(entry.second.app_name));
        total += entry.second.sub_apps.num_sub_apps;
    }
    const QString joined = names.join(QLatin1Char(','));
    if (!joined.isEmpty()) {
        out.app_name = cppstrduputf8(joined);
        if (!out.app_name) {
            KIV_LOG(_logger, Logger::error, QStringLiteral("No memory to copy the appInfo name in kiv::NeighborService::collateAppInfos"));
            return KIV_ERR_NO_MEMORY;
        }
    }
    if (total == 0)
        return KIV_OK;
    out.sub_apps.sub_apps = allocArray<kiv_sub_app_t>(total);
    if (!out.sub_apps.sub_apps) {
        // app_name may already be set, so the whole record is freed before the error returns.
        freeXdrRecord(out);
        return noMemory(_logger, "kiv::NeighborService::collateAppInfos");
    }
    for (const auto& entry : _appInfos)
        for (size_t i = 0; i < entry.second.sub_apps.num_sub_apps; ++i)
            out.sub_apps.sub_apps[out.sub_apps.num_sub_apps++] = entry.second.sub_apps.sub_apps[i]; // plain values
    return KIV_OK;
}

int NeighborService::pushAppInfos(ClientSessionInfo& client)
{
    // Nothing is built when no protocol has registered AppInfoSet.
    if (_protocolDispatcher.getFunctions(fid::protocol::AppInfoSet).empty())
        return KIV_OK;
    XdrRecord<kiv_app_info_impl_t> combined;
    const int rc = collateAppInfos(combined.value);
    if (rc < 0)
        return rc;
    return _protocolDispatcher.broadcast(client, fid::protocol::AppInfoSet, combined.value);
}

int NeighborService::getAppTlvs(ClientSessionInfo&, kiv_app_spec_tlv_list_t& out)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("NeighborService::getAppTlvs()"));
    out.num_tlvs = 0;
    out.tlvs = nullptr;
    if (_appTlvs.empty())
        return KIV_OK;
    out.tlvs = allocArray<kiv_app_spec_tlv_t>(_appTlvs.size());
    if (!out.tlvs)
        return noMemory(_logger, "NeighborService::getAppTlvs");
    // Entries are copied in _appTlvs order.
    for (const AppTlvEntry& entry : _appTlvs) {
        if (!copyXdrRecord(entry.tlv, out.tlvs[out.num_tlvs]))
            return KIV_ERR_FAILED;
        ++out.num_tlvs;
    }
    return KIV_OK;
}

void NeighborService::removeClientAppTlvs(uint32_t clientId)
{
    for (auto it = _appTlvs.begin(); it != _appTlvs.end();) {
        if (it->owner == clientId) {
            freeXdrRecord(it->tlv);
            it = _appTlvs.erase(it);
        } else {
            ++it;
        }
    }
}

AppTlvEntry* NeighborService::findAppTlv(uint16_t tag)
{
    for (AppTlvEntry& entry : _appTlvs)
        if (entry.tlv.tag == tag)
            return &entry;
    return nullptr;
}

int NeighborService::setAppTlvs(ClientSessionInfo& client, const kiv_app_spec_tlv_list_t& list)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("NeighborService::setAppTlvs()"));
    // A single out-of-range TLV refuses the whole call with nothing changed.
    for (size_t i = 0; i < list.num_tlvs; ++i) {
        const kiv_app_spec_tlv_t& tlv = list.tlvs[i];
        if (tlv.tag < 1000 || tlv.tag > 1999 || tlv.value_len > 80) {
            KIV_LOG(_logger, Logger::error,
                    QStringLiteral("setAppTlvs: tag ") + QString::number(tlv.tag) + QStringLiteral(" with ")
                        + QString::number(tlv.value_len) + QStringLiteral(" value bytes refused"));
            return KIV_ERR_INVALID_PARAMETER;
        }
    }
    // The client's earlier TLVs are removed first, so the new list replaces them rather than
    // adding to them.
    removeClientAppTlvs(client.getId());
    for (size_t i = 0; i < list.num_tlvs; ++i) {
        AppTlvEntry entry{};
        if (!copyXdrRecord(list.tlvs[i], entry.tlv))
            return KIV_ERR_FAILED;
        entry.owner = client.getId();
        // A tag already present, whether from another client or from earlier in this list, is
        // replaced and passes to this client.
        if (AppTlvEntry* found = findAppTlv(entry.tlv.tag)) {
            freeXdrRecord(found->tlv);
            *found = entry;
        } else {
            _appTlvs.push_back(entry);
        }
    }
    return pushAppTlvs(client);
}

int NeighborService::pushAppTlvs(ClientSessionInfo& client)
{
    if (_protocolDispatcher.getFunctions(fid::protocol::AppTlvsSet).empty())
        return KIV_OK;
    XdrRecord<kiv_app_spec_tlv_list_t> list;
    // Built through getAppTlvs, so protocols receive every client's TLVs, not just this client's.
    const int rc = getAppTlvs(client, list.value);
    if (rc < 0)
        return rc;
    return _protocolDispatcher.broadcast(client, fid::protocol::AppTlvsSet, list.value);
}

int NeighborService::protoStarted(ClientSessionInfo& client)
{
    // A client whose ProtoInfo names a protocol other than ODP or LLDP is skipped; any other
    // client gets the current app info and TLVs. The results of the two pushes are not returned.
    if (auto* info = client.getData<ProtoInfo>(ProtoInfo::clientDataKey))
        if (info->getName() != QLatin1String("ODP") && info->getName() != QLatin1String("LLDP"))
            return KIV_OK;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("NeighborService::protoStarted"));
    pushAppInfos(client);
    pushAppTlvs(client);
    return KIV_OK;
}

int NeighborService::clientGone(ClientSessionInfo& client)
{
    // Checked before the removal below. TLVs are pushed only when the client had some, while app
    // info is always pushed.
    const bool hadTlvs = std::any_of(_appTlvs.begin(), _appTlvs.end(),
                                     [&](const AppTlvEntry& e) { return e.owner == client.getId(); });
    removeClientAppTlvs(client.getId());
    auto it = _appInfos.find(client.getId());
    if (it != _appInfos.end()) {
        freeXdrRecord(it->second);
        _appInfos.erase(it);
    }
    // The departed client's TLVs stop being advertised.
    if (hadTlvs)
        pushAppTlvs(client);
    return pushAppInfos(client);
}

} // namespace kiv
