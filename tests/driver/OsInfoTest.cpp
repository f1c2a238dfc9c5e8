/*
 * Tests OS information helpers. Parsing os-release text into a version name, a description built
 * from the uname system name plus that version, and whether randomUInt32 produces varied values.
 */
#include "platform/OsInfo.h"

#include <QSet>

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace {

TEST(OsInfo, VersionNameFromOsRelease)
{
    // PRETTY_NAME is used as it stands; without it, NAME and VERSION_ID are joined by a space.
    // Comment lines are skipped, single quotes and backslash-escaped double quotes are unwrapped,
    // and empty or malformed content yields an empty name.
    const std::vector<std::pair<QByteArray, QString>> cases = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
        {"# comment\nNAME='Alpine Linux'\n", "Alpine Linux"},
        {"PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
        {"PRETTY_NAME=\n=oops\nNAME\n", ""},
        {"", ""},
    };
    for (const auto& [content, expected] : cases)
        EXPECT_EQ(kiv::osVersionNameFromOsRelease(content), expected) << content.constData();
}

TEST(OsInfo, DescriptionIsNameAndVersion)
{
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(kiv::getOsName(), QString::fromLocal8Bit(u.sysname));
    const QString version = kiv::getOsVersionName();
    EXPECT_FALSE(version.isEmpty());
    EXPECT_EQ(kiv::getOsDescription(), kiv::getOsName() + QLatin1Char(' ') + version);
}

TEST(OsInfo, RandomNumbersVary)
{
    QSet<uint32_t> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(kiv::randomUInt32());
    // Any more than 60 distinct values out of 64 draws passes, so a few chance collisions do not
    // fail the test.
    EXPECT_GT(seen.size(), 60);
}

} // namespace
