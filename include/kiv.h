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

/* Result of every call (kiv_err_t): 0 success, 1 no more results, negative values are errors.
 * KIV_OK, KIV_ERR_... are generated from the service contract into kiv_results.h. */
#include "kiv_results.h"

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

/*
 * Events reach the handlers set on the attributes given to kiv_event_enable. The default mode is
 * KIV_EVENT_DISPATCH_MODE_PULL: nothing runs until the application calls kiv_event_dispatch or
 * kiv_event_timeddispatch, and the handlers then run in that thread. In push mode they run in the
 * library's thread; push mode with a notify handler only calls that handler, and the application
 * then dispatches one event per kiv_event_dispatch. Pull and push-notify keep at most 5 waiting
 * events and drop the oldest. A handler must not dispatch.
 */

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

/*
 * The library writes its messages to the application's standard output: the loggers "client",
 * "client.ipc" and "client.event" from info up, and "error". kiv_log_client_debug_enable(name,
 * target) sets one logger's output, also before kiv_init: a type word "stdout", "stderr",
 * "syslog", "file;<path>" or "off", optionally followed by the lowest level shown ("debug",
 * "info", "success", "warn"), as in "stdout;warn". "error" cannot be off: send it to "stderr",
 * "syslog" or a file. The server_ functions set the daemon's loggers the same way.
 */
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

/*
 * A flow's status (KIV_FLOW_STATUS_0 to KIV_FLOW_STATUS_6, kiv_flow_set_status) is the
 * application's own: the daemon keeps it with the flow's attributes and gives the values no
 * meaning.
 */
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

/* ---- Performance monitors --------------------------------------------------------------- */

/*
 * kiv_vm_create_monitor: flags 0 watches the flow (statistics as its acquisition type says);
 * KIV_VM_FLAG_HOST watches the whole host (flow may be 0); KIV_VM_FLAG_NO_REPORTS keeps no
 * report history and sends no report-ready event. A report closes every monitor_period_s
 * seconds; with period 0, kiv_vm_get_stats gives the running report whatever seq_num is.
 * TCP analysis of captured packets needs root or CAP_NET_RAW for the daemon.
 */
/* Monitor handles are issued by the daemon. */
typedef uint64_t kiv_vm_handle_t;

/* The report payload stays the library's. */
typedef void (*kiv_event_vm_report_handler)(kiv_event event, const kiv_vm_report_info_t* report, kiv_event_ctx ctx);

KIV_API kiv_err_t kiv_vm_create_monitor(kiv_handle_t flow, uint32_t flags, uint32_t monitor_period_s,
                                        kiv_vm_handle_t* monitor);
KIV_API kiv_err_t kiv_vm_destroy_monitor(kiv_vm_handle_t monitor);
KIV_API kiv_err_t kiv_vm_get_flow(kiv_vm_handle_t monitor, kiv_handle_t* flow_handle);
/* The list is handed out whatever the result: release it with kiv_vm_handle_list_free. */
KIV_API kiv_err_t kiv_vm_get_monitors(kiv_handle_t flow, kiv_vm_handle_list_t** monitor_list);
/* The record is handed out whatever the result: release it with kiv_vm_statistics_free. */
KIV_API kiv_err_t kiv_vm_get_stats(kiv_vm_handle_t monitor, uint32_t seq_num, kiv_vm_statistics_t** stats);
/* Flow-RTP statistics only; sent without waiting for the daemon. */
KIV_API kiv_err_t kiv_vm_set_stats(const kiv_vm_statistics_t* stats);
KIV_API kiv_err_t kiv_vm_statistics_create(kiv_vm_stats_type stats_type, kiv_vm_statistics_t** stats);
/* Flow-RTP records: new entries get zeroed RTP and elementary-stream parts. */
KIV_API kiv_err_t kiv_vm_statistics_resize_rtp_ssrcs(kiv_vm_statistics_t* stats, uint64_t count);
KIV_API void kiv_vm_statistics_free(kiv_vm_statistics_t* stats);
KIV_API void kiv_vm_handle_list_free(kiv_vm_handle_list_t* list);
KIV_API kiv_err_t kiv_event_attr_vm_report_handler_set(kiv_event_attr_t* attr, kiv_event_vm_report_handler handler);

