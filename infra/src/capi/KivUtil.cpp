#include "capi/KivUtil.h"

#include "log/Logger.h"
#include "xdr/XdrCatalogue.h"
#include "platform/DaemonRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct CodeText {
    int code;
    const char* name;
    const char* text;
};

const CodeText resultCodes[] = {
    {1, "KIV_ERR_NO_MORE_RESOURCE", "No more results are to be expected"},
    {0, "KIV_OK", "Success"},
    {-1, "KIV_ERR_FAILED", "General failure"},
    {-2, "KIV_ERR_NO_INIT", "KIV service not initialized"},
    {-3, "KIV_ERR_INVALID_PARAMETER", "Invalid parameter"},
    {-4, "KIV_ERR_VALUE_RANGE", "Parameter out of range"},
    {-5, "KIV_ERR_INVALID_HANDLE", "Invalid handle"},
    {-6, "KIV_ERR_NO_RESOURCES", "Insufficient resources"},
    {-7, "KIV_ERR_NO_MEMORY", "Insufficient memory"},
    {-8, "KIV_ERR_CONNECTION_LOST", "Lost connection with KIV service"},
    {-9, "KIV_ERR_TIMEOUT", "Request has timed out"},
    {-10, "KIV_ERR_KIV_UNAVAILABLE", "KIV service unavailable"},
    {-11, "KIV_ERR_SERVICE_UNAVAILABLE", "Requested service unavailable"},
    {-13, "KIV_ERR_PERMISSION_DENIED", "Permission denied"},
    {-14, "KIV_ERR_OPERATION_ABORTED", "Operation has been aborted"},
    {-15, "KIV_ERR_OPERATION_PENDING", "Pending completion of other operation"},
    {-16, "KIV_ERR_RESOURCE_UNAVAILABLE", "Resource not available"},
    {-17, "KIV_ERR_RESOURCE_NOT_FOUND", "Resource not found"},
    {-18, "KIV_ERR_VERSION_MISMATCH", "Service version mismatch"},
    {-19, "KIV_ERR_INVALID_SEQUENCE", "Improper operation sequence"},
    {-20, "KIV_ERR_SERVICE_NO_INIT", "Requested service not initialized"},
    {-21, "KIV_ERR_WRONG_FORMAT", "Wrong format"},
    {-22, "KIV_ERR_SSL_FAILED", "SSL handshake failed"},
    {-23, "KIV_ERR_MGMT_BAD_METHOD", "Unknown management method"},
    {-24, "KIV_ERR_MGMT_NOT_AUTHORIZED", "No authorization for management method"},
    {-25, "KIV_ERR_PARAMETER_TOO_BIG", "Parameter takes too much memory"},
};

const CodeText* findResult(int code)
{
    for (const CodeText& c : resultCodes)
        if (c.code == code)
            return &c;
    return nullptr;
}

struct Named {
    long value;
    const char* name;
};

#define KIV_NAMED(x) {x, #x}
const Named appTypeNames[] = {
    KIV_NAMED(KIV_APP_TYPE_GENERIC_DATA),
    KIV_NAMED(KIV_APP_TYPE_NONE),
    KIV_NAMED(KIV_APP_TYPE_VOICE),
    KIV_NAMED(KIV_APP_TYPE_VOICE_SIGNALING),
    KIV_NAMED(KIV_APP_TYPE_GUEST_VOICE),
    KIV_NAMED(KIV_APP_TYPE_GUEST_VOICE_SIGNALING),
    KIV_NAMED(KIV_APP_TYPE_SOFTPHONE_VOICE),
    KIV_NAMED(KIV_APP_TYPE_VIDEO_CONFERENCING),
    KIV_NAMED(KIV_APP_TYPE_VIDEO_STREAMING),
    KIV_NAMED(KIV_APP_TYPE_VIDEO_SIGNALLING),
};
#undef KIV_NAMED

template <size_t N>
const char* lookup(const Named (&table)[N], long value, const char* unknown)
{
    for (const Named& n : table)
        if (n.value == value)
            return n.name;
    return unknown;
}

template <typename C>
C* dupBytes(const C* text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(reinterpret_cast<const char*>(text)) + 1;
    void* copy = std::malloc(n);
    if (copy)
        std::memcpy(copy, text, n);
    return static_cast<C*>(copy);
}

