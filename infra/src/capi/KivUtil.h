#pragma once

// Helpers between the C API (C strings, fixed enumerations, result codes) and the Qt-based
// code: names of codes for logs, string copies in the C API's encodings, comparisons, time
// arithmetic and the client API's test-data hooks.

#include "runtime/KivInfraExport.h"
#include "kiv.h"

#include <QString>

#include <cstdint>
#include <sys/socket.h>
#include <sys/time.h>

// The UTF-8 form of kiv_strdup (C++ only: C has the char form alone).
KIV_INFRA_EXPORT unsigned char* kiv_strdup(const unsigned char* text);

// Test hooks of the client API.
KIV_INFRA_EXPORT bool kiv_file_exists(const QString& name);
// The whole file decoded as UTF-8; a name that is no existing file is looked up in the
// installation directory. A null QString when the file cannot be opened (logged).
KIV_INFRA_EXPORT QString kiv_read_test_file(const QString& name);

// Field-wise arithmetic on timevals, carried so that the microseconds end up in [0, 1000000).
KIV_INFRA_EXPORT timeval operator-(const timeval& a, const timeval& b);
KIV_INFRA_EXPORT bool operator<(const timeval& a, const timeval& b);
KIV_INFRA_EXPORT void normalizeTimeval(timeval& tv);

namespace kiv {

// Symbolic name of a result code ("KIV_ERR_..."), "Unknown error" for others.
KIV_INFRA_EXPORT const char* kivErr2Str(int code);
// Name of an event code, "<Unknown Event>" for codes outside the table.
KIV_INFRA_EXPORT const char* strevent(kiv_event event);
KIV_INFRA_EXPORT const char* appTypeToString(unsigned char appType);
// Takes the value of a kiv_sd_backend_type: "NOT_SPEC", "DHCP", "DNS_SD", else "Unknown".
KIV_INFRA_EXPORT const char* backendTypeToAscii(int type);
// Whether a metadata attribute may hold values of this kiv_data_type (text and unsigned ints).
KIV_INFRA_EXPORT bool isSupportedMetadataType(std::uint32_t datatype);

// The client name and version an application that gives none is known by: "undefined".
KIV_INFRA_EXPORT extern const unsigned char DEFAULT_CLIENT_NAME[];
KIV_INFRA_EXPORT extern const unsigned char DEFAULT_CLIENT_VERSION[];

// "4.1.6.0": the agent's version as management reports it.
KIV_INFRA_EXPORT QString kivVersionNumber();
// "v. 4.1.6.0.unknown"
KIV_INFRA_EXPORT QString printableKivVersion();

KIV_INFRA_EXPORT char* kivDup(const char* text);
KIV_INFRA_EXPORT unsigned char* kivDup(const unsigned char* text);
// out = a copy of in; 0, or -7 when the copy could not be allocated. A null in gives null.
KIV_INFRA_EXPORT int kivCopy(char*& out, char* const& in);
KIV_INFRA_EXPORT int kivCopy(unsigned char*& out, unsigned char* const& in);

// malloc'ed copies of a QString; an empty string gives null unless nullIfEmpty is false.
KIV_INFRA_EXPORT char* cppstrdup(const QString& text);
KIV_INFRA_EXPORT unsigned char* cppstrduputf8(const QString& text);
KIV_INFRA_EXPORT unsigned char* cppstrduputf8(const QString& text, bool nullIfEmpty);
// A null pointer gives a null QString, distinct from an empty one.
KIV_INFRA_EXPORT QString QStringFromUtf8(const unsigned char* text);

} // namespace kiv
