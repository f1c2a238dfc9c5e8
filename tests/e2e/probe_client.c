/* A bystander application beside a crowd: it calls kiv_get_srv_version every 5 ms for the given
 * number of milliseconds and prints how long its slowest call took, in microseconds:
 * "probe <calls> calls, failed <n>, slowest <us> us". Usage: probe_client <milliseconds> */
#include "kiv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long nowUs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char** argv)
{
    kiv_client_attr_t attr;
    long long end, slowest = 0;
    int calls = 0, failed = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: %s <milliseconds>\n", argv[0]);
        return 2;
    }
    memset(&attr, 0, sizeof attr);
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (kiv_init2((const unsigned char*)"probe", (const unsigned char*)"1.0", &attr) != 0) {
        printf("probe init failed\n");
        return 1;
    }
    printf("probe ready\n");
    end = nowUs() + atoll(argv[1]) * 1000;
    while (nowUs() < end) {
        kiv_version_t version;
        long long took, start = nowUs();
        struct timespec pause = {0, 5000000};
        if (kiv_get_srv_version(&version) != 0)
            ++failed;
        took = nowUs() - start;
        if (took > slowest)
            slowest = took;
        ++calls;
        nanosleep(&pause, NULL);
    }
    printf("probe %d calls, failed %d, slowest %lld us\n", calls, failed, slowest);
    kiv_exit();
    return 0;
}
