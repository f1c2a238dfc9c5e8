/* An application of kivd's C API that sets up what a media client typically holds and then runs
 * until it is killed: 4 UDP flows <source>:<port + 2k> -> <destination>:<port + 2k + 1>, each with
 * signalled metadata that the sample traffic rules mark, pushed RTP statistics with a monitor, and
 * a hop-discovery trace collecting every 2 s; it handles its events and pushes one RTP record per
 * flow and second. Failures are printed and do not stop it: a killed client may die at any step.
 * Usage: churn_client <source> <destination> <first port> */
#include "kiv.h"
#include "test_netaddr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#define FLOWS 4

static void onReport(kiv_event event, const kiv_hs_report_info_t* info, kiv_event_ctx ctx)
{
    unsigned char* text = NULL;
    (void)event;
    (void)ctx;
    kiv_hs_get_report(info->hs_handle, info->seq_number, &text);
    free(text);
}

static void onStatus(kiv_event event, const kiv_hs_statusevent_t* status, kiv_event_ctx ctx)
{
    (void)event;
    (void)status;
    (void)ctx;
}

static void onMonitorReport(kiv_event event, const kiv_vm_report_info_t* report, kiv_event_ctx ctx)
{
    kiv_vm_statistics_t* stats = NULL;
    (void)event;
    (void)ctx;
    kiv_vm_get_stats(report->monitor_handle, report->seq_number, &stats);
    kiv_vm_statistics_free(stats);
}

static uint64_t nowMs(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

/* One pushed RTP record of one stream over [start, start + 1 s). */
static void pushRtp(kiv_handle_t flow, uint64_t start)
{
    kiv_vm_statistics_t* stats = NULL;
    if (kiv_vm_statistics_create(KIV_VM_STATS_TYPE_FLOW_RTP, &stats) != 0 || kiv_vm_statistics_resize_rtp_ssrcs(stats, 1) != 0) {
        kiv_vm_statistics_free(stats);
        return;
    }
    stats->flow = flow;
    stats->interval_start = start;
    stats->interval_end = start + 1000;
    stats->u.flow_rtp.ip->mask = 0x80 | 0x800;
    stats->u.flow_rtp.ip->octets_out = 50 * 1028;
    stats->u.flow_rtp.ip->pkt_count_out = 50;
    stats->u.flow_rtp.ssrcs[0].ssrc = 1;
    stats->u.flow_rtp.ssrcs[0].direction = KIV_FLOW_DIRECTION_OUTBOUND;
    stats->u.flow_rtp.ssrcs[0].rtp->mask = 0x8 | 0x10;
    stats->u.flow_rtp.ssrcs[0].rtp->pkt_count = 50;
    stats->u.flow_rtp.ssrcs[0].rtp->octets_count = 50000;
    kiv_vm_set_stats(stats);
    kiv_vm_statistics_free(stats);
}

static void report(const char* step, int k, kiv_err_t r)
{
    if (r != 0)
        printf("%s %d %d\n", step, k, (int)r);
}

int main(int argc, char** argv)
{
    kiv_client_attr_t attr;
    kiv_event_attr_t* events = NULL;
    kiv_handle_t session = 0, flows[FLOWS] = {0};
    uint64_t start;
    int port, k;
    char text[16];
    if (argc != 4) {
        fprintf(stderr, "usage: %s <source> <destination> <first port>\n", argv[0]);
        return 2;
    }
    port = atoi(argv[3]);
    memset(&attr, 0, sizeof attr);
    setvbuf(stdout, NULL, _IOLBF, 0);
    report("init", 0, kiv_init2((const unsigned char*)"churn-client", (const unsigned char*)"1.0", &attr));
    kiv_event_attr_create(&events);
    kiv_event_attr_hs_report_handler_set(events, onReport);
    kiv_event_attr_hs_status_handler_set(events, onStatus);
    kiv_event_attr_vm_report_handler_set(events, onMonitorReport);
    report("events", 0, kiv_event_enable(events));
    kiv_event_attr_free(events);
    report("session", 0, kiv_session_create(&session));
    for (k = 0; k < FLOWS; ++k) {
        kiv_netaddr_t source, destination;
        kiv_flow_attr_t* flowAttr = NULL;
        kiv_md_attribute_t voice;
        kiv_md_attribute_list_t list = {1, &voice};
        kiv_hs_session_conf_t conf;
        kiv_handle_t trace = 0;
        kiv_vm_handle_t monitor = 0;
        kiv_err_t r;
        snprintf(text, sizeof text, "%d", port + 2 * k);
        source = address(argv[1], text);
        snprintf(text, sizeof text, "%d", port + 2 * k + 1);
        destination = address(argv[2], text);
        r = kiv_flow_create(session, &source, &destination, KIV_IP_PROTOCOL_UDP, &flows[k]);
        report("flow", k, r);
        if (r != 0)
            continue;
        r = kiv_flow_attr_create(&flowAttr);
        if (r == 0)
            r = kiv_flow_set_attr_rtp_cooked(flowAttr, 1);
        if (r == 0)
            r = kiv_flow_set_attr(flows[k], flowAttr);
        kiv_flow_attr_free(flowAttr);
        report("rtpcooked", k, r);
        memset(&voice, 0, sizeof voice);
        voice.id = 1;
        voice.signal = true;
        voice.value.datatype = KIV_DATA_TYPE_STRING;
        voice.value.u.strvalue = (unsigned char*)"voice";
        report("metadata", k, kiv_md_set_attributes(flows[k], &list));
        report("monitor", k, kiv_vm_create_monitor(flows[k], 0, 2, &monitor));
        kiv_hs_session_conf_init(&conf);
        kiv_hs_set_response_timeout_s(&conf, 1);
        kiv_hs_set_collect_period_s(&conf, 2);
        kiv_hs_set_inactivity_timeout_s(&conf, 30);
        kiv_hs_set_session_duration_s(&conf, 600);
        report("trace", k, kiv_hs_create_session(flows[k], &conf, NULL, NULL, &trace));
    }
    printf("ready\n");
    start = nowMs();
    for (;;) {
        while (nowMs() < start + 1000)
            kiv_event_timeddispatch(50);
        for (k = 0; k < FLOWS; ++k)
            if (flows[k])
                pushRtp(flows[k], start);
        start += 1000;
    }
    return 0;
}
