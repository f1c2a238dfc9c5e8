#pragma once

// Merging the parts of statistics samples into a report part, field by field after a rule table
// indexed by mask bit, and the saturating arithmetic of derived values.
#include "kiv.h"

#include <cstddef>
#include <cstdint>

namespace kiv {

struct XdrRecordInfo;

enum class Merge : std::uint8_t {
    None, // not merged (derived when the report closes)
    Last,
    Min,
    Max,
    Sum, // wrapping at the field's width
    Or,
    Mark, // only the field's bit: its value is derived from sums kept elsewhere
};

// Merges every field whose bit is set in the sample's mask by its rule; each merged field sets
// its bit in the report's mask. rules[n] is the rule of the field of bit n.
void mergePart(const XdrRecordInfo& info, const Merge* rules, std::size_t count, void* report, const void* sample);

// The merge rules of the IP, TCP, RTP and elementary-stream parts. The RTP fields averaged over
// the samples only get their bit here; their sums are the monitor's.
void mergeIpStats(kiv_vm_stats_ip& report, const kiv_vm_stats_ip& sample);
void mergeTcpStats(kiv_vm_stats_tcp& report, const kiv_vm_stats_tcp& sample);
void mergeRtpStats(kiv_vm_stats_rtp& report, const kiv_vm_stats_rtp& sample);
void mergeEsStats(kiv_vm_stats_elementary_stream& report, const kiv_vm_stats_elementary_stream& sample);

// An empty IP part whose first minimum wins.
void clearIpStats(kiv_vm_stats_ip& ip);
// Rates and counts of an IP part over D seconds from R samples: rounded means of summed rates,
// or rates from the counts; D = 0 leaves no IP value.
void deriveIpStats(kiv_vm_stats_ip& ip, std::uint64_t seconds, std::uint64_t samples);

// Saturating at 2^64 - 1 instead of wrapping.
std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b);
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b);
// (sum + count / 2) / count, the rounded mean; 0 for no count.
std::uint64_t roundedMean(std::uint64_t sum, std::uint64_t count);

} // namespace kiv
