/*
 * Exercises the C API helpers from C++: names and texts for result codes, events and app types,
 * the string copy and conversion helpers, comparisons, timeval arithmetic, the test-file hooks and
 * Credentials streaming. Each test stands alone; two walk a table of inputs and expected results.
 */
#include "tls/Credentials.h"
#include "capi/KivUtil.h"
#include "TestFiles.h"

#include <QBuffer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Frees with std::free, so CPtr releases the copies from kiv_strdup and cppstrduputf8 when a test
// ends, even after a failed ASSERT.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename C>
using CPtr = std::unique_ptr<C, FreeDeleter>;

TEST(KivUtil, ResultCodeNames)
{
    // kivErr2Str gives the enumerator name and kiv_get_strerror the readable text; -12, between
    // named codes, and -26, past the last, have neither.
    EXPECT_STREQ(kiv::kivErr2Str(-3), "KIV_ERR_INVALID_PARAMETER");
    EXPECT_STREQ(kiv::kivErr2Str(1), "KIV_ERR_NO_MORE_RESOURCE");
    EXPECT_STREQ(kiv::kivErr2Str(0), "KIV_OK");
    EXPECT_STREQ(kiv::kivErr2Str(-25), "KIV_ERR_PARAMETER_TOO_BIG");
    EXPECT_STREQ(kiv::kivErr2Str(-12), "Unknown error");
    EXPECT_STREQ(kiv::kivErr2Str(-26), "Unknown error");
    EXPECT_STREQ(kiv_get_strerror(2), "Unknown error");
    EXPECT_STREQ(kiv_get_strerror(-24), "No authorization for management method");
}

TEST(KivUtil, EventNames)
{
    const struct {
        unsigned code;
        const char* name;
    } cases[] = {
        {1, "KIV_EVENT_DAEMON_GONE"},
        {0x640001, "KIV_EVENT_NGHBR_ARRIVED"},
        {0x640007, "KIV_EVENT_NGHBR_ALL"},
        {0xC80003, "KIV_EVENT_LOCATION_ALL"},
        {0x12C0004, "KIV_EVENT_VM_REPORT_READY"},
        {0x1900005, "KIV_EVENT_HS_STATUS"},
        {0x1F40002, "KIV_EVENT_SD_SERVICE_TYPES_RESULT"},
        {0x2580030, "KIV_EVENT_SR_CONNECTION_ALL"},
        {0x2BC0001, "KIV_EVENT_FLOW_DESTROYED"},
        {0x3200002, "KIV_EVENT_THRESHOLD_CLEARED"},
        // only listed combinations have names
        {0x640003, "<Unknown Event>"},
        {0, "<Unknown Event>"},
        {0x3200004, "<Unknown Event>"},
    };
    // On failure the code is streamed in hex to identify the row.
    for (const auto& c : cases)
        EXPECT_STREQ(kiv::strevent(kiv_event(c.code)), c.name) << std::hex << c.code;
}

TEST(KivUtil, AppTypeAndBackendNames)
{
    EXPECT_STREQ(kiv::appTypeToString(255), "KIV_APP_TYPE_GENERIC_DATA");
    EXPECT_STREQ(kiv::appTypeToString(0), "KIV_APP_TYPE_NONE");
    EXPECT_STREQ(kiv::appTypeToString(8), "KIV_APP_TYPE_VIDEO_SIGNALLING");
    EXPECT_STREQ(kiv::appTypeToString(9), "Unknown app type");
    EXPECT_STREQ(kiv::backendTypeToAscii(2), "DNS_SD");
    EXPECT_STREQ(kiv::backendTypeToAscii(3), "Unknown");
    EXPECT_EQ(kiv::printableKivVersion(), QStringLiteral("v. 4.1.6.0.unknown"));
}

