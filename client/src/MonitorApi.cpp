// Performance monitors on flows, their statistics reports and the RTP statistics the
// application pushes itself.

#include "ApiHelpers.h"
#include "PayloadHandler.h"
#include "xdr/VmStatistics.h"
#include "kiv/MonitoringInterface.h"

using namespace kiv;

namespace {

// The get functions of monitors hand their record out whatever the daemon answers.
template <class T, class Call>
kiv_err_t getKeeping(T** out, Call call)
{
    // *out is set before the daemon call, so after a daemon error the caller still holds a record
    // to free. Only a failed allocation leaves *out null.
    T* record = allocRecord<T>();
    *out = record;
    if (!record)
        return KIV_ERR_NO_MEMORY;
    return call(*record);
}

} // namespace

kiv_err_t kiv_vm_create_monitor(kiv_handle_t flow, uint32_t flags, uint32_t monitor_period_s, kiv_vm_handle_t* monitor)
{
    if (!monitor)
        return refuse("kiv_vm_create_monitor: monitor handle can't be NULL");
    KivClient* client = startedClient("kiv_vm_create_monitor: called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // The subscription check is made with the report-ready code before the monitor exists, passing
    // this function's name.
    client->checkEventSubscription(KIV_EVENT_VM_REPORT_READY, "kiv_vm_create_monitor");
    // Flow, flags and period are packed into the creation tuple in that order.
    kiv_vm_creation_tuple_t tuple{flow, flags, monitor_period_s};
    uint64_t handle = 0;
    const int rc = client->getMonitoring()->createMonitor(client->getClientSession(), tuple, handle);
    // A non-negative rc counts as success here. On a negative rc, *monitor is left as the caller
    // had it.
    if (rc >= 0)
        *monitor = handle;
    return rc;
}

kiv_err_t kiv_vm_destroy_monitor(kiv_vm_handle_t monitor)
{
    KivClient* client = startedClient("kiv_vm_destroy_monitor: called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    return client->getMonitoring()->destroyMonitor(client->getClientSession(), monitor);
}

kiv_err_t kiv_vm_get_flow(kiv_vm_handle_t monitor, kiv_handle_t* flow_handle)
{
    if (!flow_handle)
        return refuse("kiv_vm_get_flow: NULL flow_handle");
    // No not-started message is passed here, unlike the other monitor functions.
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    uint64_t flow = 0;
    const int rc = client->getMonitoring()->getFlow(client->getClientSession(), monitor, flow);
    if (rc >= 0)
        *flow_handle = flow;
    return rc;
}

kiv_err_t kiv_vm_get_monitors(kiv_handle_t flow, kiv_vm_handle_list_t** monitor_list)
{
    if (!monitor_list)
        return refuse("kiv_vm_get_monitors: NULL monitor_list");
    KivClient* client = startedClient("kiv_vm_get_monitors: called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // Through getKeeping, the list is handed out even when getMonitors fails.
    return getKeeping(monitor_list, [client, flow](kiv_vm_handle_list_t& list) {
        return client->getMonitoring()->getMonitors(client->getClientSession(), flow, list);
    });
}

kiv_err_t kiv_vm_get_stats(kiv_vm_handle_t monitor, uint32_t seq_num, kiv_vm_statistics_t** stats)
{
    // A NULL stats returns KIV_ERR_INVALID_PARAMETER directly, without going through refuse.
    if (!stats)
        return KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient("kiv_vm_get_stats: called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    const kiv_vm_getstats_tuple_t tuple{monitor, seq_num};
    // tuple is captured by reference. getKeeping calls the lambda before returning, so the tuple
    // is still alive.
    return getKeeping(stats, [client, &tuple](kiv_vm_statistics_t& record) {
        return client->getMonitoring()->getStats(client->getClientSession(), tuple, record);
    });
}

kiv_err_t kiv_vm_set_stats(const kiv_vm_statistics_t* stats)
{
    if (!stats)
        return KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient("kiv_vm_set_stats: called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // The type is checked after the client. Before kiv_init, KIV_ERR_NO_INIT is returned even for
    // a wrong stats type.
    if (stats->stats_type != KIV_VM_STATS_TYPE_FLOW_RTP)
        return refuse("Can only call kiv_vm_set_stats with FLOW_RTP stats");
    return client->getMonitoring()->setStats(client->getClientSession(), *stats);
}

kiv_err_t kiv_vm_statistics_create(kiv_vm_stats_type stats_type, kiv_vm_statistics_t** stats)
{
    if (!stats)
        return refuse("kiv_vm_statistics_create: parameter stats is NULL");
    kiv_vm_statistics_t* record = allocRecord<kiv_vm_statistics_t>();
    *stats = record;
    if (!record)
        return KIV_ERR_NO_MEMORY;
    // Unlike getKeeping, a failed constructor frees the record and resets *stats to null, so on
    // error the caller has nothing to free.
    const int rc = vm_statistics_ctor(stats_type, record);
    if (rc != KIV_OK) {
        freeRecord(record);
        *stats = nullptr;
    }
    return rc;
}

kiv_err_t kiv_vm_statistics_resize_rtp_ssrcs(kiv_vm_statistics_t* stats, uint64_t count)
{
    if (!stats)
        return refuse("kiv_vm_statistics_resize_rtp_ssrcs: parameter stats is NULL");
    if (stats->stats_type != KIV_VM_STATS_TYPE_FLOW_RTP)
        return refuse("kiv_vm_statistics_resize_rtp_ssrcs: stats_type != RTP");
    // Makes the conversion below lossless; a build with a 32-bit size_t fails here instead of
    // truncating count.
    static_assert(sizeof(size_t) >= sizeof(uint64_t), "a count of entries fits a size");
    return vm_statistics_resize_rtp_ssrcs(&stats->u.flow_rtp, size_t(count));
}

void kiv_vm_statistics_free(kiv_vm_statistics_t* stats) { freeRecord(stats); }

void kiv_vm_handle_list_free(kiv_vm_handle_list_t* list) { freeRecord(list); }

kiv_err_t kiv_event_attr_vm_report_handler_set(kiv_event_attr_t* attr, kiv_event_vm_report_handler handler)
{
    if (!attr)
        return KIV_ERR_INVALID_PARAMETER;
    // A null handler removes the report subscription, as setPayloadHandler does for every null fn.
    setTypedHandler<kiv_vm_report_info_t>(*attr, handler);
    return KIV_OK;
}
