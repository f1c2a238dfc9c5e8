/*
 * Turns a filled statistics record into a shared sample that releases its parts and frees itself
 * with its last holder, and gives OwnedStats a record that it releases before each refill and when
 * it goes.
 */
#include "monitoring/StatsSample.h"

#include "xdr/VmStatistics.h"
#include "xdr/XdrRecord.h"

#include <cstring>
#include <new>
#include <utility>

namespace kiv {

namespace {

void releaseAndDelete(kiv_vm_statistics* record)
{
    vm_statistics_release(record);
    delete record;
}

} // namespace

StatsSample adoptSample(kiv_vm_statistics& record)
{
    auto* owned = new (std::nothrow) kiv_vm_statistics(record);
    if (!owned) {
        vm_statistics_release(&record);
        return nullptr;
    }
    // The new record has taken over the parts the caller's record pointed to; zeroing the caller's
    // copy leaves those parts with one owner.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    try {
        return StatsSample(owned, releaseAndDelete);
    } catch (const std::bad_alloc&) {
        // The deleter has already run on the record.
        return nullptr;
    }
}

OwnedStats::OwnedStats()
{
    std::memset(static_cast<void*>(&_record), 0, sizeof _record);
}

OwnedStats::~OwnedStats()
{
    release();
}

int OwnedStats::reset(kiv_vm_stats_type type)
{
    release();
    return vm_statistics_ctor(type, &_record);
}

bool OwnedStats::copyFrom(const kiv_vm_statistics& other)
{
    release();
    return copyXdrRecord(other, _record);
}

void OwnedStats::swap(OwnedStats& other)
{
    // Swapping the whole structs exchanges which holder owns which parts.
    std::swap(_record, other._record);
}

void OwnedStats::release()
{
    vm_statistics_release(&_record);
}

} // namespace kiv
