/* A client of kivd's C API that has its flows marked: one media session with <count> UDP flows
 * 10.77.0.1:<first port + i> -> 10.77.0.2:5004, each given the unsignalled attributes of
 * interactive video, which the sample traffic rules mark with AF41. It prints "marked <count>"
 * (or "failed <step> <result>") and then reads its input: "exit" ends the library with kiv_exit,
 * prints "exited" and waits for the end of the input; the end of the input ends the program.
 * Usage: marking_client <count> <first port> */
#include "kiv.h"
#include "test_netaddr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    kiv_client_attr_t attr;
    kiv_handle_t session = 0;
    kiv_md_attribute_t attrs[2];
    kiv_md_attribute_list_t list;
    char line[64];
    char port[16];
    int count, first, i;
    kiv_err_t r;
    if (argc != 3) {
        fprintf(stderr, "usage: %s <count> <first port>\n", argv[0]);
        return 2;
    }
    count = atoi(argv[1]);
    first = atoi(argv[2]);
    setvbuf(stdout, NULL, _IOLBF, 0);
    memset(&attr, 0, sizeof attr);
    memset(attrs, 0, sizeof attrs);
    attrs[0].id = 1;
    attrs[0].value.datatype = KIV_DATA_TYPE_STRING;
    attrs[0].value.u.strvalue = (unsigned char*)"interactive-video";
    attrs[1].id = 2;
    attrs[1].value.datatype = KIV_DATA_TYPE_UINT8;
    attrs[1].value.u.ucvalue = 2;
    list.num_attrs = 2;
    list.attrs = attrs;
    if ((r = kiv_init2((const unsigned char*)"marking-client", (const unsigned char*)"1.0", &attr)) != 0) {
        printf("failed init %d\n", (int)r);
        return 1;
    }
    if ((r = kiv_session_create(&session)) != 0) {
        printf("failed session %d\n", (int)r);
        return 1;
    }
    for (i = 0; i < count; ++i) {
        kiv_handle_t flow = 0;
        kiv_netaddr_t source, destination;
        snprintf(port, sizeof port, "%d", first + i);
        source = address("10.77.0.1", port);
        destination = address("10.77.0.2", "5004");
        if ((r = kiv_flow_create(session, &source, &destination, KIV_IP_PROTOCOL_UDP, &flow)) != 0) {
            printf("failed flow %d\n", (int)r);
            return 1;
        }
        if ((r = kiv_md_set_attributes(flow, &list)) != 0) {
            printf("failed set %d\n", (int)r);
            return 1;
        }
    }
    printf("marked %d\n", count);
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "exit", 4) == 0) {
            kiv_exit();
            printf("exited\n");
        }
    }
    return 0;
}
