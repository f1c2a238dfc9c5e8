/* The C test clients' IPv4 address from dotted text and a decimal port. */
#ifndef KIV_TEST_NETADDR_H
#define KIV_TEST_NETADDR_H

#include "kiv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static inline kiv_netaddr_t address(const char* text, const char* port)
{
    kiv_netaddr_t a;
    struct sockaddr_in* in = (struct sockaddr_in*)&a;
    memset(&a, 0, sizeof a);
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)atoi(port));
    inet_pton(AF_INET, text, &in->sin_addr);
    return a;
}

#endif
