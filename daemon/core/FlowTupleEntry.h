#pragma once

#include "core/FiveTuple.h"
#include "core/Handle.h"

#include "kiv.h"

#include <QMap>
#include <QString>

#include <map>
#include <vector>

namespace kiv {

class Flow;

using PropertyMap = QMap<QString, QString>;

// The one entry of a 5-tuple that has flows, shared by every client: the attributes that its
// read/write flow owns and the flows on it, the read/write flow first.
class FlowTupleEntry {
public:
    explicit FlowTupleEntry(const FiveTuple& tuple);
    ~FlowTupleEntry();
    FlowTupleEntry(const FlowTupleEntry&) = delete;
    FlowTupleEntry& operator=(const FlowTupleEntry&) = delete;

    // The entry of a 5-tuple, or null.
    static FlowTupleEntry* find(const FiveTuple& tuple);
    // The entry of a 5-tuple, created (and entered in the map) when there is none.
    static FlowTupleEntry& obtain(const FiveTuple& tuple);
    static size_t count();

    void addFlow(Flow* flow);
    // Deletes the entry (and takes it out of the map) when its last flow left.
    void removeFlow(Flow* flow);
    const std::vector<Flow*>& getFlows() const { return _flows; }

    const FiveTuple& getFiveTuple() const { return _tuple; }
    const kiv_flow_attr_t& getAttributes() const { return _attributes; }
    // Checks and stores a copy of the record; a refusal leaves the entry as it was.
    int setAttributes(const kiv_flow_attr_t& attributes);

    // The read/write flow's handle, kept after that flow is gone for the views that observed it.
    Handle getPrimaryHandle() const { return _primaryHandle; }
    void setPrimaryHandle(Handle handle) { _primaryHandle = handle; }

private:
    using Map = std::map<FiveTuple, FlowTupleEntry*>;
    static Map& map();

    FiveTuple _tuple;
    kiv_flow_attr_t _attributes;
    std::vector<Flow*> _flows;
    Handle _primaryHandle = 0;
};

// A property list as a map: each pair decoded from UTF-8, a later equal name replacing the value.
PropertyMap toPropertyMap(const kiv_map_t& list);
// One pair per map entry in name order, fresh UTF-8 copies (empty texts become null); false when
// the pair array cannot be allocated (the list is then empty).
bool fromPropertyMap(const PropertyMap& map, kiv_map_t& list);
// A key of the [Session] section, read at each use; the default while no configuration is loaded.
quint32 sessionLimit(const QString& key, quint32 def);
// Whether the encoded size of a property list stays within [Session] clientlimits.max_properties_kb.
bool isPropertyListSizeAllowed(const kiv_map_t& list);

PropertyMap getFlowAttrProperties(const FlowTupleEntry& entry);
// The monitoring service's view of the acquisition settings.
uint16_t getAcquisitionInterval(const FlowTupleEntry& entry);
bool isAcquisitionIntervalReached(const FlowTupleEntry& entry, uint16_t tickCount);
bool isCapturedAcquisition(const FlowTupleEntry& entry);

} // namespace kiv