/* ---- Thresholds ----------------------------------------------------------------------- */

/*
 * A threshold watches one value of its monitor's reports, named by a path of the record names:
 *   host/<field>                         kiv_vm_stats_host (host monitors)
 *   flow_tcp/ip/<field>                  kiv_vm_stats_ip of a TCP flow, e.g. "flow_tcp/ip/octets_out"
 *   flow_tcp/tcp/<field>                 kiv_vm_stats_tcp
 *   flow_rtp/ip/<field>                  kiv_vm_stats_ip of an RTP flow
 *   flow_rtp/num_ssrcs                   the number of RTP sources
 *   flow_rtp/ssrc[<n>]/ssrc, .../direction, .../rtp/<field>, .../es/<field>
 *                                        one source by its SSRC n in decimal (kiv_vm_stats_rtp,
 *                                        kiv_vm_stats_elementary_stream); ssrc[*] every source
 * <field> is a member name of that record. Any other name, or one of another kind of monitor,
 * gives KIV_ERR_INVALID_PARAMETER.
 */
/* data and its variable text are valid during the call only. */
typedef void (*kiv_event_threshold_handler)(kiv_event event, kiv_handle_t threshold, const kiv_threshold_data_t* data,
                                            kiv_event_ctx ctx);

KIV_API kiv_err_t kiv_threshold_attr_create(const char* threshold_variable, kiv_threshold_attr_t** thres_attr);
KIV_API void kiv_threshold_attr_free(kiv_threshold_attr_t* thres_attr);
/* An edge whose clearing value would wrap around (0 rising, the largest value falling) gives
   KIV_ERR_VALUE_RANGE. */
KIV_API kiv_err_t kiv_threshold_set_edge(kiv_threshold_attr_t* thres_attr, uint64_t value,
                                         kiv_threshold_direction direction);
KIV_API kiv_err_t kiv_threshold_set_range(kiv_threshold_attr_t* thres_attr, uint64_t low, uint64_t high);
KIV_API kiv_err_t kiv_threshold_set_hysteresis(kiv_threshold_attr_t* thres_attr, uint64_t value, uint64_t clear_value);
KIV_API kiv_err_t kiv_threshold_create(kiv_vm_handle_t monitor, const kiv_threshold_attr_t* thres_attr,
                                       kiv_handle_t* threshold);
KIV_API kiv_err_t kiv_threshold_destroy(kiv_handle_t threshold);
KIV_API kiv_err_t kiv_event_attr_threshold_handler_set(kiv_event_attr_t* attr, kiv_event_threshold_handler handler);

/* ---- Flow metadata -------------------------------------------------------------------- */

/*
 * Attributes are kept per flow 5-tuple, sorted by id. An id is the application's own number; the
 * traffic rules ([Services] TrafficRules) give ids names and types in their metadata file (the
 * sample is etc/traffic-metadata.json) and mark flows by them. Attributes with signal set travel
 * in the flow's RSVP Path messages, and kiv_md_set_attr signals every attribute: both answer
 * KIV_ERR_SERVICE_UNAVAILABLE (-11) unless the daemon runs RSVP ([RSVP] enabled = true).
 */
/* Values of the text and unsigned 8- to 64-bit types only. */
KIV_API kiv_err_t kiv_md_attribute_list_create(kiv_md_attribute_list_t** list);
KIV_API kiv_err_t kiv_md_attribute_list_add(kiv_md_attribute_list_t* list, uint32_t id, const kiv_variant_t* value,
                                            bool signal);
KIV_API kiv_err_t kiv_md_attribute_list_size(const kiv_md_attribute_list_t* list, uint64_t* size);
KIV_API kiv_err_t kiv_md_attribute_list_get_id(const kiv_md_attribute_list_t* list, uint64_t index, uint32_t* id);
KIV_API kiv_err_t kiv_md_attribute_list_get_signal(const kiv_md_attribute_list_t* list, uint64_t index, bool* signal);
/* A copy: release it with kiv_variant_free. */
KIV_API kiv_err_t kiv_md_attribute_list_get_value(const kiv_md_attribute_list_t* list, uint64_t index,
                                                  kiv_variant_t** value);
