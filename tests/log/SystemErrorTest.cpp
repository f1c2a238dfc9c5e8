/*
 * Checks that SystemError carries its errno code, takes the system text as what(), and defaults
 * its context to the class name, and shows how kivStrerror formats codes with no system text. For
 * example, -2 prints in decimal and as 0xfffffffe, its 32-bit two's complement, and the hex form
 * is always padded to eight digits.
 */
#include "runtime/SystemError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(SystemError, CarriesCodeAndSystemText)
{
    kiv::SystemError e(EACCES);
    EXPECT_EQ(e.error(), EACCES);
    EXPECT_STREQ(e.what(), "Permission denied");
    EXPECT_STREQ(e.context(), "kiv::SystemError");

    kiv::SystemError withContext(QStringLiteral("open"), ENOENT);
    EXPECT_STREQ(withContext.context(), "open");
    EXPECT_STREQ(withContext.what(), "No such file or directory");
}

TEST(SystemError, UnknownCodeText)
{
    EXPECT_EQ(kivStrerror(987654), QStringLiteral("unknown error 987654 (0x000f1206)"));
    EXPECT_EQ(kivStrerror(-2), QStringLiteral("unknown error -2 (0xfffffffe)"));
}
