#pragma once

// Building and releasing monitor statistics records, whose blocks hang from pointers.

#include "runtime/KivInfraExport.h"

#include "kiv_records.h"

#include <cstddef>

namespace kiv {

// Clears the record and sets its type; flow TCP gets zeroed IP and TCP blocks,
// flow RTP a zeroed IP block and no sources. 0, -3 for another type, -7 when memory runs out.
KIV_INFRA_EXPORT int vm_statistics_ctor(kiv_vm_stats_type type, kiv_vm_statistics* record);

// Sets the number of RTP sources; new ones are zeroed with zeroed RTP and
// elementary-stream blocks, dropped ones are released. 0, or -7 when memory runs out.
KIV_INFRA_EXPORT int vm_statistics_resize_rtp_ssrcs(kiv_vm_stats_flow_rtp* rtp, std::size_t count);

// Release everything the record or entry holds, then clear it.
KIV_INFRA_EXPORT void vm_statistics_release(kiv_vm_statistics* record);
KIV_INFRA_EXPORT void vm_stats_rtp_ssrc_release(kiv_vm_stats_rtp_ssrc* entry);

} // namespace kiv
