/*
 * Exercises GlobalsLocator, a registry of providers keyed by type. registerGlobal stores a
 * function that returns a reference, lookup calls that function on every lookup, and mergeGlobals
 * copies in the providers of another registry. Duplicates are refused with std::runtime_error
 * unless the locator is built with false, in which case a later provider replaces an earlier one.
 * Error texts name the type together with its namespace.
 */
#include "runtime/GlobalsLocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace locator_test {
// Declared in a named namespace so the error texts show qualified names such as
// locator_test::Widget.
struct Widget {
    int id = 0;
};
struct Gadget {
};
} // namespace locator_test

namespace {

using kiv::GlobalsLocator;
using locator_test::Gadget;
using locator_test::Widget;

// Returns the what() text of a std::runtime_error thrown by f, or "no error" if f returns
// normally; exceptions of other types propagate.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(GlobalsLocator, RegistersAndLooksUpByType)
{
    static Widget widget{7};
    int calls = 0;
    GlobalsLocator globals;
    globals.registerGlobal<Widget>([&]() -> Widget& {
        ++calls;
        return widget;
    });
    EXPECT_EQ(&globals.lookup<Widget>(), &widget);
    EXPECT_EQ(&globals.lookup<Widget>(), &widget);
    // Two lookups made two calls, so the provider's result is not cached.
    EXPECT_EQ(calls, 2);

    EXPECT_EQ(errorOf([&] { globals.lookup<Gadget>(); }),
              "cannot find a global instance for type \"locator_test::Gadget\"");
    EXPECT_EQ(errorOf([&] { globals.registerGlobal<Widget>([]() -> Widget& { return widget; }); }),
              "a global instance for type \"locator_test::Widget\" already exists");
    // The refused registration left the first provider in place.
    EXPECT_EQ(&globals.lookup<Widget>(), &widget);
}

TEST(GlobalsLocator, SecondProviderReplacesWhenDuplicatesAllowed)
{
    static Widget first{1};
    static Widget second{2};
    // Passing false allows duplicates, so the second registration replaces the first.
    GlobalsLocator globals(false);
    globals.registerGlobal<Widget>([]() -> Widget& { return first; });
    globals.registerGlobal<Widget>([]() -> Widget& { return second; });
    EXPECT_EQ(globals.lookup<Widget>().id, 2);

    GlobalsLocator other;
    other.registerGlobal<Widget>([]() -> Widget& { return first; });
    // Merging overwrites too: the provider from other, returning first, takes the place of the one
    // returning second.
    globals.mergeGlobals(other);
    EXPECT_EQ(globals.lookup<Widget>().id, 1);
}

TEST(GlobalsLocator, MergeRefusesDuplicates)
{
    static Widget widget;
    static Gadget gadget;
    GlobalsLocator source;
    source.registerGlobal<Widget>([]() -> Widget& { return widget; });
    source.registerGlobal<Gadget>([]() -> Gadget& { return gadget; });

    GlobalsLocator empty;
    empty.mergeGlobals(source);
    EXPECT_EQ(&empty.lookup<Gadget>(), &gadget);
    EXPECT_EQ(&empty.lookup<Widget>(), &widget);

    GlobalsLocator clashing;
    clashing.registerGlobal<Widget>([]() -> Widget& { return widget; });
    // The clash on Widget alone refuses the whole merge.
    EXPECT_EQ(errorOf([&] { clashing.mergeGlobals(source); }),
              "cannot merge globals collections because of duplicates");
}

TEST(GlobalsLocator, DefaultRegistryIsOneAndRefusesDuplicates)
{
    static Widget widget;
    // The same instance is returned on every call, so a Widget registered here stays registered
    // for the rest of the process.
    GlobalsLocator& globals = kiv::getInfraGlobalsLocator();
    EXPECT_EQ(&globals, &kiv::getInfraGlobalsLocator());
    globals.registerGlobal<Widget>([]() -> Widget& { return widget; });
    EXPECT_EQ(errorOf([&] { globals.registerGlobal<Widget>([]() -> Widget& { return widget; }); }),
              "a global instance for type \"locator_test::Widget\" already exists");
}

} // namespace
