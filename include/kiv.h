/*
 * Kivora public C API: result codes, event codes, application types and the kiv_ functions,
 * grouped by family. Plain C99; usable from C++.
 */
#ifndef KIV_H
#define KIV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Symbols of the Kivora libraries are hidden unless marked with this macro. */
#ifndef KIV_API
#if defined(__GNUC__)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes --------------------------------------------------------------------- */

/* Result of every call: 0 success, 1 no more results, negative values are errors. */
#ifndef KIV_ERR_T_DEFINED
#define KIV_ERR_T_DEFINED
typedef int32_t kiv_err_t;
#endif

enum {
    KIV_ERR_NO_MORE_RESOURCE = 1,
    KIV_OK = 0,
    KIV_ERR_FAILED = -1,
    KIV_ERR_NO_INIT = -2,
    KIV_ERR_INVALID_PARAMETER = -3,
    KIV_ERR_VALUE_RANGE = -4,
    KIV_ERR_INVALID_HANDLE = -5,
    KIV_ERR_NO_RESOURCES = -6,
    KIV_ERR_NO_MEMORY = -7,
    KIV_ERR_CONNECTION_LOST = -8,
    KIV_ERR_TIMEOUT = -9,
    KIV_ERR_KIV_UNAVAILABLE = -10,
    KIV_ERR_SERVICE_UNAVAILABLE = -11,
    KIV_ERR_PERMISSION_DENIED = -13,
    KIV_ERR_OPERATION_ABORTED = -14,
    KIV_ERR_OPERATION_PENDING = -15,
    KIV_ERR_RESOURCE_UNAVAILABLE = -16,
    KIV_ERR_RESOURCE_NOT_FOUND = -17,
    KIV_ERR_VERSION_MISMATCH = -18,
    KIV_ERR_INVALID_SEQUENCE = -19,
    KIV_ERR_SERVICE_NO_INIT = -20,
    KIV_ERR_WRONG_FORMAT = -21,
    KIV_ERR_SSL_FAILED = -22,
    KIV_ERR_MGMT_BAD_METHOD = -23,
    KIV_ERR_MGMT_NOT_AUTHORIZED = -24,
    KIV_ERR_PARAMETER_TOO_BIG = -25
};

/* The message text of a result code; "Unknown error" for any other value, never null. */
KIV_API const char* kiv_get_strerror(int code);

/* ---- Records and event codes --------------------------------------------------------- */

/*
 * The C-API records (the kiv_*_t structures and their enumerations) and the event codes
 * (kiv_event: module id times 65536 plus event bits; each _ALL code is the union of its
 * module's bits) are generated from the record catalogue into kiv_records.h.
 */
#include "kiv_records.h"

/* ---- Application types ---------------------------------------------------------------- */

/* The application type of a sub-application need (an unsigned 8-bit value on the wire). */
typedef enum kiv_app_type {
    KIV_APP_TYPE_NONE = 0,
    KIV_APP_TYPE_VOICE = 1,
    KIV_APP_TYPE_VOICE_SIGNALING = 2,
    KIV_APP_TYPE_GUEST_VOICE = 3,
    KIV_APP_TYPE_GUEST_VOICE_SIGNALING = 4,
    KIV_APP_TYPE_SOFTPHONE_VOICE = 5,
    KIV_APP_TYPE_VIDEO_CONFERENCING = 6,
    KIV_APP_TYPE_VIDEO_STREAMING = 7,
    KIV_APP_TYPE_VIDEO_SIGNALLING = 8,
    KIV_APP_TYPE_GENERIC_DATA = 255
} kiv_app_type;

/* ---- Strings and comparisons ---------------------------------------------------------- */

/* A malloc'ed copy of a C string (release with free); null gives null. */
KIV_API char* kiv_strdup(const char* text);
/* Two null pointers are equal, one null pointer equals nothing, else byte-wise equality. */
KIV_API bool kiv_streq(const char* a, const char* b);
/* True when the two values differ by less than 1e-6. */
KIV_API bool kiv_float_eq(double a, double b);

