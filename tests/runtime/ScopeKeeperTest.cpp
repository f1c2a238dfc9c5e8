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

    // A failed entry leaves nothing to undo.
    EXPECT_THROW(kiv::ScopeKeeper([] { throw std::runtime_error("no"); }, [&] { ++exits; }), std::runtime_error);
    EXPECT_EQ(exits, 0);
}

} // namespace
