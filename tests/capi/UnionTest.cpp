/*
 * Tests the tagged union: alternatives are counted and indexed by distinct type, an empty union
 * has index -1, copies are deep, moves hand over the held object, and assigning from a value
 * stored inside a union keeps that value.
 */
#include "capi/Union.h"

#include <QString>
#include <gtest/gtest.h>

#include <utility>

using kiv::TNull;
using kiv::Union;

using TextOrNumber = Union<QString, quint32>;
using TwoTexts = Union<QString, QString>;

static_assert(TextOrNumber::count == 2, "two distinct alternatives");
// Repeated types collapse into one alternative, so the count drops to 1.
static_assert(TwoTexts::count == 1, "a repeated type is the same alternative");
static_assert(TextOrNumber::indexOf<quint32>() == 1, "");
static_assert(TextOrNumber::indexOf<TNull>() == -1, "");
// With int collapsed, alternative 1 of int, int, bool is bool.
static_assert(std::is_same<Union<int, int, bool>::Alt<1>, bool>::value, "");

TEST(UnionTest, EmptySetGetClear)
{
    TextOrNumber u;
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(u.index(), -1);
    u.set(quint32(7));
    EXPECT_EQ(u.index(), 1);
    quint32 n = 0;
    QString s = "keep";
    EXPECT_TRUE(u.get(n));
    EXPECT_EQ(n, 7u);
    // A get for the wrong type returns false and leaves the output untouched.
    EXPECT_FALSE(u.get(s));
    EXPECT_EQ(s, "keep");
    u.set(QStringLiteral("x"));
    EXPECT_TRUE(u.is<QString>());
    u.clear();
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(u.getPtr<QString>(), nullptr);
}

TEST(UnionTest, CopiesAreIndependent)
{
    TextOrNumber a(QStringLiteral("hello"));
    TextOrNumber b(a);
    TextOrNumber c;
    c = a;
    a.clear();
    EXPECT_TRUE(a.empty());
    ASSERT_TRUE(b.is<QString>());
    EXPECT_EQ(*b.getPtr<QString>(), "hello");
    // Appending through b must not reach c, showing the copy owns its own string.
    b.getPtr<QString>()->append("!");
    EXPECT_EQ(*c.getPtr<QString>(), "hello");
    const TextOrNumber& self = c; // through a reference: clang refuses a literal c = c
    // Self-assignment keeps the value instead of clearing it first.
    c = self;
    EXPECT_EQ(*c.getPtr<QString>(), "hello");
    // Assigning an empty union empties the target.
    c = TextOrNumber();
    EXPECT_TRUE(c.empty());
}

TEST(UnionTest, RepeatedTypeSharesTheFirstAlternative)
{
    TwoTexts u(QStringLiteral("::1"));
    EXPECT_EQ(u.index(), 0);
}

TEST(UnionTest, NestedUnionAssignedFromItsOwnAlternative)
{
    using Inner = Union<QString, quint8>;
    using Outer = Union<Inner, bool>;
    Outer o(Inner(QStringLiteral("a")));
    Outer copy = o;
    // The source lives in another union's storage; the copy must survive the target's old value
    // being replaced.
    o = *copy.getPtr<Inner>(); // assigning a value that lives inside another union
    ASSERT_TRUE(o.is<Inner>());
    EXPECT_EQ(*o.getPtr<Inner>()->getPtr<QString>(), "a");
    o.set(*o.getPtr<Inner>()); // value taken from the union's own storage
    EXPECT_EQ(*o.getPtr<Inner>()->getPtr<QString>(), "a");
}

TEST(UnionTest, MovesTakeTheHeldValueWithoutCloning)
{
    TextOrNumber a(QStringLiteral("hello"));
    const QString* held = a.getPtr<QString>();
    TextOrNumber b(std::move(a));
    EXPECT_TRUE(a.empty()); // NOLINT(bugprone-use-after-move): a moved-from union is empty
    // Same address after the move: the held object itself changes hands, so it is stored outside
    // the union object.
    EXPECT_EQ(b.getPtr<QString>(), held);
    TextOrNumber c(quint32(3));
    c = std::move(b);
    EXPECT_TRUE(b.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.getPtr<QString>(), held);
    TextOrNumber& same = c; // through a reference: compilers refuse a literal self-move
    c = std::move(same);
    EXPECT_EQ(c.getPtr<QString>(), held) << "a move into itself keeps the value";

    // A temporary alternative is moved in: its text buffer is the union's.
    QString text = QStringLiteral("a text long enough to own a buffer");
    const QChar* buffer = text.constData();
    // Moving a QString in keeps its character buffer, so no deep copy of the text is made.
    TextOrNumber d(std::move(text));
    EXPECT_EQ(d.getPtr<QString>()->constData(), buffer);
    QString other = QStringLiteral("another text with a buffer of its own");
    buffer = other.constData();
    d.set(std::move(other));
    EXPECT_EQ(d.getPtr<QString>()->constData(), buffer);
}
