/*
 * A C application on kivclient4.
 *   sd_client templates <dir>: against a kivd without service-discovery backends: the backend
 *     list is empty, a query has nothing to run on, and the service types come from the
 *     template directory the application sets (mode 0700, owned by the caller), read anew at
 *     every call and refused when others may write to it. Exit status 0 when every answer is
 *     as expected, 1 otherwise.
 *   sd_client browse <service type> <domain> <dir> <report>: runs one query to its final event
 *     and one type discovery of the domain with the template directory set, writing a line per
 *     event into the report file ("result <instance> <host> <port> <transport>
 *     <key>=<value>;...", "final <error>", "types <type> ..."); the library's own log lines
 *     stay on standard output. Exit status 1 when an event does not come.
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

static FILE* report = NULL;
static int finals = 0;
static int typeEvents = 0;

static void onQuery(kiv_event event, kiv_sd_query* query, const kiv_sd_query_result_list_t* results, kiv_err_t error,
                    kiv_event_ctx ctx)
{
    (void)event, (void)query, (void)ctx;
    if (error != 0) {
        fprintf(report, "final %d\n", (int)error);
        ++finals;
        return;
    }
    for (uint32_t i = 0; results && i < results->num_res; ++i) {
        const kiv_sd_query_result_t* r = &results->res[i];
        const kiv_sd_netres_named_instance_t* named = r->net_res.u.named_instance;
        fprintf(report, "result %s %s %u %u ", named && named->name ? (const char*)named->name : "-",
               named && named->host_name ? (const char*)named->host_name : "-", named ? named->port : 0,
               r->net_res.trans);
        kiv_binary_map_t* properties = NULL;
        if (kiv_sd_query_result_get_properties(r, &properties) == 0 && properties) {
            for (size_t p = 0; p < properties->num_items; ++p)
                fprintf(report, "%s=%.*s;", (const char*)properties->items[p].key, (int)properties->items[p].value.data_len,
                       (const char*)properties->items[p].value.data);
            kiv_binary_map_free(properties);
        }
        fprintf(report, "\n");
    }
}

static void onTypes(kiv_event event, kiv_err_t error, uint64_t handle, const kiv_string_list_t* types,
                    kiv_event_ctx ctx)
{
    (void)event, (void)error, (void)handle, (void)ctx;
    fprintf(report, "types");
    for (size_t i = 0; types && i < types->num_strings; ++i)
        fprintf(report, " %s", (const char*)types->strings[i]);
    fprintf(report, "\n");
    ++typeEvents;
}

/* Dispatches events until the counter moves or 10 s pass. */
static int waitFor(const int* counter, int before)
{
    for (int waited = 0; *counter == before && waited < 10000; waited += 20) {
        kiv_err_t rc = kiv_event_timeddispatch(20);
        if (rc < 0 && rc != KIV_ERR_TIMEOUT)
            return 0;
    }
    return *counter != before;
}

static int browse(const char* type, const char* domain, const char* dir)
{
    kiv_sd_query* query = NULL;
    expect(kiv_set_service_template_dir(dir) == 0, "template directory set");
    expect(kiv_sd_query_create((const unsigned char*)type, (const unsigned char*)domain, NULL, &query) == 0,
           "query created");
    expect(kiv_sd_query_execute(query) == 0, "query executed");
    expect(waitFor(&finals, 0), "the final event came");
    /* Nothing follows the final event. */
    for (int i = 0; i < 10; ++i)
        kiv_event_timeddispatch(20);
    kiv_sd_query_destroy(query);
    uint64_t handle = 0;
    expect(kiv_sd_discover_service_types((const unsigned char*)domain, &handle) == 0, "type discovery started");
    expect(waitFor(&typeEvents, 0), "the types came");
    return failures == 0;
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
    const int browsing = argc == 6 && strcmp(argv[1], "browse") == 0;
    if (!browsing && !(argc == 3 && strcmp(argv[1], "templates") == 0)) {
        fprintf(stderr, "usage: sd_client templates <dir> | browse <service type> <domain> <dir> <report>\n");
        return 2;
    }
    const char* dir = argv[browsing ? 4 : 2];
    if (browsing && !(report = fopen(argv[5], "w"))) {
        fprintf(stderr, "sd_client: cannot write %s\n", argv[5]);
        return 2;
    }
    kiv_client_attr_t attr;
    memset(&attr, 0, sizeof attr);
    if (kiv_init2((const unsigned char*)"sd_client", (const unsigned char*)"1.0", &attr) != 0) {
        fprintf(stderr, "sd_client: no daemon\n");
        return 1;
    }
    kiv_event_attr_t* events = NULL;
    expect(kiv_event_attr_create(&events) == 0, "event attributes");
    expect(kiv_event_attr_sd_query_handler_set(events, onQuery) == 0, "query handler");
    expect(kiv_event_attr_sd_service_types_handler_set(events, onTypes) == 0, "types handler");
    expect(kiv_event_enable(events) == 0, "events enabled");
    kiv_event_attr_free(events);
    if (browsing) {
        browse(argv[2], argv[3], dir);
        expect(kiv_exit() == 0, "kiv_exit");
        fclose(report);
        return failures == 0 ? 0 : 1;
    }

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
