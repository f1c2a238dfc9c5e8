// Client and daemon loggers, the daemon's protocols.

#include "ApiHelpers.h"
#include "ClientLog.h"
#include "capi/KivUtil.h"
#include "kiv/TechInterface.h"

#include <cstdlib>
#include <cstring>

using namespace kiv;

namespace {

// Compares two NUL-terminated strings with only ASCII A to Z folded to lower case; all other bytes
// must match exactly. For example, "TCP" and "tcp" are equal, while "tcp" and "tcp6" differ when
// the first string's '\0' meets '6'.
bool asciiEqualIgnoringCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        // The mismatch test comes before the end test, so two strings are equal only if both end
        // at the same position.
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

} // namespace

kiv_err_t kiv_log_client_debug_enable(const char* name, const char* target)
{
    // No started client is needed: only the client's own log set-up is ensured before the logger
    // is configured.
    kiv_client_log_check_initialized();
    return LoggerRepository::configure(name, target, clientLogBackendFactory());
}

// Disabling is enabling with the target "off".
kiv_err_t kiv_log_client_debug_disable(const char* name) { return kiv_log_client_debug_enable(name, "off"); }

kiv_err_t kiv_log_server_debug_enable(const char* name, const char* target)
{
    // Checked before the client, so null arguments fail even before initialisation.
    if (!name || !target)
        return refuse("kiv_log_server_debug_enable: name or target is NULL");
    KivClient* client = startedClient("kiv_log_server_debug_enable: must call kiv_init2 before");
    if (!client)
        return KIV_ERR_NO_INIT;
    kiv_logger_config_t config;
    // Both strings are duplicated into the record and released after the call, whatever its
    // result.
    config.name = kivDup(name);
    config.target = kivDup(target);
    const int rc = client->getTech()->configureLogger(client->getClientSession(), config);
    releaseRecord(config);
    return rc;
}

kiv_err_t kiv_log_server_debug_disable(const char* name) { return kiv_log_server_debug_enable(name, "off"); }

kiv_err_t kiv_log_server_get_logs(kiv_log_info_list_t** list)
{
    if (!list)
        return KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    return getInto(list, [client](kiv_log_info_list_t& r) { return client->getTech()->logGetLogs(client->getClientSession(), r); });
}

void kiv_log_info_list_free(kiv_log_info_list_t* list) { freeRecord(list); }

kiv_err_t kiv_proto_get_all(kiv_proto_list_t** list)
{
    if (!list)
        return refuse("kiv_proto_get_all cannot be called with NULL protos");
    KivClient* client = startedClient("kiv_proto_get_all cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    return getInto(list, [client](kiv_proto_list_t& r) { return client->getTech()->getProtocols(client->getClientSession(), r); });
}

kiv_err_t kiv_proto_get_by_name(const char* name, kiv_proto_t** proto)
{
    if (!name || !proto)
        return refuse("kiv_proto_get_by_name cannot be called with NULL name or NULL proto");
    *proto = nullptr;
    kiv_proto_list_t* list = nullptr;
    // Fetches the whole list from the daemon and searches it here. The first case-insensitive
    // match is cloned, so the list can be freed before returning.
    int rc = kiv_proto_get_all(&list);
    if (rc < 0)
        return rc;
    // The code stays KIV_ERR_RESOURCE_NOT_FOUND if no entry matches. Entries with a null name are
    // skipped.
    rc = KIV_ERR_RESOURCE_NOT_FOUND;
    for (size_t i = 0; i < list->num_protos; ++i) {
        const char* entry = list->protos[i].name;
        if (entry && asciiEqualIgnoringCase(entry, name)) {
            *proto = cloneRecord(&list->protos[i]);
            rc = *proto ? KIV_OK : KIV_ERR_NO_MEMORY;
            break;
        }
    }
    kiv_proto_list_free(list);
    return rc;
}

kiv_err_t kiv_proto_set_status(uint64_t handle, bool enable)
{
    KivClient* client = startedClient("kiv_proto_set_status cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    kiv_proto_set_status_params_t params;
    // Zeroed first so that fields other than handle and enable go out as zero.
    std::memset(&params, 0, sizeof params);
    params.handle = handle;
    params.enable = enable;
    return client->getTech()->setProtocolStatus(client->getClientSession(), params);
}

void kiv_proto_free(kiv_proto_t* proto) { freeRecord(proto); }
void kiv_proto_list_free(kiv_proto_list_t* list) { freeRecord(list); }
