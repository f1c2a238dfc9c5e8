/* Built as strict C99: the public header must compile there, and the result-code texts must
 * reach a C caller unchanged. */
#include "kiv.h"

#include <stdio.h>
#include <string.h>

/* Each row pairs a result code with the exact text kiv_get_strerror must return; the last rows
   have no named code, -12 lying between named values, and must all give the generic text. */
static const struct {
    int code;
    const char* text;
} expected[] = {
    {KIV_ERR_NO_MORE_RESOURCE, "No more results are to be expected"},
    {KIV_OK, "Success"},
    {KIV_ERR_FAILED, "General failure"},
    {KIV_ERR_NO_INIT, "KIV service not initialized"},
    {KIV_ERR_INVALID_PARAMETER, "Invalid parameter"},
    {KIV_ERR_VALUE_RANGE, "Parameter out of range"},
    {KIV_ERR_INVALID_HANDLE, "Invalid handle"},
    {KIV_ERR_NO_RESOURCES, "Insufficient resources"},
    {KIV_ERR_NO_MEMORY, "Insufficient memory"},
    {KIV_ERR_CONNECTION_LOST, "Lost connection with KIV service"},
    {KIV_ERR_TIMEOUT, "Request has timed out"},
    {KIV_ERR_KIV_UNAVAILABLE, "KIV service unavailable"},
    {KIV_ERR_SERVICE_UNAVAILABLE, "Requested service unavailable"},
    {KIV_ERR_PERMISSION_DENIED, "Permission denied"},
    {KIV_ERR_OPERATION_ABORTED, "Operation has been aborted"},
    {KIV_ERR_OPERATION_PENDING, "Pending completion of other operation"},
    {KIV_ERR_RESOURCE_UNAVAILABLE, "Resource not available"},
    {KIV_ERR_RESOURCE_NOT_FOUND, "Resource not found"},
    {KIV_ERR_VERSION_MISMATCH, "Service version mismatch"},
    {KIV_ERR_INVALID_SEQUENCE, "Improper operation sequence"},
    {KIV_ERR_SERVICE_NO_INIT, "Requested service not initialized"},
    {KIV_ERR_WRONG_FORMAT, "Wrong format"},
    {KIV_ERR_SSL_FAILED, "SSL handshake failed"},
    {KIV_ERR_MGMT_BAD_METHOD, "Unknown management method"},
    {KIV_ERR_MGMT_NOT_AUTHORIZED, "No authorization for management method"},
    {KIV_ERR_PARAMETER_TOO_BIG, "Parameter takes too much memory"},
    /* codes outside the table */
    {2, "Unknown error"},
    {-12, "Unknown error"},
    {-26, "Unknown error"},
};

int main(void)
{
    int failures = 0;
    size_t i;
    kiv_err_t err = KIV_ERR_TIMEOUT;
    kiv_event ev = KIV_EVENT_NGHBR_ALL;
    kiv_app_type app = KIV_APP_TYPE_GENERIC_DATA;

    /* The size of the whole array over one row gives the row count, so adding a row needs no other
       change. */
    for (i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        const char* text = kiv_get_strerror(expected[i].code);
        /* A null result counts as a failure and is printed as "(null)" rather than handed to
           printf as a string. */
        if (!text || strcmp(text, expected[i].text) != 0) {
            printf("kiv_get_strerror(%d) = \"%s\", expected \"%s\"\n", expected[i].code,
                   text ? text : "(null)", expected[i].text);
            ++failures;
        }
    }
    /* Compares the header's enumerators with fixed numbers, so the constants a C caller sees are
       the ones the C++ tests rely on. */
    if (err != -9 || ev != 0x00640007 || app != 255) {
        printf("enumeration values differ\n");
        ++failures;
    }
    /* Two nulls are equal but null and empty are not, the same rules the C++ tests check. */
    if (!kiv_streq(NULL, NULL) || kiv_streq(NULL, "") || !kiv_streq("a", "a")) {
        printf("kiv_streq\n");
        ++failures;
    }
    /* Exit status is 1 on any failure and 0 when every check passed. */
    return failures == 0 ? 0 : 1;
}