/* ---- Persistent storage hooks --------------------------------------------------------- */

/*
 * An embedding host may keep the configuration in its own store by setting these variables
 * before the library reads its configuration. A complete pair (both buffer hooks with the size
 * hook, or both string hooks) must be set; keys are NUL-terminated Latin-1 texts. Hooks give
 * a negative value on failure. The string hooks carry the stored bytes as Base64 text; the
 * text handed out by kiv_persistent_read_string stays the host's.
 */
KIV_API extern int (*kiv_persistent_read_buf)(const char* key, char* buffer, int64_t length);
KIV_API extern int (*kiv_persistent_write_buf)(const char* key, const char* data, int64_t length);
KIV_API extern int (*kiv_size_persistent_storage_func)(const char* key, int64_t* size);
KIV_API extern int (*kiv_persistent_read_string)(const char* key, char** text);
KIV_API extern int (*kiv_persistent_write_string)(const char* key, const char* text);
KIV_API extern void (*kiv_shut_persistent_storage_func)(void);

/* Always false on this platform. */
KIV_API bool is_running_suid(void);
KIV_API bool user_kiv_exists(void);

/* ======================================================================================== */
/* Client library (kivclient4). Strings: char* is local 8-bit text, unsigned char* UTF-8.    */
/* Records handed out are released with their free function; records passed in stay the     */
/* caller's.                                                                                 */
/* ======================================================================================== */

/* Handles issued by the daemon; the library never builds or interprets one. */
typedef uint64_t kiv_handle_t;

/* ---- Start and stop ------------------------------------------------------------------- */

typedef int (*kiv_hook_fn)(void);

KIV_API kiv_err_t kiv_init(void);
/* Names and versions of at most 128 bytes; attr stays the caller's. */
KIV_API kiv_err_t kiv_init2(const unsigned char* client_name, const unsigned char* client_version,
                            const kiv_client_attr_t* attr);
/* The post-exit hook's result, or KIV_ERR_NO_INIT. */
KIV_API kiv_err_t kiv_exit(void);
KIV_API void kiv_set_pre_init(kiv_hook_fn hook);
KIV_API void kiv_set_post_exit(kiv_hook_fn hook);
KIV_API int kiv_pre_init(void);
KIV_API int kiv_post_exit(void);
KIV_API kiv_err_t kiv_get_sdk_version(kiv_version_t* version);
KIV_API kiv_err_t kiv_get_srv_version(kiv_version_t* version);
/* The text of a result code; never null. */
KIV_API const char* kiv_strerror(kiv_err_t code);

/* ---- Shared records ------------------------------------------------------------------- */

KIV_API void kiv_buff_val_free(kiv_buff_val_t* value);
KIV_API void kiv_netaddr_list_free(kiv_netaddr_list_t* list);
KIV_API void kiv_string_list_free(kiv_string_list_t* list);
KIV_API void kiv_variant_free(kiv_variant_t* variant);

/* ---- Events --------------------------------------------------------------------------- */

/* The application's event attributes: dispatch mode, queue bound, handlers. */
typedef struct event_attr kiv_event_attr_t;

/* Passed through to every handler untouched. */
typedef union kiv_event_ctx {
    void* ptr;
    uint64_t u64;
    int64_t i64;
} kiv_event_ctx;

typedef enum kiv_event_dispatch_mode {
    KIV_EVENT_DISPATCH_MODE_PULL = 0, /* handlers run in the thread that dispatches */
    KIV_EVENT_DISPATCH_MODE_PUSH = 1  /* handlers run in the library's thread */
} kiv_event_dispatch_mode;

typedef void (*kiv_event_notify_handler)(kiv_event_ctx ctx);
typedef void (*kiv_event_daemon_gone_handler)(kiv_event_ctx ctx);
typedef void (*kiv_event_flow_destroyed_handler)(kiv_event event, kiv_handle_t flow, kiv_event_ctx ctx);