KIV_API kiv_err_t kiv_md_attribute_list_remove(kiv_md_attribute_list_t* list, uint64_t index);
KIV_API void kiv_md_attribute_list_free(kiv_md_attribute_list_t* list);
KIV_API void kiv_md_attr_list_free(kiv_md_attr_list_t* list);
KIV_API kiv_err_t kiv_md_set_attributes(kiv_handle_t flow, const kiv_md_attribute_list_t* attrs);
KIV_API kiv_err_t kiv_md_get_attributes(kiv_handle_t flow, kiv_md_attribute_list_t** attrs);
KIV_API kiv_err_t kiv_md_set_attr(kiv_handle_t flow, const kiv_md_attr_list_t* attrs);
KIV_API kiv_err_t kiv_md_get_attr(kiv_handle_t flow, kiv_md_attr_list_t** attrs);
KIV_API kiv_err_t kiv_md_clear_attr(kiv_handle_t flow);

/* ---- Location ------------------------------------------------------------------------- */

typedef void (*kiv_event_location_handler)(kiv_event event, const kiv_location_t* location, kiv_event_ctx ctx);

KIV_API kiv_err_t kiv_location_get_all(kiv_location_list_t** locations);
KIV_API kiv_err_t kiv_location_get_best(kiv_location_t** location);
KIV_API void kiv_location_free(kiv_location_t* location);
KIV_API void kiv_location_list_free(kiv_location_list_t* locations);
KIV_API kiv_err_t kiv_event_attr_location_handler_set(kiv_event_attr_t* attr, kiv_event_location_handler handler);

/* ---- Neighbours ----------------------------------------------------------------------- */

/*
 * Neighbours come from ODP and LLDP: with neither enabled in the daemon ([ODP], [LLDP]
 * enabled = true; raw layer-2 frames need root or CAP_NET_RAW) the lists stay empty. The endpoint
 * information is the daemon's [Neighbor] settings (chassis_name, sys_name, ...). Every text of
 * kiv_endpoint_info_t is malloc'ed, in the records the library hands out and in those the
 * application fills (use kiv_strdup): kiv_endpoint_info_free frees each of them.
 */
/* The needs of the application's sub-applications. */
typedef kiv_app_info_impl_t kiv_app_info;
typedef kiv_app_info_impl_t kiv_app_info_t;

typedef void (*kiv_event_nghbr_handler)(kiv_event event, const kiv_nghbr_t* nghbr, kiv_event_ctx ctx);

KIV_API kiv_err_t kiv_app_info_create(const unsigned char* app_name, kiv_app_info** app_info);
KIV_API void kiv_app_info_free(kiv_app_info* app_info);
/* app_type 1 to 254, once per record; vlan_id up to 4094, l2_priority up to 7, dscp up to 63. */
KIV_API kiv_err_t kiv_nghbr_app_info_add_sub_app(kiv_app_info* app_info, uint8_t app_type, bool unknown_flag,
                                                 bool tagged_flag, uint16_t vlan_id, uint8_t l2_priority, uint8_t dscp);
KIV_API kiv_err_t kiv_endpoint_info_create(kiv_endpoint_info_t** ep_info);
KIV_API void kiv_endpoint_info_free(kiv_endpoint_info_t* info);
KIV_API void kiv_app_spec_tlv_list_free(kiv_app_spec_tlv_list_t* list);
KIV_API void kiv_nghbr_free(kiv_nghbr_t* nghbr);
KIV_API void kiv_nghbr_list_free(kiv_nghbr_list_t* list);
KIV_API kiv_err_t kiv_nghbr_get_all(kiv_nghbr_list_t** nghbrs);
KIV_API kiv_err_t kiv_nghbr_get_by_if(uint64_t netif_id, kiv_nghbr_list_t** nghbrs);
KIV_API kiv_err_t kiv_nghbr_get_endpoint_info(kiv_endpoint_info_t** ep_info);
/* chassis_name (not empty), device_info.model_name and device_info.sw_rev are required. */
KIV_API kiv_err_t kiv_nghbr_set_endpoint_info(const kiv_endpoint_info_t* ep_info);
KIV_API kiv_err_t kiv_nghbr_set_app_info(const kiv_app_info* app_info);
KIV_API kiv_err_t kiv_nghbr_get_appspec_tlv(kiv_app_spec_tlv_list_t** tlvs);
KIV_API kiv_err_t kiv_nghbr_set_appspec_tlv(const kiv_app_spec_tlv_list_t* tlvs);
KIV_API kiv_err_t kiv_nghbr_set_snmp_info(const kiv_nghbr_snmp_info_t* snmp_info);
KIV_API kiv_err_t kiv_event_attr_nghbr_handler_set(kiv_event_attr_t* attr, kiv_event_nghbr_handler handler);

