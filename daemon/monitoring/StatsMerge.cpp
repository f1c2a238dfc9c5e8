/*
 * Folds statistics samples into a report record and derives rates for IP statistics. Each rule
 * table holds one Merge rule per field of a record kind, and mergePart applies it through the
 * record's XDR field catalogue. clearIpStats prepares an empty IP report before merging.
 * deriveIpStats runs after merging: it turns the summed totals into per-sample averages or
 * per-second rates over the covered seconds.
 */
#include "monitoring/StatsMerge.h"

#include "xdr/CppXdr.h"
#include "xdr/XdrCatalogue.h"

#include <cstring>

namespace kiv {

namespace {

// Entry n of each table is the rule for catalogue field n+1 and presence-mask bit n. Field 0 is
// the mask itself.
constexpr Merge ipRules[] = {Merge::Last, Merge::None, Merge::Or,  Merge::Last, Merge::Min,
                             Merge::Max,  Merge::Sum,  Merge::Sum, Merge::Sum,  Merge::Sum,
                             Merge::Sum,  Merge::Sum,  Merge::Sum, Merge::Sum};

constexpr Merge tcpRules[] = {Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum,
                              Merge::Sum, Merge::Sum, Merge::Last, Merge::Last, Merge::Sum, Merge::Sum,
                              Merge::Sum, Merge::Min, Merge::Max, Merge::Last, Merge::Sum, Merge::Sum,
                              Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum};

constexpr Merge rtpRules[] = {Merge::Last, Merge::Last, Merge::Last, Merge::Sum,  Merge::Sum,  Merge::Sum,
                              Merge::Sum,  Merge::Sum,  Merge::Sum,  Merge::Mark, Merge::Sum,  Merge::Sum,
                              Merge::Last, Merge::Mark, Merge::Sum,  Merge::Min,  Merge::Max,  Merge::Mark,
                              Merge::Sum,  Merge::Min,  Merge::Max,  Merge::Mark, Merge::Sum,  Merge::Min,
                              Merge::Max,  Merge::Sum,  Merge::Mark, Merge::Sum,  Merge::Sum};

// The received requests are summed like the sent ones.
constexpr Merge esRules[] = {Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum,
                             Merge::Max, Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum, Merge::Sum};

constexpr std::uint64_t bit(unsigned n)
{
    return std::uint64_t(1) << n;
}

} // namespace

void mergePart(const XdrRecordInfo& info, const Merge* rules, std::size_t count, void* report, const void* sample)
{
    // Both records begin with a 64-bit presence mask, read through the untyped pointers.
    const std::uint64_t mask = *static_cast<const std::uint64_t*>(sample);
    std::uint64_t& reportMask = *static_cast<std::uint64_t*>(report);
    // Merging stops at the shorter of the rule table and the catalogue's fields after the mask,
    // and at 64, the number of mask bits.
    for (std::size_t n = 0; n < count && n + 1 < info.numFields && n < 64; ++n) {
        // None fields and fields absent from the sample are skipped entirely, so they neither set
        // the bit nor change the report's value.
        if (rules[n] == Merge::None || !(mask & bit(unsigned(n))))
            continue;
        reportMask |= bit(unsigned(n));
        // A Mark field only records presence; the report's value is left as it was.
        if (rules[n] == Merge::Mark)
            continue;
        const XdrFieldInfo& field = info.fields[n + 1];
        const std::uint64_t value = loadXdrField(sample, field);
        const std::uint64_t current = loadXdrField(report, field);
        // Last keeps the sample's value outright. The other rules combine it with the report's:
        // Min of 7 and 5 gives 5, and Sum of 7 and 5 gives 12.
        std::uint64_t merged = value;
        switch (rules[n]) {
        case Merge::Min: merged = value < current ? value : current; break;
        case Merge::Max: merged = value > current ? value : current; break;
        case Merge::Sum: merged = current + value; break;
        case Merge::Or: merged = current | value; break;
        default: break;
        }
        storeXdrField(report, field, merged);
    }
}

void mergeIpStats(kiv_vm_stats_ip& report, const kiv_vm_stats_ip& sample)
{
    mergePart(*XdrTraits<kiv_vm_stats_ip>::info(), ipRules, sizeof ipRules / sizeof *ipRules, &report, &sample);
}

void mergeTcpStats(kiv_vm_stats_tcp& report, const kiv_vm_stats_tcp& sample)
{
    mergePart(*XdrTraits<kiv_vm_stats_tcp>::info(), tcpRules, sizeof tcpRules / sizeof *tcpRules, &report, &sample);
}

void mergeRtpStats(kiv_vm_stats_rtp& report, const kiv_vm_stats_rtp& sample)
{
    mergePart(*XdrTraits<kiv_vm_stats_rtp>::info(), rtpRules, sizeof rtpRules / sizeof *rtpRules, &report, &sample);
}

void mergeEsStats(kiv_vm_stats_elementary_stream& report, const kiv_vm_stats_elementary_stream& sample)
{
    mergePart(*XdrTraits<kiv_vm_stats_elementary_stream>::info(), esRules, sizeof esRules / sizeof *esRules, &report,
              &sample);
}

void clearIpStats(kiv_vm_stats_ip& ip)
{
    std::memset(static_cast<void*>(&ip), 0, sizeof ip);
    // The minimum starts at 255 so the first Min merge takes the sample's value (64 against 255
    // gives 64) instead of staying at zero.
    ip.ttl_min_in = 255;
}

std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    // On overflow the result is pinned at UINT64_MAX instead of wrapping.
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::uint64_t roundedMean(std::uint64_t sum, std::uint64_t count)
{
    // Adding half the divisor rounds to the nearest integer, so 7 over 2 gives 4. A zero count
    // yields 0 rather than dividing by zero.
    return count == 0 ? 0 : saturatingAdd(sum, count / 2) / count;
}

void deriveIpStats(kiv_vm_stats_ip& ip, std::uint64_t seconds, std::uint64_t samples)
{
    // With no elapsed time no rate can be derived, so the whole report is marked empty.
    if (seconds == 0) {
        ip.mask = 0;
        return;
    }
    if (ip.mask & bit(2)) {
        // The DSCP mask was OR-merged, so its set bits count the distinct values seen: mask 0b1011
        // gives 3.
        ip.dscp_num_in = std::uint8_t(__builtin_popcountll(ip.dscp_mask_in));
        ip.mask |= bit(1);
    }
    struct Direction {
        std::uint64_t& rate;
        unsigned rateBit;
        std::uint64_t count;
        unsigned countBit;
        std::uint64_t& bitRate;
        unsigned bitRateBit;
        std::uint64_t octets;
        unsigned octetsBit;
    };
    const Direction directions[] = {
        {ip.pkt_rate_in, 12, ip.pkt_count_in, 10, ip.bit_rate_kbps_in, 8, ip.octets_in, 6},
        {ip.pkt_rate_out, 13, ip.pkt_count_out, 11, ip.bit_rate_kbps_out, 9, ip.octets_out, 7},
    };
    for (const Direction& d : directions) {
        // A rate present in the samples was summed by the merge, so it is divided by the sample
        // count. Without it, the rate is derived from the packet count over the seconds, and its
        // bit is set.
        if (ip.mask & bit(d.rateBit)) {
            d.rate = roundedMean(d.rate, samples);
        } else if (ip.mask & bit(d.countBit)) {
            ip.mask |= bit(d.rateBit);
            d.rate = roundedMean(d.count, seconds);
        }
        if (ip.mask & bit(d.bitRateBit)) {
            d.bitRate = roundedMean(d.bitRate, samples);
        } else if (ip.mask & bit(d.octetsBit)) {
            // Kilobits a second, rounded: octets x 8 / (D x 1000), saturating for huge counts.
            ip.mask |= bit(d.bitRateBit);
            // For example, 5200 octets over 2 seconds gives (41600 + 1000) / 2000 = 21. A
            // saturated product makes the result approximate rather than wrapped.
            d.bitRate = saturatingAdd(saturatingMul(d.octets, 8), saturatingMul(seconds, 500))
                        / saturatingMul(seconds, 1000);
        }
    }
    // When no sample supplied the minimum TTL, the 255 starting value from clearIpStats is not
    // reported.
    if (!(ip.mask & bit(4)))
        ip.ttl_min_in = 0;
}

} // namespace kiv
