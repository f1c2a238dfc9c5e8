/*
 * Feeds the TCP flows the daemon measures itself into the sample map through its StatGenerator,
 * which keeps one capture filter per watched flow.
 */
#include "monitoring/TCPFlowMonitoringSource.h"

#include "core/Flow.h"

namespace kiv {

TCPFlowMonitoringSource::TCPFlowMonitoringSource(WinIpHelper& ipHelper)
    : MonitoringSource(KIV_FLOW_TCP_RAW)
    , _generator(ipHelper)
{
}

void TCPFlowMonitoringSource::collect(SampleMap& samples)
{
    _generator.getStatistics(samples);
}

int TCPFlowMonitoringSource::addFilter(Flow* flow)
{
    if (!flow)
        return KIV_ERR_INVALID_PARAMETER;
    // Duplicate filters and a missing adapter both read as bad parameters; any result not listed
    // becomes resource unavailable.
    switch (_generator.addfilter(*flow)) {
    case StatGenerator::Success:
        return KIV_OK;
    case StatGenerator::AlreadyFiltered:
    case StatGenerator::NoAdapter:
        return KIV_ERR_INVALID_PARAMETER;
    case StatGenerator::NoMemory:
        return KIV_ERR_NO_MEMORY;
    default:
        return KIV_ERR_RESOURCE_UNAVAILABLE;
    }
}

int TCPFlowMonitoringSource::removeFilter(Flow* flow)
{
    if (!flow)
        return KIV_ERR_FAILED;
    return _generator.removeTcpFilter(*flow) == StatGenerator::Success ? KIV_OK : KIV_ERR_FAILED;
}

} // namespace kiv
