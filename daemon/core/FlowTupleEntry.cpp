/*
 * Keeps one shared entry per 5-tuple in a process-wide map. An entry is created when its first
 * flow joins and deleted when its last flow leaves. It holds the flow list and the acquisition
 * attributes. setAttributes checks type, interval and property size before deep-copying the
 * record. The free functions convert property lists and answer acquisition-interval questions from
 * an entry's attributes.
 */
#include "core/FlowTupleEntry.h"

#include "xdr/XdrRecord.h"

#include "xdr/CppXdrSizer.h"
#include "config/DynConf.h"
#include "capi/KivUtil.h"
#include "log/Logger.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kiv {

FlowTupleEntry::Map& FlowTupleEntry::map()
{
    // The map holds raw pointers to heap entries, and each entry erases and deletes itself in
    // removeFlow.
    static Map entries;
    return entries;
}

FlowTupleEntry::FlowTupleEntry(const FiveTuple& tuple)
    : _tuple(tuple)
{
    std::memset(static_cast<void*>(&_attributes), 0, sizeof _attributes);
}

FlowTupleEntry::~FlowTupleEntry()
{
    freeXdrRecord(_attributes);
}

FlowTupleEntry* FlowTupleEntry::find(const FiveTuple& tuple)
{
    auto it = map().find(tuple);
    return it == map().end() ? nullptr : it->second;
}

FlowTupleEntry& FlowTupleEntry::obtain(const FiveTuple& tuple)
{
    // operator[] inserts a null slot for a new tuple and that slot is then filled, so one lookup
    // serves both find and create.
    FlowTupleEntry*& entry = map()[tuple];
    if (!entry)
        entry = new FlowTupleEntry(tuple);
    return *entry;
}

size_t FlowTupleEntry::count()
{
    return map().size();
}

void FlowTupleEntry::addFlow(Flow* flow)
{
    _flows.push_back(flow);
}

void FlowTupleEntry::removeFlow(Flow* flow)
{
    // When no flow remains, the entry unregisters and deletes itself, so callers must not touch it
    // after this call.
    _flows.erase(std::remove(_flows.begin(), _flows.end(), flow), _flows.end());
    if (!_flows.empty())
        return;
    map().erase(_tuple);
    delete this;
}

int FlowTupleEntry::setAttributes(const kiv_flow_attr_t& attributes)
{
    // A KIV_FLOW_NONE request skips the type and interval checks.
    if (attributes.vm_type != KIV_FLOW_NONE) {
        if (!_tuple.isValidForAcquisition(attributes)) {
            log_error(QStringLiteral("Cannot set the statistics acquisition type because of mismatch."));
            return KIV_ERR_INVALID_PARAMETER;
        }
        if (attributes.vm_type != KIV_FLOW_RTP_COOKED && attributes.rtp_cooked_interval != 0) {
            log_error(QStringLiteral("Acquisition type is not KIV_FLOW_RTP_COOKED but rtp_cooked_interval is set."));
            return KIV_ERR_INVALID_PARAMETER;
        }
        // The type can be set once. A request is allowed while the type is unset or when type and
        // interval repeat exactly. For example, after RTP_COOKED with interval 5, another 5
        // succeeds, but 10 gets KIV_ERR_PERMISSION_DENIED.
        const bool unset = _attributes.vm_type == KIV_FLOW_NONE;
        const bool same = _attributes.vm_type == attributes.vm_type
                          && _attributes.rtp_cooked_interval == attributes.rtp_cooked_interval;
        if (!unset && !same) {
            log_error(QStringLiteral("Cannot change the statistics acquisition type for a flow. It can only be set once"));
            return KIV_ERR_PERMISSION_DENIED;
        }
    }
    if (!isPropertyListSizeAllowed(attributes.properties)) {
        log_error(QStringLiteral("Cannot set flow attributes. Property list is too large in memory"));
        return KIV_ERR_PARAMETER_TOO_BIG;
    }
    // The new record is copied before the old one is freed, so a failed copy leaves the stored
    // attributes unchanged.
    kiv_flow_attr_t copy;
    if (!copyXdrRecord(attributes, copy))
        return KIV_ERR_NO_MEMORY;
    freeXdrRecord(_attributes);
    _attributes = copy;
    // A TCP tuple with no type is stored as TCP_RAW, which later calls then treat as the set type.
    if (_attributes.vm_type == KIV_FLOW_NONE && _tuple.getProtocol() == KIV_IP_PROTOCOL_TCP)
        _attributes.vm_type = KIV_FLOW_TCP_RAW;
    return KIV_OK;
}

PropertyMap toPropertyMap(const kiv_map_t& list)
{
    PropertyMap map;
    // A null item array reads as an empty map, whatever num_items says.
    for (size_t i = 0; list.items && i < list.num_items; ++i)
        map.insert(QStringFromUtf8(list.items[i].key), QStringFromUtf8(list.items[i].value));
    return map;
}

bool fromPropertyMap(const PropertyMap& map, kiv_map_t& list)
{
    list.num_items = 0;
    list.items = nullptr;
    if (map.isEmpty())
        return true;
    // num_items counts only the items filled so far. An empty map leaves items null and the count
    // 0.
    auto* items = static_cast<kiv_map_item_t*>(std::calloc(size_t(map.size()), sizeof(kiv_map_item_t)));
    if (!items)
        return false;
    list.items = items;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        kiv_map_item_t& item = items[list.num_items++];
        item.key = cppstrduputf8(it.key());
        item.value = cppstrduputf8(it.value());
    }
    return true;
}

quint32 sessionLimit(const QString& key, quint32 def)
{
    // Until DynConf is initialized, every limit is its default.
    return DynConf::initialized() ? DynConf::instance().getUInt32(QStringLiteral("Session"), key, def) : def;
}

bool isPropertyListSizeAllowed(const kiv_map_t& list)
{
    // The limit is read in kilobytes, so the default of 10 gives 10 * 1024 = 10240 bytes.
    const quint64 limit = quint64(sessionLimit(QStringLiteral("clientlimits.max_properties_kb"), 10)) * 1024;
    CppXdrSizer sizer;
    try {
        // The list is measured by its XDR-encoded size, and a sizing error counts as too large.
        sizer.handle(CppXdr::PRINT_TYPENAME, const_cast<kiv_map_t&>(list));
    } catch (const CppXdrError&) {
        return false;
    }
    return sizer.getSize() <= limit;
}

PropertyMap getFlowAttrProperties(const FlowTupleEntry& entry)
{
    return toPropertyMap(entry.getAttributes().properties);
}

namespace {
uint16_t acquisitionInterval(const kiv_flow_attr_t& attributes)
{
    // Only RTP_COOKED has its own interval. Every other type is due on each tick.
    return attributes.vm_type == KIV_FLOW_RTP_COOKED ? attributes.rtp_cooked_interval : 1;
}
} // namespace

uint16_t getAcquisitionInterval(const FlowTupleEntry& entry)
{
    return acquisitionInterval(entry.getAttributes());
}

bool isAcquisitionIntervalReached(const FlowTupleEntry& entry, uint16_t tickCount)
{
    const uint16_t n = acquisitionInterval(entry.getAttributes());
    // An interval of 0 is never reached. With 5, ticks 0, 5 and 10 are reached and tick 12 is not.
    return n != 0 && tickCount % n == 0;
}

bool isCapturedAcquisition(const FlowTupleEntry& entry)
{
    const int type = entry.getAttributes().vm_type;
    return type == KIV_FLOW_TCP_RAW || type == KIV_FLOW_RTP_RAW;
}

} // namespace kiv