KIV_API kiv_err_t kiv_event_attr_create(kiv_event_attr_t** attr);
KIV_API void kiv_event_attr_free(kiv_event_attr_t* attr);
KIV_API kiv_err_t kiv_event_attr_dispatch_mode_set(kiv_event_attr_t* attr, kiv_event_dispatch_mode mode);
/* In push mode a notify handler makes the delivery push-notify. */
KIV_API kiv_err_t kiv_event_attr_notify_handler_set(kiv_event_attr_t* attr, kiv_event_notify_handler handler);
KIV_API kiv_err_t kiv_event_attr_context_set(kiv_event_attr_t* attr, kiv_event_ctx ctx);
KIV_API kiv_err_t kiv_event_attr_daemon_gone_handler_set(kiv_event_attr_t* attr, kiv_event_daemon_gone_handler handler);
KIV_API kiv_err_t kiv_event_attr_flow_destroyed_handler_set(kiv_event_attr_t* attr,
                                                            kiv_event_flow_destroyed_handler handler);

KIV_API kiv_err_t kiv_event_enable(const kiv_event_attr_t* attr);
KIV_API kiv_err_t kiv_event_disable(void);
KIV_API kiv_err_t kiv_event_dispatch(void);
/* timeout in milliseconds. */
KIV_API kiv_err_t kiv_event_timeddispatch(uint64_t timeout);
KIV_API const char* kiv_strevent(kiv_event event);

/* ---- Logging and protocols ------------------------------------------------------------ */

KIV_API kiv_err_t kiv_log_client_debug_enable(const char* name, const char* target);
KIV_API kiv_err_t kiv_log_client_debug_disable(const char* name);
KIV_API kiv_err_t kiv_log_server_debug_enable(const char* name, const char* target);
KIV_API kiv_err_t kiv_log_server_debug_disable(const char* name);
KIV_API kiv_err_t kiv_log_server_get_logs(kiv_log_info_list_t** list);
KIV_API void kiv_log_info_list_free(kiv_log_info_list_t* list);
KIV_API kiv_err_t kiv_proto_get_all(kiv_proto_list_t** list);
KIV_API kiv_err_t kiv_proto_get_by_name(const char* name, kiv_proto_t** proto);
KIV_API kiv_err_t kiv_proto_set_status(uint64_t handle, bool enable);
KIV_API void kiv_proto_free(kiv_proto_t* proto);
KIV_API void kiv_proto_list_free(kiv_proto_list_t* list);

/* ---- Client identity, attributes and credentials -------------------------------------- */

KIV_API kiv_err_t kiv_client_attr_create(kiv_client_attr_t** attr);
KIV_API void kiv_client_attr_free(kiv_client_attr_t* attr);
KIV_API kiv_err_t kiv_client_attr_get_properties(const kiv_client_attr_t* attr, kiv_map_t** properties);
KIV_API kiv_err_t kiv_client_attr_set_properties(kiv_client_attr_t* attr, const kiv_map_t* properties);
KIV_API kiv_err_t kiv_client_attr_get_credentials(const kiv_client_attr_t* attr, kiv_credentials_t** credentials);
KIV_API kiv_err_t kiv_client_attr_set_credentials(kiv_client_attr_t* attr, const kiv_credentials_t* credentials);
KIV_API kiv_err_t kiv_credentials_create_userpass(kiv_credentials_t** credentials, const unsigned char* domain,
                                                  const unsigned char* trustedCA, const unsigned char* username,
                                                  const unsigned char* password);
KIV_API void kiv_credentials_free(kiv_credentials_t* credentials);
KIV_API kiv_err_t kiv_credentials_get_domain(const kiv_credentials_t* credentials, unsigned char** domain);
KIV_API kiv_err_t kiv_credentials_get_trustedCA(const kiv_credentials_t* credentials, unsigned char** trustedCA);
KIV_API kiv_err_t kiv_credentials_get_username(const kiv_credentials_t* credentials, unsigned char** username);
KIV_API kiv_err_t kiv_set_app_id(const unsigned char* org_name, const unsigned char* app_name,
                                 const unsigned char* appIdOpaque);
