#pragma once

#include "runtime/KivInfraExport.h"

#include <QDateTime>

#include <cstdint>

namespace kiv {

// Clocks of reports and protocol timers. Every count is 64 bits wide: none wraps after 49 days
// or in 2038.
class KIV_INFRA_EXPORT TimeUtils {
public:
    // Seconds from 1900-01-01 to 1970-01-01.
    static const uint64_t KIV_NTP_UTC_DIFF_SEC = 2208988800ULL;

    TimeUtils() = delete;

    // Milliseconds since the Unix epoch.
    static uint64_t getSystemTime();
    static int64_t msecsTo(const QDateTime& from, const QDateTime& to);
    // Low 32 bits: the NTP seconds (era 0, modulo 2^32) in network byte order; high 32 bits zero,
    // so the value's memory bytes on this little-endian host form an NTP timestamp with a zero
    // fraction.
    static uint64_t getNTPTime();
    // Milliseconds since the system started, suspended time included.
    static int64_t getUpTime();
    // The local date and time the system started, computed once per process.
    static QDateTime getBootTime();
    static void msleep(uint32_t milliseconds);
};

} // namespace kiv
