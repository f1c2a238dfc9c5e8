/*
 * Exercises the service manager with in-process services. FakeDriver stands in for a driver: it
 * counts start and stop calls and returns a chosen error from start. Each test installs it under a
 * name, drives it through the handle from getWindowsServiceManager, and removes it at the end so
 * the name does not leak into later tests.
 */
#include "platform/WindowsServiceManager.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

class FakeDriver : public kiv::InProcessService {
public:
    // Only a zero startError marks the driver running. The error number is returned as is, so the
    // handle can report it through getLastError.
    int start() override
    {
        ++starts;
        if (startError == 0)
            running = true;
        return startError;
    }
    int stop() override
    {
        ++stops;
        running = false;
        return 0;
    }
    bool isRunning() const override { return running; }

    int startError = 0;
    int starts = 0;
    int stops = 0;
    bool running = false;
};

TEST(WindowsServiceManagerTest, StartsAndStopsAnInstalledService)
{
    auto driver = std::make_shared<FakeDriver>();
    kiv::installInProcessService("kivtestdrv", driver);
    kiv::WindowsServiceManager& manager = kiv::getWindowsServiceManager();
    EXPECT_TRUE(manager.isInstalled("kivtestdrv"));

    auto service = manager.getService("kivtestdrv");
    EXPECT_TRUE(service->start());
    EXPECT_TRUE(driver->running);
    // Already running: no second start.
    EXPECT_TRUE(service->start(1000));
    EXPECT_EQ(driver->starts, 1);
    EXPECT_TRUE(service->stop());
    // The second stop finds the driver already stopped. It still succeeds but does not call stop
    // again, so stops stays 1.
    EXPECT_TRUE(service->stop());
    EXPECT_EQ(driver->stops, 1);
    EXPECT_EQ(service->getLastError(), 0u);

    driver->startError = EPERM;
    EXPECT_FALSE(service->start());
    // The errno value from the driver comes back unchanged as the handle's last error.
    EXPECT_EQ(service->getLastError(), static_cast<uint32_t>(EPERM));
    EXPECT_EQ(service->getErrorText(), "Error starting the kivtestdrv service\n");
    kiv::removeInProcessService("kivtestdrv");
}

TEST(WindowsServiceManagerTest, MissingServiceFailsUntilInstalled)
{
    kiv::WindowsServiceManager& manager = kiv::getWindowsServiceManager();
    EXPECT_FALSE(manager.isInstalled("kivnothere"));
    auto service = manager.getService("kivnothere");
    EXPECT_FALSE(service->start());
    // A name that was never installed makes start fail with ENOENT as the last error.
    EXPECT_EQ(service->getLastError(), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(service->getErrorText(), "The kivnothere service is not installed.\n");
    EXPECT_FALSE(service->stop());

    // The failed attempt left nothing half open: once installed, the same object starts it.
    auto driver = std::make_shared<FakeDriver>();
    kiv::installInProcessService("kivnothere", driver);
    EXPECT_TRUE(service->start());
    EXPECT_TRUE(driver->running);
    kiv::removeInProcessService("kivnothere");

    // The error text is cut to what its buffer holds.
    auto longName = manager.getService(std::string(2000, 'x'));
    EXPECT_FALSE(longName->start());
    EXPECT_EQ(longName->getErrorText().size(), 1022u);
}

} // namespace