KIV_API kiv_err_t kiv_client_set_attr(const kiv_client_attr_t* attr);
KIV_API kiv_err_t kiv_client_get_attr(kiv_client_attr_t** attr);

/* ---- Test hooks and notification files ------------------------------------------------ */

KIV_API kiv_err_t kiv_create_notify(const char* key, const char* value);
KIV_API kiv_err_t kiv_wait_notify(const char* key, const char* value);
KIV_API kiv_err_t kiv_wait_notify_seconds(const char* key, const char* value, unsigned int seconds);
KIV_API kiv_err_t kiv_test_load_file(const char* path);
KIV_API kiv_err_t kiv_test_load_string(const char* text);
KIV_API void kiv_test_set_config_file(void* pointer);
KIV_API void* kiv_test_get_config_file(void);
KIV_API kiv_err_t kiv_set_service_template_dir(const char* directory);

/* ---- Sessions and flows --------------------------------------------------------------- */

KIV_API kiv_err_t kiv_session_create(kiv_handle_t* session);
KIV_API kiv_err_t kiv_session_create_with_attr(kiv_handle_t* session, const kiv_session_attr_t* attr);
KIV_API kiv_err_t kiv_session_destroy(kiv_handle_t session);
KIV_API kiv_err_t kiv_session_start(kiv_handle_t session);
KIV_API kiv_err_t kiv_session_end(kiv_handle_t session);
KIV_API kiv_err_t kiv_session_get_flows(kiv_handle_t session, kiv_flow_list_t** flow_list);
KIV_API kiv_err_t kiv_session_get_attr(kiv_handle_t session, kiv_session_attr_t** attr);
KIV_API kiv_err_t kiv_session_set_attr(kiv_handle_t session, const kiv_session_attr_t* attr);

/* Protocols 6 (TCP) and 17 (UDP); both addresses of one family, neither port 0. */
KIV_API kiv_err_t kiv_flow_create(kiv_handle_t session, const kiv_netaddr_t* local_addr,
                                  const kiv_netaddr_t* remote_addr, kiv_ip_protocol protocol, kiv_handle_t* flow);
KIV_API kiv_err_t kiv_flow_create_with_attr(kiv_handle_t session, const kiv_netaddr_t* local_addr,
                                            const kiv_netaddr_t* remote_addr, kiv_ip_protocol protocol,
                                            const kiv_flow_attr_t* flow_attr, kiv_handle_t* flow);
/* A read-only view of a flow. */
KIV_API kiv_err_t kiv_flow_view_create(kiv_handle_t session, const kiv_netaddr_t* local_addr,
                                       const kiv_netaddr_t* remote_addr, kiv_ip_protocol protocol, kiv_handle_t* flow);
KIV_API kiv_err_t kiv_flow_destroy(kiv_handle_t flow);
KIV_API kiv_err_t kiv_flow_get_session(kiv_handle_t flow, kiv_handle_t* session_handle);
KIV_API kiv_err_t kiv_flow_get_5tuple(kiv_handle_t flow, kiv_netaddr_t* local_addr, kiv_netaddr_t* remote_addr,
                                      kiv_ip_protocol* protocol);
KIV_API kiv_err_t kiv_flow_get_attr(kiv_handle_t flow, kiv_flow_attr_t** attr);
KIV_API kiv_err_t kiv_flow_set_attr(kiv_handle_t flow, const kiv_flow_attr_t* attr);
KIV_API void kiv_flow_list_free(kiv_flow_list_t* list);

/* ---- Session and flow attributes ------------------------------------------------------ */