/* ---- Path trace ----------------------------------------------------------------------- */

/*
 * Path-trace requests travel in the flow's RSVP Path messages: creating a session answers
 * KIV_ERR_SERVICE_UNAVAILABLE (-11) unless the daemon runs RSVP ([RSVP] enabled = true). Every
 * collect period the session sends one request and waits response_timeout_s for the answers, so
 * the response time-out must be below the collect period (else KIV_ERR_INVALID_PARAMETER), and
 * the inactivity time-out at least three collect periods.
 */
/* Report upload is not offered: its functions answer KIV_ERR_SERVICE_UNAVAILABLE. */
typedef struct kiv_hs_report_credentials kiv_hs_report_credentials_t;

typedef void (*kiv_event_hs_report_handler)(kiv_event event, const kiv_hs_report_info_t* report, kiv_event_ctx ctx);
typedef void (*kiv_event_hs_status_handler)(kiv_event event, const kiv_hs_statusevent_t* status, kiv_event_ctx ctx);
typedef void (*kiv_event_hs_report_upload_handler)(kiv_event event, const kiv_hs_report_upload_event_t* upload,
                                                   kiv_event_ctx ctx);

/* Defaults: response 14 s, inactivity 50 s, duration 120 s, collect period 15 s, cache 2. */
KIV_API kiv_err_t kiv_hs_session_conf_create(kiv_hs_session_conf_t** conf);
/* Every value 0. */
KIV_API void kiv_hs_session_conf_init(kiv_hs_session_conf_t* conf);
KIV_API void kiv_hs_session_conf_free(kiv_hs_session_conf_t* conf);
KIV_API kiv_err_t kiv_hs_set_response_timeout_s(kiv_hs_session_conf_t* conf, uint32_t seconds);
KIV_API kiv_err_t kiv_hs_set_inactivity_timeout_s(kiv_hs_session_conf_t* conf, uint32_t seconds);
KIV_API kiv_err_t kiv_hs_set_session_duration_s(kiv_hs_session_conf_t* conf, uint32_t seconds);
KIV_API kiv_err_t kiv_hs_set_collect_period_s(kiv_hs_session_conf_t* conf, uint32_t seconds);
KIV_API kiv_err_t kiv_hs_set_hs_report_cache_size(kiv_hs_session_conf_t* conf, uint32_t size);
/* A new profile is of type KIV_HS_PROFILE_HOP_DISCOVERY. */
KIV_API kiv_err_t kiv_hs_profile_conf_create(kiv_hs_profile_conf_t** conf);
KIV_API void kiv_hs_profile_conf_init(kiv_hs_profile_conf_t* conf);
KIV_API void kiv_hs_profile_conf_free(kiv_hs_profile_conf_t* conf);
/* Clears every setting of the previous type. */
KIV_API kiv_err_t kiv_hs_set_profile_type(kiv_hs_profile_conf_t* profile, kiv_hs_profile type);
/* 10 to 120, a multiple of 5; TCP and RTP profiles. */
KIV_API kiv_err_t kiv_hs_set_monitoring_interval_s(kiv_hs_profile_conf_t* profile, uint32_t seconds);
/* RTP profiles: dropout and reorder 1 to 20, minimum sequence 2 to 10. */
KIV_API kiv_err_t kiv_hs_set_max_dropout(kiv_hs_profile_conf_t* profile, uint32_t value);
KIV_API kiv_err_t kiv_hs_set_max_reorder(kiv_hs_profile_conf_t* profile, uint32_t value);
KIV_API kiv_err_t kiv_hs_set_min_sequence(kiv_hs_profile_conf_t* profile, uint32_t value);
KIV_API kiv_err_t kiv_hs_set_rtp_clock_freq(kiv_hs_profile_conf_t* profile, const unsigned char* clock_freq);
/* Default discovery time-out 10 s. */
KIV_API kiv_err_t kiv_hs_reverse_discovery_conf_create(kiv_hs_reverse_discovery_conf_t** conf);
KIV_API void kiv_hs_reverse_discovery_conf_free(kiv_hs_reverse_discovery_conf_t* conf);
KIV_API kiv_err_t kiv_hs_set_discovery_timeout_s(kiv_hs_reverse_discovery_conf_t* conf, uint32_t seconds);
KIV_API kiv_err_t kiv_hs_reverse_target_conf_create(kiv_hs_reverse_target_conf_t** conf, const kiv_netaddr_t* proxy_addr);
KIV_API void kiv_hs_reverse_target_conf_free(kiv_hs_reverse_target_conf_t* conf);
KIV_API kiv_err_t kiv_hs_remote_initiator_conf_create(kiv_hs_remote_initiator_conf_t** conf);
KIV_API void kiv_hs_remote_initiator_conf_init(kiv_hs_remote_initiator_conf_t* conf);
KIV_API void kiv_hs_remote_initiator_conf_free(kiv_hs_remote_initiator_conf_t* conf);
KIV_API kiv_err_t kiv_hs_set_remote_initiator_host(kiv_hs_remote_initiator_conf_t* conf, const unsigned char* host);
KIV_API kiv_err_t kiv_hs_set_remote_initiator_description(kiv_hs_remote_initiator_conf_t* conf,
                                                          const unsigned char* description);
