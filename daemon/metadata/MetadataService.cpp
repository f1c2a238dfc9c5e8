/*
 * Keeps the clients' per-flow metadata in one process-wide table keyed by the flow's 5-tuple. Each
 * entry holds the list's XDR encoding, sorted by id, and whether any attribute in it is signalled.
 * A set checks the list and the flow, signals or withdraws the attributes, stores the encoding,
 * and connects the flow's deletion signal on the first store. It then sends flow-updated on a
 * change for external clients and passes the sorted list to TrafficRulesApply. Reads decode a copy
 * of the stored encoding. A clear, whether requested or caused by flow deletion, erases the entry,
 * withdraws signalling if needed and calls TrafficRulesClear. The older forms map onto these
 * functions.
 */
#include "metadata/MetadataService.h"

#include "metadata/FlowUpdatedNotifier.h"

#include "core/Flow.h"
#include "core/HandleManager.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "runtime/SafeConnect.h"
#include "xdr/XdrRecord.h"

#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"

#include "yang/ZephlaneFlows.h"

#include <QHash>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <netinet/in.h>

namespace kiv {

namespace {

const QString section = QStringLiteral("Metadata");
const QString maxAttributesKbKey = QStringLiteral("clientlimits.max_attributes_kb");
constexpr quint32 defaultMaxAttributesKb = 10;

quint32 readMaxAttributesKb()
{
    // Without an initialized configuration the limit stays at 10 KB, and no change to it is ever
    // seen.
    return DynConf::initialized() ? DynConf::instance().getUInt32(section, maxAttributesKbKey, defaultMaxAttributesKb)
                                  : defaultMaxAttributesKb;
}

bool hasSignalled(const kiv_md_attribute_list_t& list)
{
    return std::any_of(list.attrs, list.attrs + list.num_attrs, [](const kiv_md_attribute_t& a) { return a.signal; });
}

// What is stored under the flow's 5-tuple, or null.
const MetadataService::StoredAttributes* storedEntry(const Flow& flow)
{
    const auto& table = MetadataService::attributeTable();
    // The key is the 5-tuple, not the flow, so flows that share a 5-tuple read and replace one
    // entry.
    const auto it = table.find(flow.getFiveTuple());
    return it == table.end() ? nullptr : &it->second;
}

} // namespace

namespace {

// What a tuple's comparison reads of one address: the family, and for IPv4 and IPv6 the port and
// the address bytes; zeros elsewhere.
void packAddress(unsigned char* key, const sockaddr_storage& address)
{
    // Each 20-byte slot holds the family at offset 0, the port at 2 and the address from 4: 4
    // bytes for IPv4, 16 for IPv6. Any other family fills only the family.
    std::memcpy(key, &address.ss_family, sizeof address.ss_family);
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(key + 2, &a.sin_port, 2);
        std::memcpy(key + 4, &a.sin_addr, 4);
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(key + 2, &a.sin6_port, 2);
        std::memcpy(key + 4, &a.sin6_addr, 16);
    }
}

} // namespace

size_t MetadataService::TupleHash::operator()(const FiveTuple& tuple) const
{
    // Equal tuples give equal bytes, hashed without building any text: every call on a flow
    // looks its list up.
    unsigned char key[2 * 20 + sizeof(uint32_t)] = {};
    packAddress(key, tuple.getSource());
    packAddress(key + 20, tuple.getDestination());
    const uint32_t protocol = uint32_t(tuple.getProtocol());
    std::memcpy(key + 40, &protocol, sizeof protocol);
    return qHashBits(key, sizeof key);
}

MetadataService::AttributeTable& MetadataService::attributeTable()
{
    // A function-local static, created on first use. It is shared by every service instance and by
    // the static copyFlowAttributes.
    static AttributeTable table;
    return table;
}

