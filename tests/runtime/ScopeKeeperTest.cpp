#include "runtime/ScopeKeeper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(ScopeKeeper, RunsExitUnlessForgotten)
{
    std::string trace;
    {
        kiv::ScopeKeeper keeper([&] { trace += "raise,"; }, [&] { trace += "reduce"; });
        EXPECT_EQ(trace, "raise,");
    }
    EXPECT_EQ(trace, "raise,reduce");

    int exits = 0;
    {
        kiv::ScopeKeeper keeper([&] { ++exits; });
        keeper.forget();
    }
    EXPECT_EQ(exits, 0);

    // A failed entry may have done part of its work: its exit still runs, once, and the
    // exception reaches the caller.
    trace.clear();
    const auto failingEntry = [&] {
        trace += "raise,";
        throw std::runtime_error("no");
    };
    EXPECT_THROW(kiv::ScopeKeeper(failingEntry, [&] { trace += "reduce"; }), std::runtime_error);
    EXPECT_EQ(trace, "raise,reduce");
}

} // namespace
