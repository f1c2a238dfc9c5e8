// The list that holds a message's first set and record in place: elements survive growing past
// the inline room, copies and moves of either storage, and an argument that is one of its own
// elements. Short strings point into themselves, so a byte-wise move would show here (and ASan
// sees a leak or a double free).
#include "flowrecord/InlineList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kiv::InlineList;

namespace {

using List = InlineList<std::string, 1>;

std::vector<std::string> items(const List& list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

List listOf(std::initializer_list<const char*> texts)
{
    List list;
    for (const char* text : texts)
        list.emplace_back(text);
    return list;
}

} // namespace

TEST(InlineList, KeepsItsElementsThroughGrowthCopiesAndMoves)
{
    List grown = listOf({"a", "b", "c", "d", "e"});
    EXPECT_EQ(items(grown), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_GE(grown.capacity(), 5u);

    List one = listOf({"x"});
    EXPECT_EQ(one.capacity(), 1u) << "one element stays in place";
    one.push_back(one[0]);
    EXPECT_EQ(items(one), (std::vector<std::string>{"x", "x"})) << "an own element copied while growing";

    struct Case {
        const char* name;
        List source;
    };
    Case cases[] = {{"empty", List()}, {"inline", listOf({"p"})}, {"on the heap", listOf({"p", "q", "r"})}};
    for (Case& c : cases) {
        const std::vector<std::string> expected = items(c.source);
        List copy(c.source);
        EXPECT_EQ(items(copy), expected) << c.name;
        List assigned = listOf({"old", "older", "oldest"});
        assigned = c.source;
        EXPECT_EQ(items(assigned), expected) << c.name;
        assigned = *&assigned;
        EXPECT_EQ(items(assigned), expected) << c.name << ": assigned to itself";

        List moved(std::move(copy));
        EXPECT_EQ(items(moved), expected) << c.name;
        EXPECT_TRUE(copy.empty()) << c.name;
        List moveAssigned = listOf({"old", "older"});
        moveAssigned = std::move(moved);
        EXPECT_EQ(items(moveAssigned), expected) << c.name;
        EXPECT_TRUE(moved.empty()) << c.name;
        moved.emplace_back("again");
        EXPECT_EQ(items(moved), std::vector<std::string>{"again"}) << c.name << ": a moved-from list is usable";
    }

    grown.pop_back();
    EXPECT_EQ(grown.back(), "d");
    grown.clear();
    EXPECT_TRUE(grown.empty());
}