KIV_API kiv_err_t kiv_hs_set_remote_initiator_userid(kiv_hs_remote_initiator_conf_t* conf, const unsigned char* userid);
KIV_API kiv_err_t kiv_hs_set_remote_initiator_passwd(kiv_hs_remote_initiator_conf_t* conf, const unsigned char* passwd);
KIV_API kiv_err_t kiv_hs_report_credentials_create(kiv_hs_report_credentials_t** credentials);
KIV_API kiv_err_t kiv_hs_report_credentials_set_username(kiv_hs_report_credentials_t* credentials,
                                                         const unsigned char* username);
KIV_API kiv_err_t kiv_hs_report_credentials_set_password(kiv_hs_report_credentials_t* credentials,
                                                         const unsigned char* password);
KIV_API void kiv_hs_report_credentials_free(kiv_hs_report_credentials_t* credentials);
KIV_API kiv_err_t kiv_hs_report_upload(kiv_handle_t hs_handle, uint32_t seq_number, const unsigned char* url,
                                       const kiv_hs_report_credentials_t* credentials);
KIV_API kiv_err_t kiv_event_attr_hs_report_upload_handler_set(kiv_event_attr_t* attr,
                                                              kiv_event_hs_report_upload_handler handler);

/* Without a profile the session uses a hop-discovery profile. Remote initiators are not offered. */
KIV_API kiv_err_t kiv_hs_create_session(kiv_handle_t flow_handle, const kiv_hs_session_conf_t* session_conf,
                                        const kiv_hs_profile_conf_t* profile_conf,
                                        const kiv_hs_remote_initiator_conf_t* remote_initiator_conf,
                                        kiv_handle_t* hs_handle);
KIV_API kiv_err_t kiv_hs_create_reverse_session_auto(kiv_handle_t flow_handle, const kiv_hs_session_conf_t* session_conf,
                                                     const kiv_hs_profile_conf_t* profile_conf,
                                                     const kiv_hs_reverse_discovery_conf_t* discovery_conf,
                                                     kiv_handle_t* hs_handle);
KIV_API kiv_err_t kiv_hs_create_reverse_session_targeted(kiv_handle_t flow_handle,
                                                         const kiv_hs_session_conf_t* session_conf,
                                                         const kiv_hs_profile_conf_t* profile_conf,
                                                         const kiv_hs_reverse_target_conf_t* target_conf,
                                                         kiv_handle_t* hs_handle);
