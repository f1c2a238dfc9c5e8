#pragma once

#include "core/FiveTuple.h"

#include "kiv.h"

#include <map>
#include <memory>
#include <vector>

namespace kiv {

// One statistics record produced by a source in a collection cycle, shared by every monitor of
// its 5-tuple; its parts are released with the last holder.
using StatsSample = std::shared_ptr<const kiv_vm_statistics>;
using StatsSamples = std::vector<StatsSample>;
// The samples of one cycle by 5-tuple; host samples under the all-zero 5-tuple.
using SampleMap = std::map<FiveTuple, StatsSamples>;

// Takes over what the record holds (the record itself is cleared); null when memory runs out.
StatsSample adoptSample(kiv_vm_statistics& record);

// A statistics record owned by its holder, released when it goes.
class OwnedStats {
public:
    OwnedStats();
    ~OwnedStats();
    OwnedStats(const OwnedStats&) = delete;
    OwnedStats& operator=(const OwnedStats&) = delete;

    kiv_vm_statistics& get() { return _record; }
    const kiv_vm_statistics& get() const { return _record; }
    // Releases the old content and makes an empty record of the type; 0, -3 or -7.
    int reset(kiv_vm_stats_type type);
    // A deep copy of other in place of the content; false (content empty) when memory runs out.
    bool copyFrom(const kiv_vm_statistics& other);
    void swap(OwnedStats& other);
    void release();

private:
    kiv_vm_statistics _record;
};

} // namespace kiv
