#pragma once

// Threshold variables: path-like names of the values of a statistics record,
// such as "flow_tcp/tcp/rtt_average_ms" or "flow_rtp/ssrc[1234]/rtp/jitter_us".
// A value can be read only while its bit is set in its block's mask; bit i
// belongs to the block's field i after the mask.

#include "runtime/KivInfraExport.h"

#include "kiv_records.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace kiv {

// The value a name denotes; code 0, or -3 (and 0) when it cannot be read.
template <class T>
T getThreshValue(const QString& name, const kiv_vm_statistics& record, int& code);
template <>
KIV_INFRA_EXPORT std::uint64_t getThreshValue<std::uint64_t>(const QString& name, const kiv_vm_statistics& record,
                                                             int& code);

// A "flow_rtp/ssrc[*]/..." name read for every RTP source, in entry order.
template <class T>
QList<T> getThreshValues(const QString& name, const kiv_vm_statistics& record, int& code);
template <>
KIV_INFRA_EXPORT QList<std::uint64_t> getThreshValues<std::uint64_t>(const QString& name,
                                                                     const kiv_vm_statistics& record, int& code);

// Whether the name denotes a variable of some record type / can be read from this record.
KIV_INFRA_EXPORT bool isThreshVariableOk(const char* name);
KIV_INFRA_EXPORT bool isThreshVariableOk(const char* name, const kiv_vm_statistics& record);

// Whether the name's prefix does not belong to the record's statistics type.
KIV_INFRA_EXPORT bool isWrongStatsType(const QString& name, const kiv_vm_statistics& record);
KIV_INFRA_EXPORT bool isWrongStatsType(const QString& name, kiv_vm_stats_type type);

// The N of "flow_rtp/ssrc[N]/" in the name, or -1.
KIV_INFRA_EXPORT qint64 getSsrcId(const QString& name);
// The entry whose SSRC is the name's N, or -1.
KIV_INFRA_EXPORT int getSsrcIndex(const QString& name, const kiv_vm_statistics& record);
KIV_INFRA_EXPORT int findSsrcIndex(const kiv_vm_statistics& record, std::uint32_t ssrc);
// The name without its decimal digits: "flow_rtp/ssrc[1234]/" becomes "flow_rtp/ssrc[]/".
KIV_INFRA_EXPORT QString cleanSsrc(const QString& name);
KIV_INFRA_EXPORT bool matchesSsrc(const QString& name);
KIV_INFRA_EXPORT bool isSsrcGlob(const QString& name);
// Whether the blocks the name needs are there.
KIV_INFRA_EXPORT bool arePointersOk(const QString& name, const kiv_vm_statistics& record);

} // namespace kiv
