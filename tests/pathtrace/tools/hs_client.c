/* A client of kivd's C API that traces one flow, following commands read line by line from
 * standard input; every step prints one line on standard output:
 *   create <profile>    "create <result> <handle>" (profile -1: none, hop discovery by default)
 *   reverse <profile> <proxy address>   a targeted reverse trace; "reverse <result> <handle>"
 *   auto <profile>      an auto reverse trace; "auto <result> <handle>"
 *   wait <n> <ms>       handles events until n reports of the current trace were read or the time
 *                       is up; "report <seq> <report text>" per report, "failed <activity> <text>"
 *                       and "route" per event, then "waited <reports>"
 *   status              "status <result> <activity> <text>"
 *   destroy             "destroy <result>" (the current trace)
 *   flowdestroy         "flowdestroy <result>"
 *   fill                creates hop-discovery traces until one is refused: "fill <made> <result>"
 *   requestor           "requestor <result>"
 *   vm <profile>        a video-monitoring trace (0 TCP, 1 RTP): as create, but collecting every
 *                       15 s, so that each round comes 5 s after a report of the responders'
 *                       10-second monitors, which start with the first round (inactivity time-out
 *                       45 s, three rounds); "vm <result> <handle>"
 *   rtpcooked <interval>   the flow's statistics become pushed RTP, one record every interval
 *                       seconds: "rtpcooked <result>"
 *   pushrtp <seconds>   pushes a one-second RTP record a second, handling events between them:
 *                       two outbound streams (SSRC 1: 50 packets, 50000 octets, 1 lost of 51;
 *                       SSRC 2: 30 packets, 30000 octets, none lost) and one inbound (SSRC 3);
 *                       "pushrtp <records pushed> <last result>"
 *   quit
 *   oddflow <v6|multicast>  makes a flow of that kind (IPv6 from ::1 to the destination port on
 *                       2001:db8::2; multicast from the source to 239.1.2.3) and a hop-discovery trace
 *                       on it: "oddflow <flow result> <trace result>"; the flow is destroyed again
 *   rsvp <0|1>          turns the daemon's RSVP protocol off or on: "rsvp <lookup result> <result>"
 * Usage: hs_client <source> <source port> <destination> <destination port> <udp|tcp> */
#include "kiv.h"
#include "test_netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

static kiv_handle_t current;
static int reports;

static void onReport(kiv_event event, const kiv_hs_report_info_t* info, kiv_event_ctx ctx)
{
    unsigned char* text = NULL;
    kiv_err_t r;
    (void)event;
    (void)ctx;
    if (info->hs_handle != current)
        return;
    r = kiv_hs_get_report(info->hs_handle, info->seq_number, &text);
    printf("report %u %d %s\n", info->seq_number, (int)r, text ? (const char*)text : "");
    free(text);
    ++reports;
}

static void onStatus(kiv_event event, const kiv_hs_statusevent_t* status, kiv_event_ctx ctx)
{
    (void)ctx;
    if (event == KIV_EVENT_HS_ROUTE_CHANGE)
        printf("route %d\n", (int)status->activity);
    else
        printf("failed %d %s\n", (int)status->activity,
               status->status_string ? (const char*)status->status_string : "");
}