KIV_API kiv_err_t kiv_hs_destroy_session(kiv_handle_t hs_handle);
KIV_API kiv_err_t kiv_hs_get_flow(kiv_handle_t hs_handle, kiv_handle_t* flow_handle);
/* status->status_string is new text: release it with free. */
KIV_API kiv_err_t kiv_hs_get_session_status(kiv_handle_t hs_handle, kiv_hs_status_t* status);
/* *report is new text (release it with free), or null. */
KIV_API kiv_err_t kiv_hs_get_report(kiv_handle_t hs_handle, uint32_t seq_number, unsigned char** report);
KIV_API kiv_err_t kiv_event_attr_hs_report_handler_set(kiv_event_attr_t* attr, kiv_event_hs_report_handler handler);
KIV_API kiv_err_t kiv_event_attr_hs_status_handler_set(kiv_event_attr_t* attr, kiv_event_hs_status_handler handler);

/* ---- Service discovery ---------------------------------------------------------------- */

typedef kiv_sd_query_attr_impl_t kiv_sd_query_attr;
typedef kiv_sd_query_attr_impl_t kiv_sd_query_attr_t;
/* A query belongs to the library; the application holds it until kiv_sd_query_destroy. */
typedef kiv_sd_query_impl_t kiv_sd_query;
typedef kiv_sd_query_impl_t kiv_sd_query_t;

/* error non-zero: the query's last event. */
typedef void (*kiv_event_sd_query_handler)(kiv_event event, kiv_sd_query* query,
                                           const kiv_sd_query_result_list_t* results, kiv_err_t error,
                                           kiv_event_ctx ctx);
typedef void (*kiv_event_sd_service_types_handler)(kiv_event event, kiv_err_t error, uint64_t handle,
                                                   const kiv_string_list_t* types, kiv_event_ctx ctx);

/* Defaults: every interface (netif all ones), any back end. */
KIV_API kiv_err_t kiv_sd_query_attr_create(kiv_sd_query_attr** attr);
KIV_API kiv_err_t kiv_sd_query_attr_set_backend(kiv_sd_query_attr* attr, kiv_sd_backend_type type, uint64_t backend_id);
KIV_API kiv_err_t kiv_sd_query_attr_set_netif(kiv_sd_query_attr* attr, uint64_t netif);
KIV_API void kiv_sd_query_attr_free(kiv_sd_query_attr* attr);
KIV_API kiv_err_t kiv_sd_backend_get_all(kiv_sd_backend_list_t** backends);
KIV_API void kiv_sd_backend_list_free(kiv_sd_backend_list_t* list);
KIV_API kiv_err_t kiv_sd_service_type_get_all(kiv_string_list_t** types);
/* Needs a subscription to KIV_EVENT_SD_SERVICE_TYPES_RESULT, which brings the types. */
KIV_API kiv_err_t kiv_sd_discover_service_types(const unsigned char* domain_search, uint64_t* handle);
KIV_API kiv_err_t kiv_sd_query_create(const unsigned char* service_type, const unsigned char* domain_search,
                                      const kiv_sd_query_attr* attr, kiv_sd_query** query);
KIV_API kiv_err_t kiv_sd_query_execute(kiv_sd_query* query);
KIV_API kiv_err_t kiv_sd_query_cancel(kiv_sd_query* query);
/* The query is gone after the call, whatever the result. */
KIV_API kiv_err_t kiv_sd_query_destroy(kiv_sd_query* query);
KIV_API kiv_err_t kiv_sd_query_result_get_backend_id(const kiv_sd_query_result_t* result, uint64_t* backend_id);
/* A copy: release it with kiv_binary_map_free. */
KIV_API kiv_err_t kiv_sd_query_result_get_properties(const kiv_sd_query_result_t* result, kiv_binary_map_t** properties);
KIV_API kiv_err_t kiv_event_attr_sd_query_handler_set(kiv_event_attr_t* attr, kiv_event_sd_query_handler handler);
KIV_API kiv_err_t kiv_event_attr_sd_service_types_handler_set(kiv_event_attr_t* attr,
                                                              kiv_event_sd_service_types_handler handler);

/* ---- Service registration ------------------------------------------------------------- */

typedef void (*kiv_event_reg_resp_handler)(kiv_event event, const kiv_reg_response_clt_attr_t* attr, kiv_err_t error,
                                           kiv_event_ctx ctx);
typedef void (*kiv_event_reg_connection_handler)(kiv_event event, const kiv_reg_connection_attr_t* attr,
                                                 kiv_err_t error, kiv_event_ctx ctx);
