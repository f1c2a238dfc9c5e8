/*
 * A C application on kivclient4 for the layer-2 end-to-end tests. It subscribes to the
 * neighbour and location events and prints one line per event; commands come on standard
 * input, one per line, and each prints one answer line (lists print their elements first):
 *   all                 "nghbr <netif_id> <chassis> <remote port> caps=0x.. model=.. sw=.. v4=.. v6=<n>", then "all <rc> <n>"
 *   byif <id>           "byif <rc> <n>"
 *   voice               sets one sub-application of type 1 (voice): "rc <rc>"
 *   tlv                 sets the application TLV 1500 "abc": "rc <rc>"
 *   model <name>        sets the endpoint's model name: "rc <rc>"
 *   best                "best <rc> elin=.. civic=<0|1>"
 *   locs                "locs <rc> <n>"
 *   quit
 * Events: "event nghbr <code name> mask=0x.. chassis=.. caps=0x..", "event loc <code> mask=0x.. elin=..".
 */
#include <kiv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

static const char* text(const unsigned char* t) { return t ? (const char*)t : "-"; }

static void onNeighbor(kiv_event event, const kiv_nghbr_t* n, kiv_event_ctx ctx)
{
    (void)ctx;
    printf("event nghbr %s mask=0x%x chassis=%s caps=0x%llx netif=%llu\n",
           event == KIV_EVENT_NGHBR_ARRIVED ? "ARRIVED" : event == KIV_EVENT_NGHBR_CHANGED ? "CHANGED" : "DEPARTED",
           (unsigned)n->change_mask, text(n->chassis_name), (unsigned long long)n->sys_cap.capabilities,
           (unsigned long long)n->netif_id);
    fflush(stdout);
}

static void onLocation(kiv_event event, const kiv_location_t* l, kiv_event_ctx ctx)
{
    (void)ctx;
    printf("event loc 0x%x mask=0x%llx elin=%s civic=%d\n", (unsigned)event, (unsigned long long)l->change_mask,
           text(l->elin), l->civic != NULL);
    fflush(stdout);
}

static void printNeighbor(const kiv_nghbr_t* n)
{
    char v4[INET_ADDRSTRLEN] = "-";
    int v6 = 0;
    for (size_t i = 0; i < n->addresses.num_addrs; ++i) {
        const struct sockaddr_storage* a = &n->addresses.addrs[i];
        if (a->ss_family == AF_INET)
            inet_ntop(AF_INET, &((const struct sockaddr_in*)a)->sin_addr, v4, sizeof v4);
        else if (a->ss_family == AF_INET6)
            ++v6;
    }
    printf("nghbr %llu %s %s caps=0x%llx model=%s sw=%s v4=%s v6=%d\n", (unsigned long long)n->netif_id,
           text(n->chassis_name), text(n->remote_if_name), (unsigned long long)n->sys_cap.capabilities,
           text(n->device_info.model_name), n->device_info.sw_rev ? "set" : "-", v4, v6);
}

static void command(char* line)
{
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "all") == 0) {
        kiv_nghbr_list_t* list = NULL;
        kiv_err_t rc = kiv_nghbr_get_all(&list);
        for (size_t i = 0; list && i < list->num_nghbrs; ++i)
            printNeighbor(&list->nghbrs[i]);
        printf("all %d %zu\n", (int)rc, list ? list->num_nghbrs : 0);
        kiv_nghbr_list_free(list);
    } else if (strncmp(line, "byif ", 5) == 0) {
        kiv_nghbr_list_t* list = NULL;
        kiv_err_t rc = kiv_nghbr_get_by_if(strtoull(line + 5, NULL, 10), &list);
        printf("byif %d %zu\n", (int)rc, list ? list->num_nghbrs : 0);
        kiv_nghbr_list_free(list);
    } else if (strcmp(line, "voice") == 0) {
        kiv_app_info* app = NULL;
        kiv_err_t rc = kiv_app_info_create((const unsigned char*)"phone", &app);
        if (rc == 0)
            rc = kiv_nghbr_app_info_add_sub_app(app, 1, false, true, 100, 5, 46);
        if (rc == 0)
            rc = kiv_nghbr_set_app_info(app);
        kiv_app_info_free(app);
        printf("rc %d\n", (int)rc);
    } else if (strcmp(line, "tlv") == 0) {
        unsigned char value[] = "abc";
        kiv_app_spec_tlv_t tlv = {0, 1500, 3, value};
        kiv_app_spec_tlv_list_t list = {1, &tlv};
        printf("rc %d\n", (int)kiv_nghbr_set_appspec_tlv(&list));
    } else if (strncmp(line, "model ", 6) == 0) {
        kiv_endpoint_info_t* info = NULL;
        kiv_err_t rc = kiv_nghbr_get_endpoint_info(&info);
        if (rc == 0) {
            free(info->device_info.model_name);
            info->device_info.model_name = (unsigned char*)strdup(line + 6);
            rc = kiv_nghbr_set_endpoint_info(info);
        }
        kiv_endpoint_info_free(info);
        printf("rc %d\n", (int)rc);
    } else if (strcmp(line, "best") == 0) {
        kiv_location_t* best = NULL;
        kiv_err_t rc = kiv_location_get_best(&best);
        printf("best %d elin=%s civic=%d\n", (int)rc, best ? text(best->elin) : "-", best && best->civic != NULL);
        kiv_location_free(best);
    } else if (strcmp(line, "locs") == 0) {
        kiv_location_list_t* list = NULL;
        kiv_err_t rc = kiv_location_get_all(&list);
        printf("locs %d %zu\n", (int)rc, list ? list->num_locs : 0);
        kiv_location_list_free(list);
    } else if (strcmp(line, "quit") == 0) {
        kiv_exit();
        exit(0);
    } else {
        printf("unknown %s\n", line);
    }
    fflush(stdout);
}

int main(void)
{
    kiv_client_attr_t attr;
    memset(&attr, 0, sizeof attr);
    kiv_err_t rc = kiv_init2((const unsigned char*)"nghbr_client", (const unsigned char*)"1.0", &attr);
    if (rc != 0) {
        printf("init %d\n", (int)rc);
        return 1;
    }
    kiv_event_attr_t* events = NULL;
    if (kiv_event_attr_create(&events) != 0 || kiv_event_attr_nghbr_handler_set(events, onNeighbor) != 0
        || kiv_event_attr_location_handler_set(events, onLocation) != 0 || kiv_event_enable(events) != 0) {
        printf("events refused\n");
        return 1;
    }
    kiv_event_attr_free(events);
    printf("ready\n");
    fflush(stdout);
    char line[512];
    for (;;) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(0, &in);
        struct timeval wait = {0, 0};
        if (select(1, &in, NULL, NULL, &wait) > 0) {
            if (!fgets(line, sizeof line, stdin))
                break;
            command(line);
        }
        kiv_event_timeddispatch(20);
    }
    kiv_exit();
    return 0;
}