TEST(KivUtil, StringCopies)
{
    EXPECT_EQ(kiv_strdup(static_cast<const char*>(nullptr)), nullptr);
    CPtr<char> a(kiv_strdup("abc"));
    EXPECT_STREQ(a.get(), "abc");
    // A UTF-8 é and its terminator; the unsigned char overload copies them unchanged.
    const unsigned char u8[] = {0xC3, 0xA9, 0};
    CPtr<unsigned char> b(kiv_strdup(u8));
    EXPECT_EQ(std::memcmp(b.get(), u8, 3), 0);

    // out starts as a non-null marker, proving kivCopy wrote nullptr for a null input instead of
    // leaving out alone.
    char* out = reinterpret_cast<char*>(1);
    char* const nullIn = nullptr;
    EXPECT_EQ(kiv::kivCopy(out, nullIn), 0);
    EXPECT_EQ(out, nullptr);

    // Null and empty strings give nullptr from both helpers; passing false to cppstrduputf8
    // returns an allocated empty string instead.
    EXPECT_EQ(kiv::cppstrdup(QString()), nullptr);
    EXPECT_EQ(kiv::cppstrdup(QStringLiteral("")), nullptr);
    EXPECT_EQ(kiv::cppstrduputf8(QStringLiteral("")), nullptr);
    CPtr<unsigned char> empty(kiv::cppstrduputf8(QStringLiteral(""), false));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty.get()[0], 0);
    CPtr<unsigned char> e(kiv::cppstrduputf8(QString(QChar(0xE9))));
    EXPECT_EQ(std::memcmp(e.get(), u8, 3), 0);

    // A null pointer gives a null QString; a buffer holding only the terminator gives an empty,
    // non-null one.
    EXPECT_TRUE(kiv::QStringFromUtf8(nullptr).isNull());
    const unsigned char none[] = {0};
    EXPECT_FALSE(kiv::QStringFromUtf8(none).isNull());
    EXPECT_EQ(kiv::QStringFromUtf8(u8), QString(QChar(0xE9)));
}

TEST(KivUtil, Comparisons)
{
    EXPECT_TRUE(kiv_streq(nullptr, nullptr));
    EXPECT_FALSE(kiv_streq(nullptr, ""));
    EXPECT_FALSE(kiv_streq("a", nullptr));
    EXPECT_TRUE(kiv_streq("ab", "ab"));
    EXPECT_FALSE(kiv_streq("ab", "aB"));
    // The tolerance admits a difference of 9e-7 but not 1e-5.
    EXPECT_TRUE(kiv_float_eq(1.0, 1.0000009));
    EXPECT_FALSE(kiv_float_eq(1.0, 1.00001));
}

TEST(KivUtil, TimevalArithmetic)
{
    // Each row is a minus b with tv_usec kept in 0..999999: 2.1 s minus 1.9 s gives {1, -800000},
    // borrowing a second to {0, 200000}; {0, 2500000} carries to {2, 500000}.
    const struct {
        timeval a, b, diff;
    } cases[] = {
        {{2, 100000}, {1, 900000}, {0, 200000}},
        {{1, 0}, {2, 0}, {-1, 0}},
        {{0, 2500000}, {0, 0}, {2, 500000}},
        {{5, -2500000}, {0, 0}, {2, 500000}},
        {{3, 0}, {1, 999999}, {1, 1}},
    };
    for (const auto& c : cases) {
        timeval d = c.a - c.b;
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(d.tv_usec, c.diff.tv_usec);
    }
    EXPECT_TRUE((timeval{1, 5}) < (timeval{1, 6}));
    EXPECT_TRUE((timeval{0, 999999}) < (timeval{1, 0}));
    EXPECT_FALSE((timeval{1, 0}) < (timeval{1, 0}));
    // {0, -1} borrows a second, giving {-1, 999999}.
    timeval n{0, -1};
    normalizeTimeval(n);
    EXPECT_EQ(n.tv_sec, -1);
    EXPECT_EQ(n.tv_usec, 999999);
}

TEST(KivUtil, TestFileHooks)
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("data.txt"));
    ASSERT_TRUE(writeBytes(path, "caf\xC3\xA9\n"));
    EXPECT_TRUE(kiv_file_exists(path));
    // The file is decoded as UTF-8, so its two bytes C3 A9 become one character.
    EXPECT_EQ(kiv_read_test_file(path), QStringLiteral("caf") + QChar(0xE9) + QLatin1Char('\n'));
    EXPECT_FALSE(kiv_file_exists(dir.filePath(QStringLiteral("none"))));
    EXPECT_TRUE(kiv_read_test_file(dir.filePath(QStringLiteral("none"))).isNull());
}

TEST(KivUtil, CredentialsStreamRoundTrip)
{
    kiv::Credentials c(QStringLiteral("admin"), QStringLiteral("station-1"), QStringLiteral("/kiv"));
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << c;
    }
    kiv::Credentials back;
    QDataStream in(bytes);
    in >> back;
    EXPECT_EQ(back.getRole(), QStringLiteral("admin"));
    EXPECT_EQ(back.getIdentity(), QStringLiteral("station-1"));
    EXPECT_EQ(back.getRootUrl(), QStringLiteral("/kiv"));
    EXPECT_TRUE(kiv::Credentials::empty.isEmpty());
    EXPECT_FALSE(back.isEmpty());
}

} // namespace
