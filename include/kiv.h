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
typedef int32_t kiv_err_t;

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

/* ---- Event codes ---------------------------------------------------------------------- */

/* Module id times 65536 plus event bits; the _ALL codes are the union of their module's bits. */
typedef enum kiv_event {
    KIV_EVENT_DAEMON_GONE = 1, /* raised by the client library itself */

    KIV_EVENT_NGHBR_ARRIVED = 0x00640001, /* module 100: neighbours */
    KIV_EVENT_NGHBR_CHANGED = 0x00640002,
    KIV_EVENT_NGHBR_DEPARTED = 0x00640004,
    KIV_EVENT_NGHBR_ALL = 0x00640007,

    KIV_EVENT_BEST_LOCATION_CHANGED = 0x00C80001, /* module 200: location */
    KIV_EVENT_LOCATION_CHANGED = 0x00C80002,
    KIV_EVENT_LOCATION_ALL = 0x00C80003,

    KIV_EVENT_VM_ALARM_START = 0x012C0001, /* module 300: video monitoring */
    KIV_EVENT_VM_ALARM_END = 0x012C0002,
    KIV_EVENT_VM_ALARM_ALL = 0x012C0003,
    KIV_EVENT_VM_REPORT_READY = 0x012C0004,

    KIV_EVENT_HS_ROUTE_CHANGE = 0x01900001, /* module 400: path trace */
    KIV_EVENT_HS_REPORT_READY = 0x01900002,
    KIV_EVENT_HS_FAILED = 0x01900004,
    KIV_EVENT_HS_STATUS = 0x01900005, /* route change and failed together */

    KIV_EVENT_SD_QUERY_NEW_RESULT = 0x01F40001, /* module 500: service discovery */
    KIV_EVENT_SD_SERVICE_TYPES_RESULT = 0x01F40002,

    KIV_EVENT_SR_REG_RESPONSE = 0x02580001, /* module 600: service registration */
    KIV_EVENT_SR_REG_TERMINATION = 0x02580002,
    KIV_EVENT_SR_REG_RESPONSE_ALL = 0x02580003,
    KIV_EVENT_SR_REG_REQUEST = 0x02580004,
    KIV_EVENT_SR_REG_CANCELLATION = 0x02580008,
    KIV_EVENT_SR_SERVER_CONNECTION_LOST = 0x02580010,
    KIV_EVENT_SR_CLIENT_CONNECTION_LOST = 0x02580020,
    KIV_EVENT_SR_CONNECTION_ALL = 0x02580030,

    KIV_EVENT_FLOW_DESTROYED = 0x02BC0001, /* module 700: flows */

    KIV_EVENT_THRESHOLD_TRIGGERED = 0x03200001, /* module 800: thresholds */
    KIV_EVENT_THRESHOLD_CLEARED = 0x03200002,
    KIV_EVENT_THRESHOLD_ALL = 0x03200003
} kiv_event;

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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KIV_H */
