/* An application on kivd's C API whose flow a management station then reads: one media session
 * and one UDP flow with attributes (pushed RTP statistics every 2 s, the property
 * "codec" = "opus", status 3) and two metadata attributes (id 7 the text "studio-7", id 9 the
 * 32-bit number 70000, the number signalled when the last argument is "signal").
 * Prints "flow <result> <handle>" and "metadata <result>", then keeps the flow until "quit" or
 * the end of standard input.
 * Usage: resource_app <source> <source port> <destination> <destination port> [signal] */
#include "kiv.h"
#include "test_netaddr.h"

#include <stdio.h>
#include <string.h>

static kiv_err_t flowWithAttributes(kiv_handle_t session, const kiv_netaddr_t* source,
                                    const kiv_netaddr_t* destination, kiv_handle_t* flow)
{
    kiv_flow_attr_t* attr = NULL;
    kiv_map_t* properties = NULL;
    kiv_err_t r = kiv_flow_attr_create(&attr);
    if (r == KIV_OK)
        r = kiv_map_create(&properties);
    if (r == KIV_OK)
        r = kiv_map_add(properties, (const unsigned char*)"codec", (const unsigned char*)"opus");
    if (r == KIV_OK)
        r = kiv_flow_attr_set_properties(attr, properties);
    if (r == KIV_OK) {
        attr->status = (kiv_flow_status_t)3;
        attr->vm_type = KIV_FLOW_RTP_COOKED;
        attr->rtp_cooked_interval = 2;
        r = kiv_flow_create_with_attr(session, source, destination, KIV_IP_PROTOCOL_UDP, attr, flow);
    }
    kiv_map_free(properties);
    kiv_flow_attr_free(attr);
    return r;
}

static kiv_err_t metadata(kiv_handle_t flow, bool signal)
{
    kiv_md_attribute_t attrs[2];
    kiv_md_attribute_list_t list;
    memset(attrs, 0, sizeof attrs);
    attrs[0].id = 7;
    attrs[0].value.datatype = KIV_DATA_TYPE_STRING;
    attrs[0].value.u.strvalue = (unsigned char*)"studio-7";
    attrs[1].id = 9;
    attrs[1].value.datatype = KIV_DATA_TYPE_UINT32;
    attrs[1].value.u.ulvalue = 70000;
    attrs[1].signal = signal;
    list.num_attrs = 2;
    list.attrs = attrs;
    return kiv_md_set_attributes(flow, &list);
}

int main(int argc, char** argv)
{
    kiv_client_attr_t attr;
    kiv_handle_t session = 0, flow = 0;
    kiv_netaddr_t source, destination;
    kiv_err_t r;
    char line[64];
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s <source> <source port> <destination> <destination port> [signal]\n", argv[0]);
        return 2;
    }
    source = address(argv[1], argv[2]);
    destination = address(argv[3], argv[4]);
    memset(&attr, 0, sizeof attr);
    setvbuf(stdout, NULL, _IOLBF, 0);
    r = kiv_init2((const unsigned char*)"resource-app", (const unsigned char*)"1.0", &attr);
    if (r == KIV_OK)
        r = kiv_session_create(&session);
    if (r == KIV_OK)
        r = flowWithAttributes(session, &source, &destination, &flow);
    printf("flow %d %llu\n", (int)r, (unsigned long long)flow);
    if (r == KIV_OK)
        printf("metadata %d\n", (int)metadata(flow, argc == 6 && strcmp(argv[5], "signal") == 0));
    while (fgets(line, sizeof line, stdin))
        if (strncmp(line, "quit", 4) == 0)
            break;
    kiv_exit();
    return 0;
}
