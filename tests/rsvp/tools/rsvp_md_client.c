/* A client of kivd's C API that signals metadata on one UDP flow and then follows commands read
 * line by line from standard input: "change", "clear", "set", "destroy", "quit". Every step
 * prints "<command> <result>" on standard output.
 * Usage: rsvp_md_client <source address> <source port> <destination address> <destination port> */
#include "kiv.h"
#include "test_netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A signalled studio name and a signalled number. */
static kiv_err_t setAttributes(kiv_handle_t flow, const char* studio, uint32_t number)
{
    kiv_md_attribute_t attrs[2];
    kiv_md_attribute_list_t list;
    memset(attrs, 0, sizeof attrs);
    attrs[0].id = 1;
    attrs[0].value.datatype = KIV_DATA_TYPE_STRING;
    attrs[0].value.u.strvalue = (unsigned char*)studio;
    attrs[0].signal = true;
    attrs[1].id = 2;
    attrs[1].value.datatype = KIV_DATA_TYPE_UINT32;
    attrs[1].value.u.ulvalue = number;
    attrs[1].signal = true;
    list.num_attrs = 2;
    list.attrs = attrs;
    return kiv_md_set_attributes(flow, &list);
}

int main(int argc, char** argv)
{
    kiv_client_attr_t attr;
    kiv_handle_t session = 0, flow = 0;
    kiv_netaddr_t source, destination;
    char line[64];
    if (argc != 5) {
        fprintf(stderr, "usage: %s <source> <source port> <destination> <destination port>\n", argv[0]);
        return 2;
    }
    source = address(argv[1], argv[2]);
    destination = address(argv[3], argv[4]);
    memset(&attr, 0, sizeof attr);
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("init %d\n", (int)kiv_init2((const unsigned char*)"rsvp-md-client", (const unsigned char*)"1.0", &attr));
    printf("session %d\n", (int)kiv_session_create(&session));
    printf("flow %d\n", (int)kiv_flow_create(session, &source, &destination, KIV_IP_PROTOCOL_UDP, &flow));
    printf("set %d\n", (int)setAttributes(flow, "studio-7", 70000));
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        if (strcmp(line, "change") == 0)
            printf("change %d\n", (int)setAttributes(flow, "studio-8", 70001));
        else if (strcmp(line, "set") == 0)
            printf("set %d\n", (int)setAttributes(flow, "studio-7", 70000));
        else if (strcmp(line, "clear") == 0)
            printf("clear %d\n", (int)kiv_md_clear_attr(flow));
        else if (strcmp(line, "destroy") == 0)
            printf("destroy %d\n", (int)kiv_flow_destroy(flow));
        else if (strcmp(line, "quit") == 0)
            break;
    }
    kiv_exit();
    return 0;
}
