#pragma once

#include "management/SDFinder.h"

namespace kiv {

// Finds management stations ("_zephlane-nms._tcp") and hands each one found to the notification
// tables (0x0802). While it runs, the presence stream exists.
class NMSFinder : public SDFinder {
    Q_OBJECT

public:
    // [Announcement] max_start_delay and discovery_period.
    NMSFinder(CallDispatcher& clientDispatcher, SubscriptionRegistry& subscriptions);

protected:
    void processResults(const kiv_sd_query_result_list& results) override;
};

} // namespace kiv