typedef void (*kiv_event_reg_cancel_handler)(kiv_event event, const kiv_reg_cancel_srv_attr_t* attr, kiv_err_t error,
                                             kiv_event_ctx ctx);
typedef void (*kiv_event_reg_request_handler)(kiv_event event, const kiv_reg_request_srv_attr_t* attr, kiv_err_t error,
                                              kiv_event_ctx ctx);

KIV_API kiv_err_t kiv_reg_request_attr_create(kiv_reg_request_attr_t** attr, const unsigned char* service_type,
                                              const kiv_netaddr_t* dest);
KIV_API kiv_err_t kiv_reg_request_attr_set_app_data(kiv_reg_request_attr_t* attr, const kiv_buff_val_t* app_data);
KIV_API kiv_err_t kiv_reg_request_attr_set_send_nghbr(kiv_reg_request_attr_t* attr, bool send);
KIV_API kiv_err_t kiv_reg_request_attr_set_send_loc(kiv_reg_request_attr_t* attr, bool send);
KIV_API void kiv_reg_request_attr_free(kiv_reg_request_attr_t* attr);
KIV_API kiv_err_t kiv_reg_cancel_attr_create(kiv_reg_cancel_attr_t** attr, uint64_t request_handle);
KIV_API kiv_err_t kiv_reg_cancel_attr_set_app_data(kiv_reg_cancel_attr_t* attr, const kiv_buff_val_t* app_data);
KIV_API void kiv_reg_cancel_attr_free(kiv_reg_cancel_attr_t* attr);
KIV_API kiv_err_t kiv_reg_response_attr_create(kiv_reg_response_attr_t** attr, uint64_t request_handle,
                                               kiv_reg_response_type type);
KIV_API kiv_err_t kiv_reg_response_attr_set_app_data(kiv_reg_response_attr_t* attr, const kiv_buff_val_t* app_data);
/* KIV_REG_REDIRECT responses only. */
KIV_API kiv_err_t kiv_reg_response_attr_set_redirects(kiv_reg_response_attr_t* attr, const kiv_netaddr_list_t* redirects);
KIV_API void kiv_reg_response_attr_free(kiv_reg_response_attr_t* attr);

/* *request_handle receives the handle this library drew for the request (0 on failure). */
KIV_API kiv_err_t kiv_reg_request(const kiv_reg_request_attr_t* attr, uint64_t* request_handle);
KIV_API kiv_err_t kiv_reg_cancel(const kiv_reg_cancel_attr_t* attr);
KIV_API kiv_err_t kiv_reg_client_close(uint64_t request_handle);
KIV_API kiv_err_t kiv_reg_respond(const kiv_reg_response_attr_t* attr);
/* Always sent as KIV_REG_TERMINATE; attr stays as it is. */
KIV_API kiv_err_t kiv_reg_terminate(const kiv_reg_response_attr_t* attr);
KIV_API kiv_err_t kiv_reg_server_close(uint64_t request_handle);
/* The service types whose requests reach the request handler. */
KIV_API kiv_err_t kiv_reg_register_service_types(const kiv_string_list_t* types);
KIV_API kiv_err_t kiv_event_attr_reg_resp_handler_set(kiv_event_attr_t* attr, kiv_event_reg_resp_handler handler);
KIV_API kiv_err_t kiv_event_attr_reg_connection_handler_set(kiv_event_attr_t* attr,
                                                            kiv_event_reg_connection_handler handler);
KIV_API kiv_err_t kiv_event_attr_reg_cancel_handler_set(kiv_event_attr_t* attr, kiv_event_reg_cancel_handler handler);
/* After kiv_init and kiv_reg_register_service_types. */
KIV_API kiv_err_t kiv_event_attr_reg_request_handler_set(kiv_event_attr_t* attr, kiv_event_reg_request_handler handler);

/* ---- Network interfaces --------------------------------------------------------------- */

/* The identifier is the system's interface index. *name is malloc'ed: release it with free. */
KIV_API kiv_err_t kiv_netif_id_to_name(uint64_t netif_id, char** name);
KIV_API kiv_err_t kiv_netif_name_to_id(const unsigned char* name, uint64_t* netif_id);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KIV_H */
