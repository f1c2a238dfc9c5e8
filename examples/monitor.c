/*
 * monitor: a host performance monitor with a threshold. It asks the agent for a monitor of the
 * whole host that closes a report every second, puts a rising-edge threshold on the TCP segments
 * the host sends in a report ("host/tcp_segs_out", at least 1), and dispatches events in the
 * default pull mode until it has seen a report and the threshold triggered. The library's own
 * connection to the daemon is TCP, so asking the daemon for its version each turn is enough
 * traffic. Build with
 *     cc -std=c99 monitor.c $(pkg-config --cflags --libs kivclient4)
 * Exit status: 0 success, 2 the daemon cannot be reached, 3 the daemon has no monitoring or
 * threshold service, 1 any other failure.
 */
#include <kiv.h>

#include <stdio.h>
#include <string.h>

static const char* const variable = "host/tcp_segs_out";

static kiv_vm_handle_t monitor = 0;
static int reports = 0;
static int triggered = 0;

static int check(const char* what, kiv_err_t rc)
{
    if (rc < 0)
        fprintf(stderr, "monitor: %s failed: %d (%s)\n", what, (int)rc, kiv_strerror(rc));
    return rc < 0;
}

/* Runs in the thread that dispatches; the report itself stays the library's. */
static void onReport(kiv_event event, const kiv_vm_report_info_t* report, kiv_event_ctx ctx)
{
    kiv_vm_statistics_t* stats = NULL;
    (void)event;
    (void)ctx;
    if (report->monitor_handle != monitor)
        return;
    /* The statistics record is handed out whatever the result. */
    if (!check("kiv_vm_get_stats", kiv_vm_get_stats(monitor, report->seq_number, &stats)) &&
        stats->stats_type == KIV_VM_STATS_TYPE_HOST) {
        printf("monitor: report %u: %llu octets in, %llu out, %llu TCP segments out\n", (unsigned)report->seq_number,
               (unsigned long long)stats->u.host.octets_in, (unsigned long long)stats->u.host.octets_out,
               (unsigned long long)stats->u.host.tcp_segs_out);
        ++reports;
    }
    kiv_vm_statistics_free(stats);
}

/* data and its text are valid during the call only. */
static void onThreshold(kiv_event event, kiv_handle_t threshold, const kiv_threshold_data_t* data, kiv_event_ctx ctx)
{
    (void)threshold;
    (void)ctx;
    printf("monitor: threshold %s on %s, value %llu\n", event == KIV_EVENT_THRESHOLD_TRIGGERED ? "triggered" : "cleared",
           data->variable, (unsigned long long)data->value);
    if (event == KIV_EVENT_THRESHOLD_TRIGGERED)
        ++triggered;
}

/* Monitor, threshold and events; the caller ends the library. */
static int run(void)
{
    kiv_event_attr_t* events = NULL;
    kiv_threshold_attr_t* attr = NULL;
    kiv_handle_t threshold = 0;
    kiv_version_t version;
    kiv_err_t rc;
    int turns, failed;

    /* No dispatch mode set: pull, so the handlers run inside kiv_event_timeddispatch below. */
    if (check("kiv_event_attr_create", kiv_event_attr_create(&events)))
        return 1;
    kiv_event_attr_vm_report_handler_set(events, onReport);
    kiv_event_attr_threshold_handler_set(events, onThreshold);
    failed = check("kiv_event_enable", kiv_event_enable(events));
    kiv_event_attr_free(events);
    if (failed)
        return 1;

    /* A host monitor watches no flow: the flow handle is not looked at. */
    rc = kiv_vm_create_monitor(0, KIV_VM_FLAG_HOST, 1, &monitor);
    if (check("kiv_vm_create_monitor", rc))
        return rc == KIV_ERR_SERVICE_UNAVAILABLE ? 3 : 1;
    rc = kiv_threshold_attr_create(variable, &attr);
    if (!check("kiv_threshold_attr_create", rc)) {
        rc = kiv_threshold_set_edge(attr, 1, KIV_THRESHOLD_DIRECTION_RISING);
        if (!check("kiv_threshold_set_edge", rc))
            rc = kiv_threshold_create(monitor, attr, &threshold);
        check("kiv_threshold_create", rc);
        kiv_threshold_attr_free(attr);
    }
    if (rc < 0) {
        kiv_vm_destroy_monitor(monitor);
        return rc == KIV_ERR_SERVICE_UNAVAILABLE ? 3 : 1;
    }
    printf("monitor: host monitor %llu, threshold %llu on %s\n", (unsigned long long)monitor,
           (unsigned long long)threshold, variable);

    for (turns = 0; (reports == 0 || triggered == 0) && turns < 100; ++turns) {
        if (check("kiv_get_srv_version", kiv_get_srv_version(&version)))
            break;
        rc = kiv_event_timeddispatch(100);
        if (rc < 0 && rc != KIV_ERR_TIMEOUT && check("kiv_event_timeddispatch", rc))
            break;
    }
    failed = reports == 0 || triggered == 0;
    if (failed)
        fprintf(stderr, "monitor: %d reports and %d threshold events in 10 s\n", reports, triggered);
    failed = check("kiv_threshold_destroy", kiv_threshold_destroy(threshold)) || failed;
    failed = check("kiv_vm_destroy_monitor", kiv_vm_destroy_monitor(monitor)) || failed;
    return check("kiv_event_disable", kiv_event_disable()) || failed;
}

int main(void)
{
    kiv_client_attr_t attr;
    static const char* const loggers[] = {"client", "client.ipc", "client.event"};
    kiv_err_t rc;
    int result;
    size_t i;

    memset(&attr, 0, sizeof attr);
    /* The library's own messages on standard output from warnings up only. */
    for (i = 0; i < sizeof loggers / sizeof loggers[0]; ++i)
        kiv_log_client_debug_enable(loggers[i], "stdout;warn");
    rc = kiv_init2((const unsigned char*)"monitor", (const unsigned char*)"1.0", &attr);
    if (check("kiv_init2", rc))
        return rc == KIV_ERR_KIV_UNAVAILABLE || rc == KIV_ERR_CONNECTION_LOST ? 2 : 1;
    result = run();
    if (check("kiv_exit", kiv_exit()) && result == 0)
        result = 1;
    if (result == 0)
        printf("monitor: done\n");
    return result;
}
