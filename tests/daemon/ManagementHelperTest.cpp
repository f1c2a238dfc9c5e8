// The management helpers' creators that the rooms enter: built in slot order whatever order the
// rooms registered in, each with the registry and dispatchers of the context.
#include "core/CallDispatcher.h"
#include "core/ManagementHelper.h"
#include "core/ManagementRegistry.h"

#include "log/Logger.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kiv;

namespace {

TEST(ManagementHelpers, CreatedInSlotOrderWithTheContext)
{
    ManagementRegistry registry;
    Logger& logger = LoggerRepository::getLogger("server.protocols");
    CallDispatcher client(false, logger);
    CallDispatcher protocol(true, logger);
    // Every creator gets this one context by reference.
    const ManagementHelperContext context{registry, client, protocol};

    std::vector<const ManagementHelperContext*> seen;
    ManagementHelperCreators creators;
    EXPECT_TRUE(creators.empty());
    // The inner lambda keeps the name pointer, which points to a string literal, and records the
    // address of each context it is given.
    auto creator = [&](const char* name) {
        return [&seen, name](const ManagementHelperContext& c) {
            seen.push_back(&c);
            return std::make_unique<ManagementHelper>(QString::fromLatin1(name), c.registry);
        };
    };
    // Entered in the order of the built-in rooms, not of the slots.
    creators.add(ManagementHelperSlot::Clients, creator("client"));
    creators.add(ManagementHelperSlot::Sessions, creator("SESSION_SERVICE"));
    creators.add(ManagementHelperSlot::Thresholds, creator("THRESHOLD_SERVICE"));
    creators.add(ManagementHelperSlot::PerformanceMonitoring, creator("MONITORING_SERVICE"));
    // A second creator for the Sessions slot. It is built after the first one of that slot, in the
    // order they were entered.
    creators.add(ManagementHelperSlot::Sessions, creator("second of its slot"));
    creators.add(ManagementHelperSlot::PathTrace,
                 [](const ManagementHelperContext&) { return std::unique_ptr<ManagementHelper>(); });
    EXPECT_FALSE(creators.empty());

    // Helpers come out in slot order: PerformanceMonitoring, Sessions, Thresholds, Clients. The
    // null from PathTrace is dropped, so five helpers remain.
    const std::vector<std::unique_ptr<ManagementHelper>> helpers = creators.createAll(context);
    QStringList names;
    for (const auto& helper : helpers) {
        names << helper->getName();
        // Each helper keeps the registry it was built with, which is the context's registry.
        EXPECT_EQ(&helper->getRegistry(), &registry);
    }
    EXPECT_EQ(names, (QStringList{"MONITORING_SERVICE", "SESSION_SERVICE", "second of its slot", "THRESHOLD_SERVICE",
                                  "client"}))
        << "a creator that makes nothing is skipped";
    // Checks that every call received the context's client and protocol dispatchers.
    for (const ManagementHelperContext* c : seen) {
        EXPECT_EQ(&c->clientDispatcher, &client);
        EXPECT_EQ(&c->protocolDispatcher, &protocol);
    }
}

} // namespace
