/*
 * Checks Option's accessors and chained setters, the parser policy's option type and its string
 * conversion, and the defaults of ParserResult. A deferred start begins set and can only be
 * cleared, and an empty config file name counts as no config file.
 */
#include "runtime/BasicParserPolicy.h"
#include "runtime/Option.h"
#include "runtime/ParserResult.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(Option, NameAndDescriptionMakeAPlainPublicOption)
{
    kiv::Option plain(QStringLiteral("-q"), QStringLiteral("don't output debug messages by default"));
    EXPECT_TRUE(plain.isPublic());
    EXPECT_FALSE(plain.hasFlags());
    EXPECT_FALSE(plain.hasLongName());
    EXPECT_FALSE(plain.hasArgName());
    EXPECT_TRUE(plain.hasDescription());

    // Each setter returns the option, so calls chain; flags value 2 compares equal to
    // Option::exclusive.
    kiv::Option help = kiv::Option().setName(QStringLiteral("-h")).setLongName(QStringLiteral("-help")).setFlags(2);
    // Scope 1 makes the option not public.
    kiv::Option hidden = kiv::Option(QStringLiteral("-n"), QString()).setScope(1);
    EXPECT_EQ(help.getLongName(), QStringLiteral("-help"));
    EXPECT_EQ(help.getFlags(), kiv::Option::exclusive);
    EXPECT_FALSE(help.hasDescription());
    EXPECT_FALSE(hidden.isPublic());

    static_assert(std::is_same_v<kiv::BasicParserPolicy::OptionType, kiv::Option>);
    EXPECT_EQ(kiv::BasicArgumentTraits::fromString(QStringLiteral("kiv.ini"), kiv::TypeHolder<QString>()),
              QStringLiteral("kiv.ini"));
}

TEST(ParserResult, DefaultsAndOneWayDeferral)
{
    kiv::ParserResult result;
    EXPECT_TRUE(result.deferredStart());
    EXPECT_FALSE(result.helpNeeded() || result.runQuietly() || result.runForeground() || result.hasConfigFile());
    // An empty name leaves hasConfigFile false.
    result.setConfigFile(QString());
    EXPECT_FALSE(result.hasConfigFile());
    result.clearDeferredStart();
    result.setConfigFile(QStringLiteral("/etc/kiv.ini"));
    // A copy keeps both the cleared deferral and the file name.
    kiv::ParserResult copy = result;
    EXPECT_FALSE(copy.deferredStart());
    EXPECT_EQ(copy.getConfigFile(), QStringLiteral("/etc/kiv.ini"));
}

} // namespace
