#pragma once

#include "yang/ZephlanePerformanceMonitoring.h"
#include "kiv.h"

namespace kiv {

class Monitor;

// The monitor's type (host, or its flow with addresses, protocol and handles) and its interval
// (period in seconds, or session wide); false when the choice or the interval is refused.
bool monitorDescriptorToYang(const Monitor& monitor, pm::MonitorDescriptorGrouping& descriptor);

// One report as its YANG element: every leaf holds its value, or "NOT COLLECTED" where the part's
// mask has no bit for it or the part is absent.
void statisticsToYang(const kiv_vm_statistics& statistics, pm::ReportsGrouping::Reports::ReportElement& element,
                      quint32 sequence);

} // namespace kiv
