// What a station's DNS-SD announcement says: the announcement URL completed from the DNS-SD
// target or refused with its line, and the TXT values as text and as numbers.
#include "management/StationAnnouncement.h"

#include "../tls/TlsTestSupport.h"
#include "StationRecord.h"

#include <gtest/gtest.h>

using namespace kiv;
using kivtest::LogCapture;
using kivtest::StationRecord;
using kivtest::TxtItem;

namespace {

TEST(StationAnnouncement, AnnouncementUrlIsCompletedOrRefusedWithItsLine)
{
    // The kind field goes to StationRecord as the target's identifier type. An empty line always
    // passes, because QString::contains of an empty string is true.
    struct Case {
        const char* what;
        int kind;
        std::vector<TxtItem> items;
        const char* url;  // empty: refused
        const char* line; // expected in the log
    };
    const Case cases[] = {
        {"relative, from the target", 2, {{"url", "/nms"}}, "https://h.example:8443/nms", ""},
        {"absolute without port", 2, {{"url", "https://n.example/nms"}}, "https://n.example:443/nms", ""},
        {"absolute with port", 0, {{"url", "https://n.example:9443/x"}}, "https://n.example:9443/x", ""},
        {"first of repeated keys", 2, {{"url", "/first"}, {"url", "/second"}}, "https://h.example:8443/first", ""},
        {"empty value: the target's root", 2, {{"url", ""}}, "https://h.example:8443", ""},
        {"http", 2, {{"url", "http://h.example/nms"}}, "",
         "Invalid announcement (only https supported) url received from the NMS http://h.example:443/nms"},
        {"no url", 2, {{"timeout", "1"}}, "", "Discovered NMS is missing the URL in the TXT record"},
        {"key in other case", 2, {{"URL", "/nms"}}, "", "Discovered NMS is missing the URL in the TXT record"},
        {"relative on an address", 0, {{"url", "/nms"}}, "", "Unexpected network identifier type: 0"},
        {"relative on a URI", 1, {{"url", "/nms"}}, "", "Invalid announcement url received from the NMS"},
        {"relative without instance", 3, {{"url", "nms"}}, "", "Unexpected network identifier type: 2"},
        {"unparsable", 2, {{"url", "https://[::1/nms"}}, "", "Invalid announcement url received from the NMS"},
        {"other scheme", 2, {{"url", "ftp://h.example/x"}}, "", "(only https supported)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StationRecord record(c.kind, "h.example", 8443, c.items);
        LogCapture log;
        // On refusal announcementUrl gives an empty QUrl, whose toString matches the empty
        // expected url.
        const QUrl url = announcementUrl(record.value());
        EXPECT_EQ(url.toString(), QLatin1String(c.url));
        EXPECT_TRUE(log.text().contains(QLatin1String(c.line))) << log.text().toStdString();
    }
    LogCapture log;
    // This record has no TXT items and the extra false argument, and it is refused with the same
    // missing-URL line as a record lacking the key.
    const StationRecord bare(2, "h.example", 8443, {}, false);
    EXPECT_TRUE(announcementUrl(bare.value()).isEmpty());
    EXPECT_TRUE(log.text().contains(QStringLiteral("Discovered NMS is missing the URL in the TXT record")));
}

TEST(StationAnnouncement, TxtValuesAndNumbers)
{
    // The key "timeout" appears twice, and the lookups return 30, so the first wins. "nodata" is
    // built with the flag true, unlike "empty" with an empty value.
    const StationRecord record(2, "h.example", 8443,
                               {{"timeout", "30"}, {"period", "0"}, {"max", "4294967295"}, {"over", "4294967296"},
                                {"plus", "+5"}, {"minus", "-1"}, {"lead", " 5"}, {"trail", "5 "}, {"empty", ""},
                                {"nodata", "", true}, {"bytes", "\xff\xfe"}, {"timeout", "99"}});
    const kiv_binary_map* txt = txtProperties(record.value());
    EXPECT_TRUE(txtValue(txt, QStringLiteral("absent")).isNull());
    EXPECT_FALSE(txtValue(txt, QStringLiteral("nodata")).isNull());
    EXPECT_TRUE(txtValue(txt, QStringLiteral("nodata")).isEmpty());
    // Each of the two bytes that are not valid UTF-8 becomes U+FFFD.
    EXPECT_EQ(txtValue(txt, QStringLiteral("bytes")), QString(2, QChar(0xFFFD)));
    // Lookup is case-sensitive, so "TIMEOUT" finds nothing and gives a null string.
    EXPECT_EQ(txtValue(txt, QStringLiteral("TIMEOUT")), QString());

    // The default 7 comes back both for an absent key, which logs nothing, and for any value that
    // fails to parse, which logs the parse line.
    struct Case {
        const char* key;
        quint32 value;
        bool error;
    } cases[] = {
        {"timeout", 30, false}, {"period", 0, false}, {"max", 4294967295u, false}, {"absent", 7, false},
        {"over", 7, true},      {"plus", 7, true},    {"minus", 7, true},          {"lead", 7, true},
        {"trail", 7, true},     {"empty", 7, true},   {"nodata", 7, true},         {"bytes", 7, true},
    };
    // Only plain decimal digits within uint32 are accepted. 4294967295 passes, 4294967296
    // overflows, and "+5", "-1", " 5", "5 ", an empty value, a key without data and non-UTF-8
    // bytes all fall back to 7.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        LogCapture log;
        EXPECT_EQ(txtUInt(txt, QLatin1String(c.key), 7), c.value);
        EXPECT_EQ(log.text().contains(QStringLiteral("Cannot parse map entry '") + QLatin1String(c.key)
                                      + QStringLiteral("' as uint32_t: ")),
                  c.error)
            << log.text().toStdString();
    }
    // With no map at all, the default 35 comes back.
    EXPECT_EQ(txtUInt(nullptr, QStringLiteral("timeout"), 35), 35u);
}

} // namespace
