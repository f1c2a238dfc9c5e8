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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KIV_H */