MetadataService::MetadataService(ClientManager& clientManager, ProtocolManager& protocolManager)
    : ServiceImpl(clientManager, protocolManager)
    , _protocolManager(protocolManager)
    , _logger(LoggerRepository::getLogger("server.services.md"))
    , _maxAttributesKb(readMaxAttributesKb())
{
    contract::registerMetadataClientFunctions(_clientFunctions, this);
    // The limit is read once and again on each change of its section, not on every set: a
    // configuration lookup costs as much as the rest of the set's own work.
    if (DynConf::initialized())
        DynConf::instance().subscribe(section, this, SLOT(limitsChanged()));
}

MetadataService::~MetadataService()
{
    if (DynConf::initialized())
        DynConf::instance().unsubscribe(section, this, SLOT(limitsChanged()));
}

void MetadataService::limitsChanged()
{
    _maxAttributesKb = readMaxAttributesKb();
}

void MetadataService::debug(const QString& text)
{
    KIV_LOG(_logger, Logger::debug, text);
}

int MetadataService::setFlowAttributes(ClientSessionInfo& client, const SetAttrsParams& in)
{
    // m0 is the flow handle and m1 the attribute list.
    return setFlowAttributesImpl(client, in.m0, in.m1);
}

int MetadataService::setFlowAttrsOld(ClientSessionInfo& client, const SetAttrsOldParams& in)
{
    // Every attribute of the older form is signalled. The values are shared with the input:
    // the set stores its own deep copy.
    std::vector<kiv_md_attribute_t> attrs;
    try {
        // A failed allocation is reported as KIV_ERR_NO_MEMORY instead of escaping as an
        // exception.
        attrs.resize(in.m1.num_attrs);
    } catch (const std::bad_alloc&) {
        return KIV_ERR_NO_MEMORY;
    }
    for (size_t i = 0; i < attrs.size(); ++i) {
        attrs[i].id = in.m1.attrs[i].id;
        attrs[i].value = in.m1.attrs[i].value;
        attrs[i].signal = true;
    }
    kiv_md_attribute_list_t list{};
    list.num_attrs = attrs.size();
    list.attrs = attrs.data();
    return setFlowAttributesImpl(client, in.m0, list);
}

