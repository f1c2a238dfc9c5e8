/*
 * neighbours: what the agent knows of the layer-2 network. It prints the layer-2 protocols and
 * whether they run, what the endpoint announces about itself, and the neighbours learnt so far;
 * given a number of seconds, it then prints neighbour events for that long (pull mode). The
 * neighbours come from ODP and LLDP, which the daemon runs when [ODP] or [LLDP] has
 * enabled = true (raw layer-2 frames: root or CAP_NET_RAW). Build with
 *     cc -std=c99 neighbours.c $(pkg-config --cflags --libs kivclient4)
 * Usage: neighbours [seconds]
 * Exit status: 0 success, 2 the daemon cannot be reached, 3 the daemon has no neighbour service,
 * 1 any other failure.
 */
#include <kiv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static kiv_proto_list_t* protocols = NULL;

static int check(const char* what, kiv_err_t rc)
{
    if (rc < 0)
        fprintf(stderr, "neighbours: %s failed: %d (%s)\n", what, (int)rc, kiv_strerror(rc));
    return rc < 0;
}

static const char* text(const unsigned char* utf8)
{
    return utf8 && *utf8 ? (const char*)utf8 : "-";
}

/* A neighbour record names its protocol by the handle kiv_proto_get_all gives. */
static const char* protocolName(uint64_t handle)
{
    size_t i;
    for (i = 0; protocols && i < protocols->num_protos; ++i)
        if (protocols->protos[i].handle == handle)
            return protocols->protos[i].name;
    return "?";
}

static void printNeighbour(const char* what, const kiv_nghbr_t* n)
{
    char* netif = NULL;
    char mac[3 * 8] = "-";
    size_t i, len = n->physical_addr.hw_family == KIV_PHYSADDR_AF_MAC6 ? 6
                    : n->physical_addr.hw_family == KIV_PHYSADDR_AF_MAC8 ? 8
                                                                          : 0;
    const uint8_t* bytes = len == 6 ? n->physical_addr.u.mac6 : n->physical_addr.u.mac8;

    for (i = 0; i < len; ++i)
        snprintf(mac + 3 * i, sizeof mac - 3 * i, i + 1 < len ? "%02x:" : "%02x", bytes[i]);
    /* The interface name is new text: released with free. */
    if (kiv_netif_id_to_name(n->netif_id, &netif) < 0)
        netif = NULL;
    printf("neighbours: %s %s on %s: chassis %s, port %s, MAC %s, system %s\n", what, protocolName(n->proto_id),
           netif ? netif : "?", text(n->chassis_name), text(n->remote_if_name), mac, text(n->device_info.sysname));
    free(netif);
}

/* Runs in the thread that dispatches; the record stays the library's. */
static void onNeighbour(kiv_event event, const kiv_nghbr_t* nghbr, kiv_event_ctx ctx)
{
    (void)ctx;
    printNeighbour(event == KIV_EVENT_NGHBR_ARRIVED   ? "arrived:"
                   : event == KIV_EVENT_NGHBR_CHANGED ? "changed:"
                                                      : "departed:",
                   nghbr);
}

static int watch(unsigned seconds)
{
    kiv_event_attr_t* attr = NULL;
    unsigned long waited;
    int failed;

    if (check("kiv_event_attr_create", kiv_event_attr_create(&attr)))
        return 1;
    kiv_event_attr_nghbr_handler_set(attr, onNeighbour);
    failed = check("kiv_event_enable", kiv_event_enable(attr));
    kiv_event_attr_free(attr);
    if (failed)
        return 1;
    printf("neighbours: watching for %u s\n", seconds);
    for (waited = 0; waited < 1000ul * seconds; waited += 200) {
        kiv_err_t rc = kiv_event_timeddispatch(200);
        if (rc < 0 && rc != KIV_ERR_TIMEOUT && check("kiv_event_timeddispatch", rc))
            return 1;
    }
    return check("kiv_event_disable", kiv_event_disable());
}

static int run(unsigned seconds)
{
    kiv_endpoint_info_t* self = NULL;
    kiv_nghbr_list_t* list = NULL;
    kiv_err_t rc;
    size_t i;
    int layer2 = 0;

    if (check("kiv_proto_get_all", kiv_proto_get_all(&protocols)))
        return 1;
    for (i = 0; i < protocols->num_protos; ++i) {
        const kiv_proto_t* p = &protocols->protos[i];
        if (strcmp(p->name, "LLDP") != 0 && strcmp(p->name, "ODP") != 0)
            continue;
        layer2 += p->status == KIV_PROTO_STATUS_RUNNING;
        printf("neighbours: protocol %s %s\n", p->name, p->status == KIV_PROTO_STATUS_RUNNING ? "running" : "not running");
    }
    if (!layer2)
        printf("neighbours: neither LLDP nor ODP runs: no neighbour will be learnt\n");

    rc = kiv_nghbr_get_endpoint_info(&self);
    if (check("kiv_nghbr_get_endpoint_info", rc))
        return rc == KIV_ERR_SERVICE_UNAVAILABLE ? 3 : 1;
    printf("neighbours: this endpoint: chassis %s, model %s, software %s\n", text(self->chassis_name),
           text(self->device_info.model_name), text(self->device_info.sw_rev));
    kiv_endpoint_info_free(self);

    if (check("kiv_nghbr_get_all", kiv_nghbr_get_all(&list)))
        return 1;
    printf("neighbours: %lu known\n", (unsigned long)list->num_nghbrs);
    for (i = 0; i < list->num_nghbrs; ++i)
        printNeighbour("known:", &list->nghbrs[i]);
    kiv_nghbr_list_free(list);

    return seconds ? watch(seconds) : 0;
}

int main(int argc, char** argv)
{
    kiv_client_attr_t attr;
    unsigned seconds = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 10) : 0;
    static const char* const loggers[] = {"client", "client.ipc", "client.event"};
    kiv_err_t rc;
    int result;
    size_t i;

    memset(&attr, 0, sizeof attr);
    /* The library's own messages on standard output from warnings up only. */
    for (i = 0; i < sizeof loggers / sizeof loggers[0]; ++i)
        kiv_log_client_debug_enable(loggers[i], "stdout;warn");
    rc = kiv_init2((const unsigned char*)"neighbours", (const unsigned char*)"1.0", &attr);
    if (check("kiv_init2", rc))
        return rc == KIV_ERR_KIV_UNAVAILABLE || rc == KIV_ERR_CONNECTION_LOST ? 2 : 1;
    result = run(seconds);
    kiv_proto_list_free(protocols);
    if (check("kiv_exit", kiv_exit()) && result == 0)
        result = 1;
    if (result == 0)
        printf("neighbours: done\n");
    return result;
}
