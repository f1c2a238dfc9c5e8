/*
 * A C application on kivclient4 against a kivd without service-discovery backends: the
 * backend list is empty, a query has nothing to run on, and the service types come from the
 * template directory the application sets, read anew at every call and refused when others
 * may write to it. Argument: the template directory (mode 0700, owned by the caller).
 * Exit status 0 when every answer is as expected, 1 otherwise.
 */
#include <kiv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int failures = 0;

static void expect(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "sd_client: %s\n", what);
        ++failures;
    }
}

static void onQuery(kiv_event event, kiv_sd_query* query, const kiv_sd_query_result_list_t* results, kiv_err_t error,
                    kiv_event_ctx ctx)
{
    (void)event, (void)query, (void)results, (void)error, (void)ctx;
}

static int writeTemplate(const char* dir, const char* type)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.sdt", dir, type);
    FILE* file = fopen(path, "w");
    if (!file)
        return 0;
    fprintf(file, "[dns-sd]\nquery=%s\n", type);
    fclose(file);
    return chmod(path, 0644) == 0;
}

/* The types the daemon lists now, joined with blanks into text. */
static kiv_err_t listTypes(char* text, size_t size)
{
    kiv_string_list_t* types = NULL;
    kiv_err_t rc = kiv_sd_service_type_get_all(&types);
    text[0] = '\0';
    if (rc != 0)
        return rc;
    for (size_t i = 0; i < types->num_strings; ++i) {
        if (i > 0)
            strncat(text, " ", size - strlen(text) - 1);
        strncat(text, (const char*)types->strings[i], size - strlen(text) - 1);
    }
    kiv_string_list_free(types);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: sd_client <template directory>\n");
        return 2;
    }
    const char* dir = argv[1];
    kiv_client_attr_t attr;
    memset(&attr, 0, sizeof attr);
    if (kiv_init2((const unsigned char*)"sd_client", (const unsigned char*)"1.0", &attr) != 0) {
        fprintf(stderr, "sd_client: no daemon\n");
        return 1;
    }
    kiv_event_attr_t* events = NULL;
    expect(kiv_event_attr_create(&events) == 0, "event attributes");
    expect(kiv_event_attr_sd_query_handler_set(events, onQuery) == 0, "query handler");
    expect(kiv_event_enable(events) == 0, "events enabled");
    kiv_event_attr_free(events);

    kiv_sd_backend_list_t* backends = NULL;
    expect(kiv_sd_backend_get_all(&backends) == 0, "kiv_sd_backend_get_all answers");
    expect(backends && backends->num_backends == 0, "no backend is listed");
    kiv_sd_backend_list_free(backends);

    kiv_sd_query* query = NULL;
    expect(kiv_sd_query_create((const unsigned char*)"_sip._udp", (const unsigned char*)"local", NULL, &query) == 0,
           "query created");
    expect(kiv_sd_query_execute(query) == KIV_ERR_SERVICE_UNAVAILABLE, "a query without backends answers -11");
    expect(kiv_sd_query_destroy(query) == 0, "query destroyed");

    char text[1024];
    expect(writeTemplate(dir, "_zeta._tcp") && writeTemplate(dir, "_alpha._udp"), "templates written");
    expect(kiv_set_service_template_dir(dir) == 0, "template directory set");
    expect(listTypes(text, sizeof text) == 0 && strcmp(text, "_alpha._udp _zeta._tcp") == 0,
           "the directory's types, ascending");
    expect(writeTemplate(dir, "_mid._tcp"), "template added");
    expect(listTypes(text, sizeof text) == 0 && strcmp(text, "_alpha._udp _mid._tcp _zeta._tcp") == 0,
           "a file added meanwhile is listed at the next call");
    expect(chmod(dir, 0770) == 0, "directory made group-writable");
    expect(listTypes(text, sizeof text) == 0 && text[0] == '\0', "a group-writable directory gives no types");

    expect(kiv_exit() == 0, "kiv_exit");
    printf("sd_client: %d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