static uint64_t nowMs(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

/* One pushed RTP record over [start, start + 1 s). */
static kiv_err_t pushRtp(kiv_handle_t flow, uint64_t start)
{
    static const struct {
        uint32_t ssrc;
        kiv_flow_direction direction;
        uint64_t packets, octets, lost, expected, events;
        uint32_t jitter;
    } streams[] = {{1, KIV_FLOW_DIRECTION_OUTBOUND, 50, 50000, 1, 51, 1, 100},
                   {2, KIV_FLOW_DIRECTION_OUTBOUND, 30, 30000, 0, 30, 0, 300},
                   {3, KIV_FLOW_DIRECTION_INBOUND, 999, 999999, 99, 1098, 9, 9999}};
    kiv_vm_statistics_t* stats = NULL;
    kiv_err_t r = kiv_vm_statistics_create(KIV_VM_STATS_TYPE_FLOW_RTP, &stats);
    size_t i;
    if (r == 0)
        r = kiv_vm_statistics_resize_rtp_ssrcs(stats, 3);
    if (r != 0) {
        kiv_vm_statistics_free(stats);
        return r;
    }
    stats->flow = flow;
    stats->interval_start = start;
    stats->interval_end = start + 1000;
    stats->u.flow_rtp.ip->mask = 0x80 | 0x800; /* octets and packets out */
    stats->u.flow_rtp.ip->octets_out = 80000 + 80 * 28;
    stats->u.flow_rtp.ip->pkt_count_out = 80;
    for (i = 0; i < 3; ++i) {
        kiv_vm_stats_rtp_ssrc_t* s = &stats->u.flow_rtp.ssrcs[i];
        s->ssrc = streams[i].ssrc;
        s->direction = streams[i].direction;
        s->rtp->mask = 0x8 | 0x10 | 0x20 | 0x100 | 0x800 | 0x2000;
        s->rtp->pkt_count = streams[i].packets;
        s->rtp->octets_count = streams[i].octets;
        s->rtp->lost_pkt_count = streams[i].lost;
        s->rtp->pkt_expected_count = streams[i].expected;
        s->rtp->lost_event_count = streams[i].events;
        s->rtp->jitter_us = streams[i].jitter;
    }
    r = kiv_vm_set_stats(stats);
    kiv_vm_statistics_free(stats);
    return r;
}

static void conf(kiv_hs_session_conf_t* s)
{
    kiv_hs_session_conf_init(s);
    kiv_hs_set_response_timeout_s(s, 1);
    kiv_hs_set_collect_period_s(s, 2);
    kiv_hs_set_inactivity_timeout_s(s, 30);
    kiv_hs_set_session_duration_s(s, 600);
    kiv_hs_set_hs_report_cache_size(s, 10);
}

static void profile(kiv_hs_profile_conf_t* p, int type)
{
    kiv_hs_profile_conf_init(p);
    kiv_hs_set_profile_type(p, (kiv_hs_profile)type);
    if (type == KIV_HS_PROFILE_VM_TCP || type == KIV_HS_PROFILE_VM_RTP)
        kiv_hs_set_monitoring_interval_s(p, 10);
    if (type == KIV_HS_PROFILE_VM_RTP) {
        kiv_hs_set_max_dropout(p, 5);
        kiv_hs_set_max_reorder(p, 5);
        kiv_hs_set_min_sequence(p, 2);
        kiv_hs_set_rtp_clock_freq(p, (const unsigned char*)"96:90000");
    }
}

int main(int argc, char** argv)
{
    kiv_client_attr_t attr;
    kiv_event_attr_t* events = NULL;
    kiv_handle_t session = 0, flow = 0;
    kiv_netaddr_t source, destination;
    char line[128];
    if (argc != 6) {
        fprintf(stderr, "usage: %s <source> <source port> <destination> <destination port> <udp|tcp>\n", argv[0]);
        return 2;
    }
    source = address(argv[1], argv[2]);
    destination = address(argv[3], argv[4]);
    memset(&attr, 0, sizeof attr);
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("init %d\n", (int)kiv_init2((const unsigned char*)"hs-client", (const unsigned char*)"1.0", &attr));
    kiv_event_attr_create(&events);
    kiv_event_attr_hs_report_handler_set(events, onReport);
    kiv_event_attr_hs_status_handler_set(events, onStatus);
    printf("events %d\n", (int)kiv_event_enable(events));
    kiv_event_attr_free(events);
    printf("session %d\n", (int)kiv_session_create(&session));
    printf("flow %d\n", (int)kiv_flow_create(session, &source, &destination,
                                              strcmp(argv[5], "tcp") == 0 ? KIV_IP_PROTOCOL_TCP : KIV_IP_PROTOCOL_UDP,
                                              &flow));
    while (fgets(line, sizeof line, stdin)) {
        char word[32] = "", extra[64] = "";
        int number = 0, ms = 0;
        line[strcspn(line, "\r\n")] = 0;
        sscanf(line, "%31s %d %63s", word, &number, extra);
        if (strcmp(word, "create") == 0 || strcmp(word, "reverse") == 0 || strcmp(word, "auto") == 0) {
            kiv_hs_session_conf_t s;
            kiv_hs_profile_conf_t p;
            kiv_err_t r;
            conf(&s);
            profile(&p, number);
            current = 0;
            reports = 0;
            if (word[0] == 'c') {
                r = kiv_hs_create_session(flow, &s, number < 0 ? NULL : &p, NULL, &current);
            } else if (word[0] == 'r') {
                kiv_netaddr_t proxy = address(extra, "0");
                kiv_hs_reverse_target_conf_t* target = NULL;
                kiv_hs_reverse_target_conf_create(&target, &proxy);
                r = kiv_hs_create_reverse_session_targeted(flow, &s, &p, target, &current);
                kiv_hs_reverse_target_conf_free(target);
            } else {
                kiv_hs_reverse_discovery_conf_t* discovery = NULL;
                kiv_hs_reverse_discovery_conf_create(&discovery);
                kiv_hs_set_discovery_timeout_s(discovery, 2);
                r = kiv_hs_create_reverse_session_auto(flow, &s, &p, discovery, &current);
                kiv_hs_reverse_discovery_conf_free(discovery);
            }
            printf("%s %d %llu\n", word, (int)r, (unsigned long long)current);
        } else if (strcmp(word, "wait") == 0) {
            int waited = 0;
            sscanf(line, "%31s %d %d", word, &number, &ms);
            reports = 0;
            while (reports < number && waited < ms) {
                kiv_event_timeddispatch(100);
                waited += 100;
            }
            printf("waited %d\n", reports);
        } else if (strcmp(word, "status") == 0) {
            kiv_hs_status_t status;
            kiv_err_t r;
            memset(&status, 0, sizeof status);
            r = kiv_hs_get_session_status(current, &status);
            printf("status %d %d %s\n", (int)r, (int)status.activity,
                   status.status_string ? (const char*)status.status_string : "");
            free(status.status_string);
        } else if (strcmp(word, "destroy") == 0) {
            printf("destroy %d\n", (int)kiv_hs_destroy_session(current));
        } else if (strcmp(word, "flowdestroy") == 0) {
            printf("flowdestroy %d\n", (int)kiv_flow_destroy(flow));
        } else if (strcmp(word, "fill") == 0) {
            int made = 0;
            kiv_err_t r;
            kiv_hs_session_conf_t s;
            kiv_handle_t h = 0;
            conf(&s);
            while ((r = kiv_hs_create_session(flow, &s, NULL, NULL, &h)) == 0 && made < 100)
                ++made;
            printf("fill %d %d\n", made, (int)r);
        } else if (strcmp(word, "requestor") == 0) {
            kiv_hs_session_conf_t s;
            kiv_hs_remote_initiator_conf_t remote;
            kiv_handle_t h = 0;
            conf(&s);
            kiv_hs_remote_initiator_conf_init(&remote);
            printf("requestor %d\n", (int)kiv_hs_create_session(flow, &s, NULL, &remote, &h));
        } else if (strcmp(word, "vm") == 0) {
            kiv_hs_session_conf_t s;
            kiv_hs_profile_conf_t p;
            kiv_err_t r;
            conf(&s);
            kiv_hs_set_collect_period_s(&s, 15);
            kiv_hs_set_inactivity_timeout_s(&s, 45);
            profile(&p, number);
            current = 0;
            reports = 0;
            r = kiv_hs_create_session(flow, &s, &p, NULL, &current);
            printf("vm %d %llu\n", (int)r, (unsigned long long)current);
        } else if (strcmp(word, "rtpcooked") == 0) {
            kiv_flow_attr_t* a = NULL;
            kiv_err_t r = kiv_flow_attr_create(&a);
            if (r == 0)
                r = kiv_flow_set_attr_rtp_cooked(a, (uint16_t)number);
            if (r == 0)
                r = kiv_flow_set_attr(flow, a);
            kiv_flow_attr_free(a);
            printf("rtpcooked %d\n", (int)r);
        } else if (strcmp(word, "pushrtp") == 0) {
            int pushed = 0, tick;
            kiv_err_t r = 0;
            uint64_t start = nowMs();
            for (; pushed < number; ++pushed) {
                /* Records follow each other without a gap: each starts where the last ended. */
                while (nowMs() < start + 1000)
                    kiv_event_timeddispatch(50);
                r = pushRtp(flow, start);
                start += 1000;
                if (r != 0)
                    break;
                for (tick = 0; tick < 2; ++tick)
                    kiv_event_timeddispatch(10);
            }
            printf("pushrtp %d %d\n", pushed, (int)r);
        } else if (strcmp(word, "quit") == 0) {
            break;
        } else if (strcmp(word, "oddflow") == 0) {
            kiv_netaddr_t from, to;
            kiv_hs_session_conf_t s;
            kiv_handle_t odd = 0, h = 0;
            kiv_err_t made, r = 0;
            sscanf(line, "%31s %63s", word, extra);
            if (strcmp(extra, "v6") == 0) {
                struct sockaddr_in6* in6;
                memset(&from, 0, sizeof from);
                memset(&to, 0, sizeof to);
                in6 = (struct sockaddr_in6*)&from;
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(7100);
                inet_pton(AF_INET6, "::1", &in6->sin6_addr);
                in6 = (struct sockaddr_in6*)&to;
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(7102);
                inet_pton(AF_INET6, "2001:db8::2", &in6->sin6_addr);
            } else {
                from = address(argv[1], "7104");
                to = address("239.1.2.3", "7106");
            }
            made = kiv_flow_create(session, &from, &to, KIV_IP_PROTOCOL_UDP, &odd);
            conf(&s);
            if (made == 0) {
                r = kiv_hs_create_session(odd, &s, NULL, NULL, &h);
                kiv_flow_destroy(odd);
            }
            printf("oddflow %d %d\n", (int)made, (int)r);
        } else if (strcmp(word, "rsvp") == 0) {
            kiv_proto_t* proto = NULL;
            kiv_err_t found = kiv_proto_get_by_name("RSVP", &proto), r = -1;
            if (found == 0 && proto) {
                r = kiv_proto_set_status(proto->handle, number != 0);
                kiv_proto_free(proto);
            }
            printf("rsvp %d %d\n", (int)found, (int)r);
        }
    }
    kiv_exit();
    return 0;
}