KIV_API kiv_err_t kiv_session_attr_create(kiv_session_attr_t** attr);
KIV_API void kiv_session_attr_free(kiv_session_attr_t* attr);
KIV_API kiv_err_t kiv_session_attr_get_properties(const kiv_session_attr_t* attr, kiv_map_t** properties);
KIV_API kiv_err_t kiv_session_attr_set_properties(kiv_session_attr_t* attr, const kiv_map_t* properties);
KIV_API kiv_err_t kiv_flow_attr_create(kiv_flow_attr_t** attr);
KIV_API void kiv_flow_attr_free(kiv_flow_attr_t* attr);
KIV_API kiv_err_t kiv_flow_attr_get_properties(const kiv_flow_attr_t* attr, kiv_map_t** properties);
KIV_API kiv_err_t kiv_flow_attr_set_properties(kiv_flow_attr_t* attr, const kiv_map_t* properties);
KIV_API kiv_err_t kiv_flow_set_status(kiv_flow_attr_t* attr, kiv_flow_status status);
KIV_API kiv_err_t kiv_flow_get_status(const kiv_flow_attr_t* attr, kiv_flow_status* status);
KIV_API kiv_err_t kiv_flow_set_attr_tcp_raw(kiv_flow_attr_t* attr);
KIV_API kiv_err_t kiv_flow_set_attr_rtp_raw(kiv_flow_attr_t* attr);
/* interval 1, 5 or 10. */
KIV_API kiv_err_t kiv_flow_set_attr_rtp_cooked(kiv_flow_attr_t* attr, uint16_t interval);
KIV_API kiv_flow_stats_acquisition_type kiv_flow_get_attr_acquisition_type(const kiv_flow_attr_t* attr);
KIV_API kiv_err_t kiv_flow_get_attr_acquisition_interval(const kiv_flow_attr_t* attr, uint16_t* interval);

/* ---- String and binary maps ----------------------------------------------------------- */

KIV_API kiv_err_t kiv_map_create(kiv_map_t** map);
KIV_API kiv_err_t kiv_map_add(kiv_map_t* map, const unsigned char* key, const unsigned char* value);
KIV_API kiv_err_t kiv_map_get(const kiv_map_t* map, const unsigned char* key, unsigned char** value);
KIV_API kiv_err_t kiv_map_keys(const kiv_map_t* map, kiv_string_list_t** keys);
KIV_API kiv_err_t kiv_map_remove(kiv_map_t* map, const unsigned char* key);
KIV_API kiv_err_t kiv_map_size(const kiv_map_t* map, uint64_t* size);
KIV_API kiv_err_t kiv_map_clear(kiv_map_t* map);
KIV_API void kiv_map_free(kiv_map_t* map);

/* Values of at most 204800 bytes. */
KIV_API kiv_err_t kiv_binary_map_create(kiv_binary_map_t** map);
KIV_API kiv_err_t kiv_binary_map_add(kiv_binary_map_t* map, const unsigned char* key, const kiv_buff_val_t* value);
KIV_API kiv_err_t kiv_binary_map_get(const kiv_binary_map_t* map, const unsigned char* key, kiv_buff_val_t** value);
KIV_API kiv_err_t kiv_binary_map_keys(const kiv_binary_map_t* map, kiv_string_list_t** keys);
KIV_API kiv_err_t kiv_binary_map_remove(kiv_binary_map_t* map, const unsigned char* key);
KIV_API kiv_err_t kiv_binary_map_size(const kiv_binary_map_t* map, uint64_t* size);
KIV_API kiv_err_t kiv_binary_map_clear(kiv_binary_map_t* map);
KIV_API void kiv_binary_map_free(kiv_binary_map_t* map);

/* ---- Network interfaces --------------------------------------------------------------- */

/* The identifier is the system's interface index. */
KIV_API kiv_err_t kiv_netif_id_to_name(uint64_t netif_id, char** name);
KIV_API kiv_err_t kiv_netif_name_to_id(const unsigned char* name, uint64_t* netif_id);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KIV_H */
