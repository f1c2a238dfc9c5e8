/*
 * Provides the default push path shared by all monitoring sources, and the factory that maps an
 * acquisition type to a concrete source. Pushed statistics pass through acceptStats and then
 * storeStats. The factory builds sources with non-throwing new and discards any that report
 * themselves unavailable.
 */
#include "monitoring/MonitoringSource.h"

#include "monitoring/RTPCookedMonitoringSource.h"
#include "monitoring/TCPFlowMonitoringSource.h"
#include "monitoring/TCPHostMonitoringSource.h"

#include <memory>
#include <new>

namespace kiv {

MonitoringSource::MonitoringSource(int acquisitionType)
    : _logger(LoggerRepository::getLogger("server.services.monitoring"))
    , _acquisitionType(acquisitionType)
{
}

MonitoringSource::~MonitoringSource() = default;

bool MonitoringSource::acceptStats(Flow*, const kiv_vm_statistics&)
{
    return true;
}

int MonitoringSource::storeStats(Flow*, const kiv_vm_statistics&)
{
    return KIV_OK;
}

// A refused push still returns KIV_OK, so the client never sees the refusal.
int MonitoringSource::setStats(Flow* flow, const kiv_vm_statistics& statistics)
{
    return acceptStats(flow, statistics) ? storeStats(flow, statistics) : KIV_OK;
}

MonitoringSourceFactory::~MonitoringSourceFactory() = default;

MonitoringSourceFactoryImpl MonitoringSourceFactoryImpl::instance;

// The caller owns the result. Null means one of three things: an unknown type, a failed
// allocation, or an unavailable source, which the unique_ptr then frees. RTP raw therefore always
// yields null.
MonitoringSource* MonitoringSourceFactoryImpl::create(int acquisitionType)
{
    std::unique_ptr<MonitoringSource> source;
    switch (acquisitionType) {
    case KIV_FLOW_NONE:
        // The host source is built with the helper returned by getWinIpHelper().
        source.reset(new (std::nothrow) TCPHostMonitoringSource(getWinIpHelper()));
        break;
    case KIV_FLOW_TCP_RAW:
        source.reset(new (std::nothrow) TCPFlowMonitoringSource);
        break;
    case KIV_FLOW_RTP_COOKED:
        source.reset(new (std::nothrow) RTPCookedMonitoringSource);
        break;
    case KIV_FLOW_RTP_RAW:
        source.reset(new (std::nothrow) RTPRawMonitoringSource);
        break;
    default:
        return nullptr;
    }
    if (!source)
        return nullptr;
    if (!source->isAvailable()) {
        log_error(QStringLiteral("MonitoringSource is not available"));
        return nullptr;
    }
    return source.release();
}

RTPRawMonitoringSource::RTPRawMonitoringSource()
    : MonitoringSource(KIV_FLOW_RTP_RAW)
{
}

} // namespace kiv
