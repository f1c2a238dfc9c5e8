/* An application that makes many flows, each with an RTP monitor, and destroys them all, in
 * rounds that the test drives over standard input: each line "<count>" makes that many, prints
 * "made <n>", destroys them and prints "destroyed <n>"; end of input ends it.
 * Usage: memory_client */
#include "kiv.h"
#include "test_netaddr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* It reads nothing from a report. The client only makes and destroys monitors, and this handler is
   enabled so that monitor reports have somewhere to go. */
static void onMonitorReport(kiv_event event, const kiv_vm_report_info_t* report, kiv_event_ctx ctx)
{
    (void)event;
    (void)report;
    (void)ctx;
}

int main(void)
{
    kiv_client_attr_t attr;
    kiv_event_attr_t* events = NULL;
    kiv_handle_t session = 0;
    char line[32];
    memset(&attr, 0, sizeof attr);
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* The calls are chained with ||, so the first one that fails skips the rest and the client
       exits with status 1 before it prints ready. */
    if (kiv_init2((const unsigned char*)"memory-client", (const unsigned char*)"1.0", &attr) != 0
        || kiv_event_attr_create(&events) != 0 || kiv_event_attr_vm_report_handler_set(events, onMonitorReport) != 0
        || kiv_event_enable(events) != 0 || kiv_session_create(&session) != 0) {
        printf("start failed\n");
        return 1;
    }
    kiv_event_attr_free(events);
    printf("ready\n");
    while (fgets(line, sizeof line, stdin)) {
        int count = atoi(line), made = 0, k;
        /* calloc zeroes both arrays, so a flow or monitor that was never created keeps handle 0,
           and the destroying loop skips it. A count of 0 may give NULL here and end the client
           with status 1. */
        kiv_handle_t* flows = calloc((size_t)count, sizeof *flows);
        kiv_vm_handle_t* monitors = calloc((size_t)count, sizeof *monitors);
        if (!flows || !monitors)
            return 1;
        for (k = 0; k < count; ++k) {
            char port[16];
            kiv_netaddr_t source, destination;
            kiv_flow_attr_t* flowAttr = NULL;
            snprintf(port, sizeof port, "%d", 20000 + 2 * k);
            source = address("127.0.0.1", port);
            snprintf(port, sizeof port, "%d", 20001 + 2 * k);
            destination = address("127.0.0.2", port);
            if (kiv_flow_create(session, &source, &destination, KIV_IP_PROTOCOL_UDP, &flows[k]) != 0)
                continue;
            if (kiv_flow_attr_create(&flowAttr) == 0 && kiv_flow_set_attr_rtp_cooked(flowAttr, 1) == 0)
                kiv_flow_set_attr(flows[k], flowAttr);
            kiv_flow_attr_free(flowAttr);
            /* made counts only the flows whose monitor was created; a flow without a monitor is
               still destroyed below. */
            if (kiv_vm_create_monitor(flows[k], 0, 2, &monitors[k]) == 0)
                ++made;
        }
        printf("made %d\n", made);
        /* Each monitor is destroyed before the flow it watches. */
        for (k = 0; k < count; ++k) {
            if (monitors[k])
                kiv_vm_destroy_monitor(monitors[k]);
            if (flows[k])
                kiv_flow_destroy(flows[k]);
        }
        printf("destroyed %d\n", made);
        free(flows);
        free(monitors);
    }
    kiv_exit();
    return 0;
}
