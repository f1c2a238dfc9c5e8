/*
 * hello: the smallest complete client of the Kivora agent. It starts the library, prints the
 * daemon's version, creates a media session with one UDP flow, reads the flow's 5-tuple back,
 * and then, once in each dispatch mode (pull, push, push-notify), watches a flow through a view
 * flow of its own, destroys the watched flow and waits for the flow-destroyed event that names
 * the view. Build with
 *     cc -std=c99 hello.c $(pkg-config --cflags --libs kivclient4)
 * Exit status: 0 success, 2 the daemon cannot be reached, 3 the daemon has no session service,
 * 1 any other failure.
 */
#define _POSIX_C_SOURCE 200809L

#include <kiv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static volatile int destroyedEvents = 0;
static volatile int notifications = 0;
static kiv_handle_t lastDestroyed = 0;

static void onFlowDestroyed(kiv_event event, kiv_handle_t flow, kiv_event_ctx ctx)
{
    (void)event;
    (void)ctx;
    lastDestroyed = flow;
    ++destroyedEvents;
}

static void onNotify(kiv_event_ctx ctx)
{
    (void)ctx;
    ++notifications;
}

static void onDaemonGone(kiv_event_ctx ctx)
{
    (void)ctx;
    fprintf(stderr, "hello: the daemon is gone\n");
}

static int check(const char* what, kiv_err_t rc)
{
    if (rc < 0)
        fprintf(stderr, "hello: %s failed: %d (%s)\n", what, (int)rc, kiv_strerror(rc));
    return rc < 0;
}

static kiv_netaddr_t address(const char* text, uint16_t port)
{
    kiv_netaddr_t a;
    struct sockaddr_in* in = (struct sockaddr_in*)&a;
    memset(&a, 0, sizeof a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
    return a;
}

static void sleepMs(long ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

/* Enables events in one mode, creates a flow and a view of it, destroys the flow (which takes the
 * view with it) and waits for the event that names the view. */
static int flowEventIn(kiv_event_dispatch_mode mode, int notify, kiv_handle_t session, uint16_t port)
{
    const char* name = mode == KIV_EVENT_DISPATCH_MODE_PULL ? "pull" : notify ? "push-notify" : "push";
    kiv_event_attr_t* attr = NULL;
    kiv_netaddr_t local = address("127.0.0.1", port), remote = address("127.0.0.1", (uint16_t)(port + 1));
    kiv_handle_t flow = 0, view = 0;
    int waited, failed = 0;
    int before = destroyedEvents;

    if (check("kiv_event_attr_create", kiv_event_attr_create(&attr)))
        return 1;
    kiv_event_attr_dispatch_mode_set(attr, mode);
    if (notify)
        kiv_event_attr_notify_handler_set(attr, onNotify);
    kiv_event_attr_flow_destroyed_handler_set(attr, onFlowDestroyed);
    kiv_event_attr_daemon_gone_handler_set(attr, onDaemonGone);
    failed = check("kiv_event_enable", kiv_event_enable(attr));
    kiv_event_attr_free(attr);
    if (failed)
        return 1;

    if (check("kiv_flow_create", kiv_flow_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &flow)) ||
        check("kiv_flow_view_create", kiv_flow_view_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &view)) ||
        check("kiv_flow_destroy", kiv_flow_destroy(flow)))
        return 1;

    for (waited = 0; destroyedEvents == before && waited < 5000; waited += 10) {
        if (mode == KIV_EVENT_DISPATCH_MODE_PULL) {
            kiv_err_t rc = kiv_event_timeddispatch(10);
            if (rc < 0 && rc != KIV_ERR_TIMEOUT) {
                check("kiv_event_timeddispatch", rc);
                return 1;
            }
        } else {
            if (notify && notifications > 0)
                kiv_event_dispatch();
            sleepMs(10);
        }
    }
    if (destroyedEvents == before || lastDestroyed != view) {
        fprintf(stderr, "hello: no flow-destroyed event in %s mode\n", name);
        return 1;
    }
    printf("hello: flow-destroyed event received in %s mode\n", name);
    return check("kiv_event_disable", kiv_event_disable());
}

int main(void)
{
    kiv_client_attr_t attr;
    kiv_version_t version;
    kiv_handle_t session = 0, flow = 0;
    kiv_netaddr_t local = address("127.0.0.1", 5004), remote = address("192.0.2.7", 6004);
    kiv_netaddr_t gotLocal, gotRemote;
    kiv_ip_protocol protocol = KIV_IP_PROTOCOL_TCP;
    kiv_err_t rc;
    int failed = 0;

    memset(&attr, 0, sizeof attr);
    rc = kiv_init2((const unsigned char*)"hello", (const unsigned char*)"1.0", &attr);
    if (rc < 0) {
        check("kiv_init2", rc);
        if (rc == KIV_ERR_SERVICE_UNAVAILABLE)
            return 3; /* the daemon answers, but without the version service */
        return rc == KIV_ERR_KIV_UNAVAILABLE || rc == KIV_ERR_CONNECTION_LOST ? 2 : 1;
    }
    if (check("kiv_get_srv_version", kiv_get_srv_version(&version))) {
        kiv_exit();
        return 1;
    }
    printf("hello: daemon version %u.%u.%u.%u build %u\n", version.major, version.minor, version.service_pack,
           version.hot_fix, (unsigned)version.build);

    rc = kiv_session_create(&session);
    if (rc == KIV_ERR_SERVICE_UNAVAILABLE) {
        check("kiv_session_create", rc);
        kiv_exit();
        return 3;
    }
    failed = check("kiv_session_create", rc) ||
             check("kiv_flow_create", kiv_flow_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &flow)) ||
             check("kiv_flow_get_5tuple", kiv_flow_get_5tuple(flow, &gotLocal, &gotRemote, &protocol));
    if (!failed) {
        char l[INET_ADDRSTRLEN], r[INET_ADDRSTRLEN];
        const struct sockaddr_in* a = (const struct sockaddr_in*)&gotLocal;
        const struct sockaddr_in* b = (const struct sockaddr_in*)&gotRemote;
        inet_ntop(AF_INET, &a->sin_addr, l, sizeof l);
        inet_ntop(AF_INET, &b->sin_addr, r, sizeof r);
        printf("hello: flow %s:%u -> %s:%u protocol %u\n", l, ntohs(a->sin_port), r, ntohs(b->sin_port), (unsigned)protocol);
        if (memcmp(&a->sin_addr, &((const struct sockaddr_in*)&local)->sin_addr, 4) != 0 || ntohs(a->sin_port) != 5004 ||
            ntohs(b->sin_port) != 6004 || protocol != KIV_IP_PROTOCOL_UDP) {
            fprintf(stderr, "hello: the 5-tuple read back differs from the one given\n");
            failed = 1;
        }
    }
    failed = failed || flowEventIn(KIV_EVENT_DISPATCH_MODE_PULL, 0, session, 7000) ||
             flowEventIn(KIV_EVENT_DISPATCH_MODE_PUSH, 0, session, 7010) ||
             flowEventIn(KIV_EVENT_DISPATCH_MODE_PUSH, 1, session, 7020);
    if (flow)
        failed = check("kiv_flow_destroy", kiv_flow_destroy(flow)) || failed;
    if (session)
        failed = check("kiv_session_destroy", kiv_session_destroy(session)) || failed;
    failed = check("kiv_exit", kiv_exit()) || failed;
    if (!failed)
        printf("hello: done\n");
    return failed ? 1 : 0;
}
