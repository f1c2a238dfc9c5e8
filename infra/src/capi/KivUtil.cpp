/*
 * Utility layer for the C API and the daemon. Result codes become text through the resultTexts
 * table, and enum values become names. C strings and QStrings are copied into malloc'd blocks that
 * the caller frees. timevals are subtracted and compared. Test files are read with a fallback to
 * the installed data path.
 */
#include "capi/KivUtil.h"

#include "kiv/ResultTexts.h"

#include "log/Logger.h"
#include "xdr/XdrCatalogue.h"
#include "platform/DaemonRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Linear search where the first entry with the code wins; null when no entry has it.
const kiv::ResultText* findResult(int code)
{
    for (const kiv::ResultText& c : kiv::resultTexts)
        if (c.code == code)
            return &c;
    return nullptr;
}

struct Named {
    long value;
    const char* name;
};

// The macro stringizes its argument, so each entry's name is the constant's own spelling.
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

// Returns the first matching name, or the caller's fallback text when none matches.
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
    // The copy includes the terminator; unsigned char text is measured as char text.
    size_t n = std::strlen(reinterpret_cast<const char*>(text)) + 1;
    void* copy = std::malloc(n);
    if (copy)
        std::memcpy(copy, text, n);
    // The result is null both for a null input and for a failed malloc; kivCopy tells the two
    // apart by checking the input.
    return static_cast<C*>(copy);
}

template <typename C>
C* dupArray(const QByteArray& bytes)
{
    // QByteArray data ends in a terminator, so copying size + 1 bytes includes it.
    void* copy = std::malloc(size_t(bytes.size()) + 1);
    if (copy)
        std::memcpy(copy, bytes.constData(), size_t(bytes.size()) + 1);
    return static_cast<C*>(copy);
}

// The text as a C string in a block of its own. ASCII text reads the same in UTF-8 and in the
// local 8-bit encoding: it is narrowed straight into the block, without a conversion's array.
template <class C>
C* dupText(const QString& text, bool local8Bit)
{
    // For example, the text abc is all below 0x80 and is narrowed straight into the block, while
    // text holding an accented letter stops the scan and goes through toUtf8 or toLocal8Bit.
    const size_t length = size_t(std::max(text.size(), 0));
    const ushort* chars = text.utf16();
    size_t ascii = 0;
    while (ascii < length && chars[ascii] < 0x80)
        ++ascii;
    if (ascii < length)
        return dupArray<C>(local8Bit ? text.toLocal8Bit() : text.toUtf8());
    auto* copy = static_cast<C*>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    for (size_t i = 0; i < length; ++i)
        copy[i] = C(chars[i]);
    copy[length] = 0;
    return copy;
}

} // namespace

extern "C" {

const char* kiv_get_strerror(int code)
{
    const kiv::ResultText* c = findResult(code);
    // A code missing from the table gives the fixed text Unknown error.
    return c ? c->text : "Unknown error";
}

char* kiv_strdup(const char* text)
{
    return dupBytes(text);
}

bool kiv_streq(const char* a, const char* b)
{
    // When either pointer is null, the two are equal only if both are null.
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}

bool kiv_float_eq(double a, double b)
{
    // The tolerance is an absolute 1e-6, whatever the magnitude: 1e-7 and 0 compare equal.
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
    // A null name skips the fallback, and a name that exists as given is used before the installed
    // copy.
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
    // The file content is decoded as UTF-8; a file that cannot be opened gives a null QString
    // after the error is logged.
    return QString::fromUtf8(file.readAll());
}

void normalizeTimeval(timeval& tv)
{
    // Carries whole seconds: a usec of 2500000 adds 2 to tv_sec and leaves 500000.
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
    // Seconds decide first, and microseconds only on a tie; this holds only for normalised values.
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

namespace kiv {

const unsigned char DEFAULT_CLIENT_NAME[] = "undefined";
const unsigned char DEFAULT_CLIENT_VERSION[] = "undefined";

const char* kivErr2Str(int code)
{
    const kiv::ResultText* c = findResult(code);
    // Unlike kiv_get_strerror, this returns the code's name, not its descriptive text.
    return c ? c->name : "Unknown error";
}

const char* strevent(kiv_event event)
{
    // Names come from the XDR catalogue's kiv_event enum; an unknown value gives a fixed
    // placeholder.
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

QString kivVersionNumber()
{
    // The version text is built from fixed components joined by dots.
    return QStringLiteral("%1.%2.%3.%4").arg(4).arg(1).arg(6).arg(0);
}

QString printableKivVersion()
{
    return QStringLiteral("v. ") + kivVersionNumber() + QStringLiteral(".unknown");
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
    // Reports failure only when there was input to copy: a null in gives a null out and KIV_OK.
    return (in && !out) ? KIV_ERR_NO_MEMORY : KIV_OK;
}

int kivCopy(unsigned char*& out, unsigned char* const& in)
{
    out = dupBytes(in);
    return (in && !out) ? KIV_ERR_NO_MEMORY : KIV_OK;
}

char* cppstrdup(const QString& text)
{
    // Empty and null strings both give null, never an empty C string.
    if (text.isEmpty())
        return nullptr;
    return dupText<char>(text, true);
}

unsigned char* cppstrduputf8(const QString& text)
{
    return cppstrduputf8(text, true);
}

unsigned char* cppstrduputf8(const QString& text, bool nullIfEmpty)
{
    // With nullIfEmpty false, empty text gives a new block holding only the terminator.
    if (text.isEmpty() && nullIfEmpty)
        return nullptr;
    return dupText<unsigned char>(text, false);
}

QString QStringFromUtf8(const unsigned char* text)
{
    if (!text)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(text));
}

bool isSupportedMetadataType(std::uint32_t datatype)
{
    // Only the string type and the unsigned integer types from 8 to 64 bits are accepted; any
    // other value returns false.
    switch (datatype) {
    case KIV_DATA_TYPE_STRING:
    case KIV_DATA_TYPE_UINT32:
    case KIV_DATA_TYPE_UINT64:
    case KIV_DATA_TYPE_UINT16:
    case KIV_DATA_TYPE_UINT8:
        return true;
    default:
        return false;
    }
}

} // namespace kiv
