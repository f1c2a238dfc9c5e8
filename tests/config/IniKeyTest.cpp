/*
 * Checks that IniKey compares and hashes without regard to case while keeping the spelling it was
 * built from, that IniSections iterates in lower-case key order, and how ConfigException assembles
 * its text.
 */
#include "config/ConfigException.h"
#include "config/IniKey.h"
#include "kiv.h"

#include <gtest/gtest.h>

namespace {

TEST(IniKey, ComparesWithoutCaseAndKeepsSpelling)
{
    kiv::IniKey a(QStringLiteral("Trust Store")), b("trust store");
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    // Equal keys must also hash equally, or keys differing only in case would land in different
    // buckets of a hash container.
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(a.getOrigCase(), QStringLiteral("Trust Store"));
    EXPECT_EQ(b.getOrigCase(), QStringLiteral("trust store"));
    a = QStringLiteral("Other");
    EXPECT_EQ(a.getOrigCase(), QStringLiteral("Other"));
    EXPECT_EQ(a, kiv::IniKey("OTHER"));
}

TEST(IniKey, SectionTableOrdersByLowerCaseWithGeneralFirst)
{
    kiv::IniSections table;
    table[kiv::IniKey("b")][kiv::IniKey("k")] = QStringLiteral("1");
    table[kiv::IniKey("A")][kiv::IniKey("k")] = QStringLiteral("2");
    // The empty key sorts first, ahead of "A" and "b", whatever order they were inserted in.
    table[kiv::IniKey("")][kiv::IniKey("k")] = QStringLiteral("3");
    QStringList order;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        order << it.key().getOrigCase();
    EXPECT_EQ(order, (QStringList{QString(), QStringLiteral("A"), QStringLiteral("b")}));
}

TEST(ConfigException, ToStringPartsInOrder)
{
    // With no filename and zero error and line, only the message is printed; once all are set they
    // follow as file=, line= and error=, the last being the result-code text.
    EXPECT_EQ(kiv::ConfigException(QStringLiteral("x"), 0, 0).toString(), QStringLiteral("x"));
    kiv::ConfigException e(QStringLiteral("x"), KIV_ERR_WRONG_FORMAT, 3);
    e.setFilename(QStringLiteral("f"));
    EXPECT_EQ(e.toString(), QStringLiteral("x file=f line=3 error=Wrong format"));
    EXPECT_EQ(e.getMessage(), QByteArray("x"));
    EXPECT_EQ(e.getLineNumber(), 3);
    EXPECT_EQ(e.getError(), -21);
}

} // namespace
