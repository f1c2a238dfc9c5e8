/*
 * The functions of kiv.h that work without a daemon, called from a C99 program built only with
 * `pkg-config --cflags --libs kivclient4`: result texts, string copies and comparisons, the
 * platform queries, the storage hooks, the library's version and the start/stop hooks.
 * Exit status 0 when every answer is as documented, 1 otherwise.
 */
#include <kiv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each failed expect prints its label to stderr and adds one here; main's exit status is derived
   from this count. */
static int failures = 0;

static void expect(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "no_daemon: %s\n", what);
        ++failures;
    }
}

static int hookCalls = 0;

static int countingHook(void)
{
    ++hookCalls;
    /* The fixed 7 shows that the hook's own result comes back through kiv_pre_init and
       kiv_post_exit. hookCalls reaching 2 means each hook ran once. */
    return 7;
}

int main(void)
{
    kiv_version_t version;
    char* copy;

    expect(strcmp(kiv_get_strerror(KIV_ERR_TIMEOUT), "Request has timed out") == 0, "kiv_get_strerror(-9)");
    /* 2 is not a known result code, so the generic text comes back. */
    expect(strcmp(kiv_get_strerror(2), "Unknown error") == 0, "kiv_get_strerror(2)");
    expect(strcmp(kiv_strerror(KIV_ERR_NO_INIT), "KIV service not initialized") == 0, "kiv_strerror(-2)");
    expect(strcmp(kiv_strevent(KIV_EVENT_NGHBR_ALL), "KIV_EVENT_NGHBR_ALL") == 0, "kiv_strevent");

    copy = kiv_strdup("kivora");
    expect(copy != NULL && strcmp(copy, "kivora") == 0, "kiv_strdup");
    free(copy);
    expect(kiv_strdup(NULL) == NULL, "kiv_strdup(NULL)");

    expect(kiv_streq("a", "a") && !kiv_streq("a", "b"), "kiv_streq");
    /* Two nulls compare equal, while null and "" do not. */
    expect(kiv_streq(NULL, NULL) && !kiv_streq(NULL, ""), "kiv_streq with null");
    /* A difference of 1e-7 counts as equal but 1e-5 does not, so the tolerance lies between them. */
    expect(kiv_float_eq(1.0, 1.0000001) && !kiv_float_eq(1.0, 1.00001), "kiv_float_eq");

    expect(!is_running_suid(), "is_running_suid");
    (void)user_kiv_exists();
    expect(kiv_persistent_read_buf == NULL && kiv_persistent_write_buf == NULL &&
               kiv_size_persistent_storage_func == NULL && kiv_persistent_read_string == NULL &&
               kiv_persistent_write_string == NULL && kiv_shut_persistent_storage_func == NULL,
           "storage hooks are unset without a host");

    /* Zeroing first means a field left unset cannot pass by chance. */
    memset(&version, 0, sizeof version);
    expect(kiv_get_sdk_version(&version) == KIV_OK && version.major == 4 && version.minor == 1 &&
               version.service_pack == 6 && version.hot_fix == 0 && version.build == 0,
           "kiv_get_sdk_version");
    expect(kiv_get_sdk_version(NULL) == KIV_ERR_INVALID_PARAMETER, "kiv_get_sdk_version(NULL)");
    expect(kiv_get_srv_version(NULL) == KIV_ERR_INVALID_PARAMETER, "kiv_get_srv_version(NULL)");
    /* Null is rejected even before start, while a valid pointer before start reports no
       initialisation. The parameter check therefore comes first. */
    expect(kiv_get_srv_version(&version) == KIV_ERR_NO_INIT, "kiv_get_srv_version before start");

    kiv_set_pre_init(countingHook);
    kiv_set_post_exit(countingHook);
    expect(kiv_pre_init() == 7 && kiv_post_exit() == 7 && hookCalls == 2, "start and stop hooks");
    expect(kiv_exit() == KIV_ERR_NO_INIT, "kiv_exit before start");

    if (failures == 0)
        printf("no_daemon: done\n");
    return failures == 0 ? 0 : 1;
}
