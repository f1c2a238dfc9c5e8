/*
 * Builds, resizes and releases monitor statistics records whose IP, TCP and RTP blocks are
 * separate zeroed heap blocks. vm_statistics_ctor sets up a record for its type,
 * vm_statistics_resize_rtp_ssrcs then grows or shrinks a flow RTP record's source array, and both
 * release functions hand the record or entry to freeXdrRecord.
 */
#include "xdr/VmStatistics.h"

#include "kiv.h"

#include "xdr/CppXdrDtor.h"
#include "log/Logger.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {

template <class T>
T* zeroed()
{
    // calloc zeroes the block, so every counter and pointer starts at zero; null when memory runs
    // out.
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

} // namespace

int vm_statistics_ctor(kiv_vm_stats_type type, kiv_vm_statistics* record)
{
    if (record == nullptr)
        return KIV_ERR_INVALID_PARAMETER;
    // Clearing first leaves every pointer null, so a failed allocation below releases only what
    // was allocated.
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    record->stats_type = type;
    switch (type) {
    case KIV_VM_STATS_TYPE_HOST:
        return 0;
    case KIV_VM_STATS_TYPE_FLOW_TCP:
        record->u.flow_tcp.ip = zeroed<kiv_vm_stats_ip>();
        record->u.flow_tcp.tcp = zeroed<kiv_vm_stats_tcp>();
        if (record->u.flow_tcp.ip && record->u.flow_tcp.tcp)
            return 0;
        break;
    case KIV_VM_STATS_TYPE_FLOW_RTP:
        record->u.flow_rtp.ip = zeroed<kiv_vm_stats_ip>();
        if (record->u.flow_rtp.ip)
            return 0;
        break;
    default:
        log_error(QStringLiteral("kiv_vm_statistics_create: invalid stats_type"));
        // The unknown type stored above is wiped too, leaving the record all zero.
        std::memset(static_cast<void*>(record), 0, sizeof *record);
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Reached only when an allocation failed; the half-built record is released.
    vm_statistics_release(record);
    return KIV_ERR_NO_MEMORY;
}

int vm_statistics_resize_rtp_ssrcs(kiv_vm_stats_flow_rtp* rtp, std::size_t count)
{
    if (rtp == nullptr)
        return KIV_ERR_INVALID_PARAMETER;
    // A null array counts as zero entries whatever num_ssrcs holds.
    const std::size_t old = rtp->ssrcs ? rtp->num_ssrcs : 0;
    // A count whose byte size does not fit cannot be allocated: the entries stay as they are.
    if (count > SIZE_MAX / sizeof(kiv_vm_stats_rtp_ssrc))
        return KIV_ERR_NO_MEMORY;
    // Entries past the new count are released before realloc cuts them off: old 5, count 2
    // releases entries 2, 3 and 4.
    for (std::size_t i = count; i < old; ++i)
        vm_stats_rtp_ssrc_release(&rtp->ssrcs[i]);
    if (count == 0) {
        std::free(rtp->ssrcs);
        rtp->ssrcs = nullptr;
        rtp->num_ssrcs = 0;
        return 0;
    }
    auto* resized = static_cast<kiv_vm_stats_rtp_ssrc*>(std::realloc(rtp->ssrcs, count * sizeof(kiv_vm_stats_rtp_ssrc)));
    if (resized == nullptr) {
        // The old array is still ours: release it rather than lose it.
        for (std::size_t i = 0; i < old && i < count; ++i)
            vm_stats_rtp_ssrc_release(&rtp->ssrcs[i]);
        std::free(rtp->ssrcs);
        rtp->ssrcs = nullptr;
        rtp->num_ssrcs = 0;
        return KIV_ERR_NO_MEMORY;
    }
    rtp->ssrcs = resized;
    for (std::size_t i = old; i < count; ++i) {
        kiv_vm_stats_rtp_ssrc& entry = resized[i];
        std::memset(static_cast<void*>(&entry), 0, sizeof entry);
        entry.rtp = zeroed<kiv_vm_stats_rtp>();
        entry.es = zeroed<kiv_vm_stats_elementary_stream>();
        if (entry.rtp == nullptr || entry.es == nullptr) {
            // The half-built entry and every new one before it are released, and num_ssrcs returns
            // to old.
            for (std::size_t j = old; j <= i; ++j)
                vm_stats_rtp_ssrc_release(&resized[j]);
            rtp->num_ssrcs = old;
            return KIV_ERR_NO_MEMORY;
        }
    }
    rtp->num_ssrcs = count;
    return 0;
}

void vm_statistics_release(kiv_vm_statistics* record)
{
    // A null record is ignored.
    if (record)
        freeXdrRecord(*record);
}

void vm_stats_rtp_ssrc_release(kiv_vm_stats_rtp_ssrc* entry)
{
    if (entry)
        freeXdrRecord(*entry);
}

} // namespace kiv