int MetadataService::setFlowAttributesImpl(ClientSessionInfo& client, Handle handle,
                                           const kiv_md_attribute_list_t& list)
{
    debug(QStringLiteral("setFlowAttributesImpl()"));
    // An empty list is refused. Clearing has its own call.
    if (list.num_attrs == 0) {
        log_error(QStringLiteral("Metadata attributes cannot be set. Attribute list is empty"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // The list is stored in id order. One encoding of that order measures the list, tells a
    // change from a repeat and is what the table keeps; the checks below read the caller's order,
    // which their error positions name.
    std::vector<kiv_md_attribute_t> ordered;
    try {
        // Only the attribute structs are copied, and any pointers in their values still refer to
        // the caller's data. The table keeps the encoding, not this vector.
        ordered.assign(list.attrs, list.attrs + list.num_attrs);
    } catch (const std::bad_alloc&) {
        return KIV_ERR_NO_MEMORY;
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const kiv_md_attribute_t& a, const kiv_md_attribute_t& b) { return a.id < b.id; });
    const kiv_md_attribute_list_t orderedView{ordered.size(), ordered.data()};
    const QByteArray encoded = encodeXdr(orderedView);
    // An empty encoding is taken as failure to encode the list.
    if (encoded.isEmpty()) {
        log_error(QStringLiteral("Metadata attributes cannot be set. Failed to get length of attribute list"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Example: at the default of 10, the limit is 10240 bytes, and an encoding of 10241 bytes is
    // refused. The product is computed in 64 bits so a large configured value cannot wrap.
    if (uint64_t(encoded.size()) > uint64_t(_maxAttributesKb) * 1024) {
        log_error(QStringLiteral("Metadata attributes cannot be set. Attribute list is too large in memory"));
        return KIV_ERR_PARAMETER_TOO_BIG;
    }
    Flow* flow = nullptr;
    // The handle is looked up only among this client's flows, and a failed lookup returns its own
    // error.
    if (const int r = HandleManager<Flow>::of(client).lookup(handle, flow); r < 0)
        return r;
    if (!flow->isReadWrite()) {
        log_error(QStringLiteral("Metadata attributes cannot be set. Flow must be in READ/WRITE mode"));
        return KIV_ERR_PERMISSION_DENIED;
    }
    if (flow->getFiveTuple().hasMulticastAddress()) {
        log_error(QStringLiteral("Metadata on a multicast flow is not supported"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    for (size_t i = 0; i < list.num_attrs; ++i) {
        if (!isSupportedMetadataType(list.attrs[i].value.datatype)) {
            log_error(QStringLiteral("An invalid variant type (") + QString::number(int(list.attrs[i].value.datatype))
                      + QStringLiteral(") has been encountered at position ") + QString::number(i));
            return KIV_ERR_INVALID_PARAMETER;
        }
    }
    // Each id is compared with the ids before it, so for ids 5, 7, 5 the error names position 2.
    for (size_t i = 1; i < list.num_attrs; ++i) {
        const uint32_t id = list.attrs[i].id;
        if (std::any_of(list.attrs, list.attrs + i, [id](const kiv_md_attribute_t& a) { return a.id == id; })) {
            log_error(QStringLiteral("A duplicated attribute ID (") + QString::number(id)
                      + QStringLiteral(") has been encountered at position ") + QString::number(i));
            return KIV_ERR_INVALID_PARAMETER;
        }
    }

    // The sorted view serves the signalling and the traffic rules: both read it during the call.
    const StoredAttributes stored{encoded, hasSignalled(orderedView)};
    // The old entry is copied before the table write below replaces it, so the two can still be
    // compared.
    std::optional<StoredAttributes> previous;
    if (const StoredAttributes* found = storedEntry(*flow))
        previous = *found;
    // A list with a signalled attribute is signalled again on every set. A list without one
    // withdraws an earlier signalled list. A failure here returns before the table changes, so the
    // previous entry stays.
    if (stored.signalled) {
        if (const int r = signalAttributes(client, *flow, orderedView); r < 0)
            return r;
    } else if (previous && previous->signalled) {
        if (const int r = unsignalAttributes(client, *flow); r < 0)
            return r;
    }
    attributeTable()[flow->getFiveTuple()] = stored;
    // The deletion slot is connected only when the flow had no entry, so each flow is connected
    // once. clearFlowAttributes disconnects it again.
    if (!previous)
        safeConnect(flow, SIGNAL(flowDeletionPending(ClientSessionInfo*, Flow*)), this,
                    SLOT(flowDeletionPending(ClientSessionInfo*, Flow*)));
    // The encodings compared byte for byte, so a changed signal flag counts as a change.
    if ((!previous || previous->encoded != stored.encoded) && flow->getClient().isExternal())
        sendFlowUpdated(client, *flow);

    const MetadataInterface::SetAttrsParams rules(flow->getHandle(), orderedView);
    // This runs after the store, with the id-sorted list.
    _clientDispatcher.call(client, fid::TrafficRulesApply, rules);
    return KIV_OK;
}

void MetadataService::sendFlowUpdated(ClientSessionInfo& client, const Flow& flow)
{
    zf::FlowUpdated notification;
    fillFlowNotification(flow, notification);
    notifyFlowUpdated(client, notification);
}

int MetadataService::getFlowAttributes(ClientSessionInfo& client, const uint64_t& handle,
                                       kiv_md_attribute_list_t& out)
{
    debug(QStringLiteral("getFlowAttributes()"));
    Flow* flow = nullptr;
    if (const int r = HandleManager<Flow>::of(client).lookup(handle, flow); r < 0)
        return r;
    return copyFlowAttributes(*flow, out);
}

int MetadataService::getFlowAttrsOld(ClientSessionInfo& client, const uint64_t& handle, kiv_md_attr_list_t& out)
{
    // getFlowAttributes also does the client-scoped handle lookup, so the older form fails the
    // same way.
    XdrRecord<kiv_md_attribute_list_t> stored;
    if (const int r = getFlowAttributes(client, handle, stored.value); r < 0)
        return r;
    // Only the flagged attributes, in stored order; the output takes its own deep copy.
    std::vector<kiv_md_attr_t> flagged;
    try {
        for (size_t i = 0; i < stored.value.num_attrs; ++i)
            if (stored.value.attrs[i].signal)
                flagged.push_back(kiv_md_attr_t{stored.value.attrs[i].id, stored.value.attrs[i].value});
    } catch (const std::bad_alloc&) {
        return KIV_ERR_NO_MEMORY;
    }
    // When nothing is flagged, the call succeeds and leaves out untouched.
    if (flagged.empty())
        return KIV_OK;
    kiv_md_attr_list_t view{};
    view.num_attrs = flagged.size();
    view.attrs = flagged.data();
    return copyXdrRecord(view, out) ? KIV_OK : KIV_ERR_NO_MEMORY;
}

int MetadataService::copyFlowAttributes(const Flow& flow, kiv_md_attribute_list_t& out)
{
    const auto entry = storedEntry(flow);
    // A flow without stored metadata succeeds and leaves out untouched.
    if (!entry)
        return KIV_OK;
    return decodeXdr(entry->encoded, out) ? KIV_OK : KIV_ERR_NO_MEMORY;
}

int MetadataService::clearFlowAttributes(ClientSessionInfo& client, const uint64_t& handle)
{
    debug(QStringLiteral("clearFlowAttributes()"));
    Flow* flow = nullptr;
    if (const int r = HandleManager<Flow>::of(client).lookup(handle, flow); r < 0)
        return r;
    if (!flow->isReadWrite()) {
        log_error(QStringLiteral("Metadata attributes cannot be cleared. Flow must be in READ/WRITE mode"));
        return KIV_ERR_PERMISSION_DENIED;
    }
    // With nothing stored there is nothing to disconnect or clear, and the call still succeeds.
    if (!storedEntry(*flow))
        return KIV_OK;
    // The slot is disconnected first, so a later deletion of the flow does not try to clear it
    // again.
    safeDisconnect(flow, SIGNAL(flowDeletionPending(ClientSessionInfo*, Flow*)), this,
                   SLOT(flowDeletionPending(ClientSessionInfo*, Flow*)));
    return clearStoredAttributes(client, *flow);
}

int MetadataService::clearStoredAttributes(ClientSessionInfo& client, Flow& flow)
{
    auto& table = attributeTable();
    const auto it = table.find(flow.getFiveTuple());
    if (it == table.end())
        return KIV_OK;
    const bool signalled = it->second.signalled;
    // The entry is erased before any withdrawal, so it is gone even if unsignalling fails, and
    // that failure is only logged and returned.
    table.erase(it);
    int result = KIV_OK;
    if (signalled) {
        result = unsignalAttributes(client, flow);
        if (result < 0)
            log_error(QStringLiteral("Signaling clear metadata attributes failed with error ")
                      + QString::number(result));
    }
    // The marking goes with the metadata even when the withdrawal failed: no DSCP marking may
    // outlive the attributes it was made from.
    const uint64_t handle = flow.getHandle();
    _clientDispatcher.call(client, fid::TrafficRulesClear, handle);
    return result;
}

void MetadataService::flowDeletionPending(ClientSessionInfo* client, Flow* flow)
{
    debug(QStringLiteral("flowDeletionPending()"));
    // Both pointers come from the signal, and a null one skips the clear.
    if (client && flow)
        clearStoredAttributes(*client, *flow);
}

} // namespace kiv
