/*
 * A C application on kivclient4 for the LLDP tests: it prints every neighbour and location
 * event as a line and answers commands read from standard input, one per line:
 *   all       one "NGHBR ..." line per neighbour of kiv_nghbr_get_all, then "END"
 *   best      "BEST <rc> cc=<country> ca=<type>:<value>,... elin=<elin>" of kiv_location_get_best
 *   voice     kiv_nghbr_set_app_info with a tagged voice need: VLAN 100, priority 5, DSCP 46
 *   quit      stops
 * Event lines: "EVENT NGHBR <code> <mask> <chassis>" and "EVENT LOC <code> <mask>", codes and
 * masks in hexadecimal. Every line is flushed at once.
 */
#include <kiv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* text(const unsigned char* s) { return s ? (const char*)s : "-"; }

static void address(const kiv_netaddr_t* a, char* out, size_t size)
{
    if (a->ss_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in*)a)->sin_addr, out, (socklen_t)size);
    else if (a->ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((const struct sockaddr_in6*)a)->sin6_addr, out, (socklen_t)size);
    else
        snprintf(out, size, "-");
}

static void onNghbr(kiv_event event, const kiv_nghbr_t* n, kiv_event_ctx ctx)
{
    (void)ctx;
    printf("EVENT NGHBR %x %x %s\n", (unsigned)event, (unsigned)n->change_mask, text(n->chassis_name));
    fflush(stdout);
}

static void onLocation(kiv_event event, const kiv_location_t* l, kiv_event_ctx ctx)
{
    (void)ctx;
    printf("EVENT LOC %x %llx\n", (unsigned)event, (unsigned long long)l->change_mask);
    fflush(stdout);
}

static void all(void)
{
    kiv_nghbr_list_t* list = NULL;
    kiv_err_t rc = kiv_nghbr_get_all(&list);
    for (size_t i = 0; rc == 0 && list && i < list->num_nghbrs; ++i) {
        const kiv_nghbr_t* n = &list->nghbrs[i];
        printf("NGHBR chassis=%s port=%s sysname=%s sw_rev=%s mgmt=", text(n->chassis_name), text(n->remote_if_name),
               text(n->device_info.sysname), text(n->device_info.sw_rev));
        for (size_t a = 0; a < n->mgmt_addresses.num_addrs; ++a) {
            char ip[INET6_ADDRSTRLEN];
            address(&n->mgmt_addresses.addrs[a], ip, sizeof ip);
            printf("%s%s", a ? "," : "", ip);
        }
        printf(" tags=");
        for (size_t t = 0; t < n->vlan_info_tags.num_tags; ++t)
            printf("%s%u:%u", t ? "," : "", n->vlan_info_tags.tags[t].app_type, n->vlan_info_tags.tags[t].vlan_id);
        printf("\n");
    }
    printf("END %d\n", (int)rc);
    fflush(stdout);
    kiv_nghbr_list_free(list);
}

static void best(void)
{
    kiv_location_t* l = NULL;
    kiv_err_t rc = kiv_location_get_best(&l);
    printf("BEST %d", (int)rc);
    if (rc == 0 && l) {
        if (l->civic) {
            printf(" cc=%.2s ca=", l->civic->country_code);
            for (uint16_t i = 0; i < l->civic->num_catypes; ++i)
                printf("%s%u:%s", i ? "," : "", l->civic->catypes[i].catype, text(l->civic->catypes[i].u.strvalue));
        }
        printf(" elin=%s", text(l->elin));
    }
    printf("\n");
    fflush(stdout);
    kiv_location_free(l);
}

static void voice(void)
{
    kiv_app_info* info = NULL;
    kiv_err_t rc = kiv_app_info_create((const unsigned char*)"lldp test phone", &info);
    if (rc == 0)
        rc = kiv_nghbr_app_info_add_sub_app(info, 1, false, true, 100, 5, 46);
    if (rc == 0)
        rc = kiv_nghbr_set_app_info(info);
    kiv_app_info_free(info);
    printf("VOICE %d\n", (int)rc);
    fflush(stdout);
}

int main(void)
{
    kiv_err_t rc = kiv_init();
    if (rc != 0) {
        printf("INIT %d\n", (int)rc);
        return 1;
    }
    kiv_event_attr_t* attr = NULL;
    kiv_event_attr_create(&attr);
    kiv_event_attr_dispatch_mode_set(attr, KIV_EVENT_DISPATCH_MODE_PULL);
    kiv_event_attr_nghbr_handler_set(attr, onNghbr);
    kiv_event_attr_location_handler_set(attr, onLocation);
    rc = kiv_event_enable(attr);
    kiv_event_attr_free(attr);
    printf("READY %d\n", (int)rc);
    fflush(stdout);

    char line[256];
    size_t used = 0;
    for (;;) {
        kiv_event_timeddispatch(20);
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 0) <= 0)
            continue;
        ssize_t got = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
        if (got <= 0)
            break;
        used += (size_t)got;
        line[used] = '\0';
        char* end;
        int quit = 0;
        while ((end = strchr(line, '\n')) != NULL) {
            *end = '\0';
            if (strcmp(line, "all") == 0)
                all();
            else if (strcmp(line, "best") == 0)
                best();
            else if (strcmp(line, "voice") == 0)
                voice();
            else if (strcmp(line, "quit") == 0)
                quit = 1;
            used -= (size_t)(end + 1 - line);
            memmove(line, end + 1, used + 1);
        }
        if (quit)
            break;
    }
    kiv_event_disable();
    kiv_exit();
    return 0;
}
