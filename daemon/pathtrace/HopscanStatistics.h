#pragma once

#include "log/Logger.h"

#include <array>
#include <cstdint>

namespace kiv {

// The path trace's one table of counters, limits and times. The service creates it; sessions
// and request servers hold it by shared reference (std::shared_ptr) and update their entries.
// Used only on the event-loop thread.
class HopscanStatistics {
public:
    enum Entry : int {
        InitiatorSessions = 0,
        ResponderSessions = 1,
        InitiatorSessionsPerClient = 2,
        ResponderSessionsAllowed = 3,
        SessionsSupported = 4,
        MaxReportCachedPerSession = 5,
        RequestsReceived = 6,
        LastRequestTime = 7,
        LastRequestInitiator = 8,
        ResponderSessionsRefused = 9,
        ResponderSessionsTornDown = 10,
        ResponderSessionsTimedOut = 11,
        HopInformationRequests = 12,
        VideoMonitoringAnswered = 13,
        VideoMonitoringFailed = 14,
        StaticPolicyReceived = 15,
        StaticPolicyFailed = 16,
        SystemDataAnswered = 17,
        SystemDataFailed = 18,
        ApplicationHealthReceived = 19,
        LocalRouteChanges = 20,
        LastLocalRouteChange = 21,
        UnknownPayloadRequests = 22,
        EntryCount = 23
    };

    HopscanStatistics();

    // An index outside the table reads 0 and is not written.
    uint64_t read(int index) const;
    void write(int index, uint64_t value);
    void increment(int index);
    void decrement(int index);

    Logger& logger() const { return _logger; }

private:
    std::array<uint64_t, EntryCount> _entries{};
    Logger& _logger;
};

} // namespace kiv