template <typename C>
C* dupArray(const QByteArray& bytes)
{
    void* copy = std::malloc(size_t(bytes.size()) + 1);
    if (copy)
        std::memcpy(copy, bytes.constData(), size_t(bytes.size()) + 1);
    return static_cast<C*>(copy);
}

} // namespace

extern "C" {

const char* kiv_get_strerror(int code)
{
    const CodeText* c = findResult(code);
    return c ? c->text : "Unknown error";
}

char* kiv_strdup(const char* text)
{
    return dupBytes(text);
}

bool kiv_streq(const char* a, const char* b)
{
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}

bool kiv_float_eq(double a, double b)
{
    return std::fabs(a - b) < 0.000001;
}

} // extern "C"

unsigned char* kiv_strdup(const unsigned char* text)
{
    return dupBytes(text);
}

bool kiv_file_exists(const QString& name)
{
    return QFileInfo::exists(name);
}

QString kiv_read_test_file(const QString& name)
{
    QString path = name;
    if (!name.isNull() && !QFileInfo::exists(name)) {
        QString installed = QDir(kiv::getInstallDataPath()).filePath(name);
        if (QFileInfo::exists(installed))
            path = installed;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        kiv::log_error(QStringLiteral("Could not open test data file ") + name + QStringLiteral(": ") +
                       file.errorString());
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

void normalizeTimeval(timeval& tv)
{
    while (tv.tv_usec >= 1000000) {
        tv.tv_usec -= 1000000;
        ++tv.tv_sec;
    }
    while (tv.tv_usec < 0) {
        tv.tv_usec += 1000000;
        --tv.tv_sec;
    }
}

timeval operator-(const timeval& a, const timeval& b)
{
    timeval r;
    r.tv_sec = a.tv_sec - b.tv_sec;
    r.tv_usec = a.tv_usec - b.tv_usec;
    // Whole seconds at once, so far-off microsecond fields carry without a long loop.
    r.tv_sec += r.tv_usec / 1000000;
    r.tv_usec %= 1000000;
    normalizeTimeval(r);
    return r;
}

bool operator<(const timeval& a, const timeval& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

namespace kiv {

const unsigned char DEFAULT_CLIENT_NAME[] = "undefined";
const unsigned char DEFAULT_CLIENT_VERSION[] = "undefined";

const char* kivErr2Str(int code)
{
    const CodeText* c = findResult(code);
    return c ? c->name : "Unknown error";
}

const char* strevent(kiv_event event)
{
    const char* name = xdrEnumConstantName("kiv_event", static_cast<uint32_t>(event));
    return name ? name : "<Unknown Event>";
}

const char* appTypeToString(unsigned char appType)
{
    return lookup(appTypeNames, long(appType), "Unknown app type");
}

const char* backendTypeToAscii(int type)
{
    switch (type) {
    case 0: return "NOT_SPEC";
    case 1: return "DHCP";
    case 2: return "DNS_SD";
    default: return "Unknown";
    }
}

QString printableKivVersion()
{
    return QStringLiteral("v. %1.%2.%3.%4.%5").arg(4).arg(1).arg(6).arg(0).arg(QStringLiteral("unknown"));
}

char* kivDup(const char* text)
{
    return dupBytes(text);
}

unsigned char* kivDup(const unsigned char* text)
{
    return dupBytes(text);
}

int kivCopy(char*& out, char* const& in)
{
    out = dupBytes(in);
    return (in && !out) ? KIV_ERR_NO_MEMORY : KIV_OK;
}

int kivCopy(unsigned char*& out, unsigned char* const& in)
{
    out = dupBytes(in);
    return (in && !out) ? KIV_ERR_NO_MEMORY : KIV_OK;
}

char* cppstrdup(const QString& text)
{
    if (text.isEmpty())
        return nullptr;
    return dupArray<char>(text.toLocal8Bit());
}

unsigned char* cppstrduputf8(const QString& text)
{
    return cppstrduputf8(text, true);
}

unsigned char* cppstrduputf8(const QString& text, bool nullIfEmpty)
{
    if (text.isEmpty() && nullIfEmpty)
        return nullptr;
    return dupArray<unsigned char>(text.toUtf8());
}

QString QStringFromUtf8(const unsigned char* text)
{
    if (!text)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(text));
}

} // namespace kiv
