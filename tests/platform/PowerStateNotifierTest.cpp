/*
 * Tests PowerStateNotifier, which takes a MessageWindowFactory from a GlobalsLocator and turns
 * injected power broadcasts into suspend and resume calls on a Handler. Events are queued and
 * reach the handler only during processEvents; blocking, destroying the notifier, or missing the
 * factory in the locator each stop delivery.
 */
#include "runtime/GlobalsLocator.h"
#include "platform/MessageWindow.h"
#include "platform/PowerStateNotifier.h"
#include "platform/WinIpHelper.h"
#include "platform/WindowsServiceManager.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// Handler that only counts the calls, so the tests can check how many of each arrived.
struct Counter : kiv::PowerStateNotifier::Handler {
    void resume() override { ++resumes; }
    void suspend() override { ++suspends; }
    int resumes = 0;
    int suspends = 0;
};

TEST(PowerStateNotifierTest, InfraGlobalsProvideThePlatformServices)
{
    kiv::GlobalsLocator& globals = kiv::getInfraGlobalsLocator();
    // The infra locator hands out the same instances that the free getter functions return.
    EXPECT_EQ(&globals.lookup<kiv::WindowsServiceManager>(), &kiv::getWindowsServiceManager());
    EXPECT_EQ(&globals.lookup<kiv::MessageWindowFactory>(), &kiv::getMessageWindowFactory());
    EXPECT_EQ(&globals.lookup<kiv::WinIpHelper>(), &kiv::getWinIpHelper());
}

TEST(PowerStateNotifierTest, SuspendAndResumeReachTheHandler)
{
    Counter counter;
    kiv::PowerStateNotifier notifier(counter, kiv::getInfraGlobalsLocator());
    kiv::injectPowerEvent(kiv::KIV_PBT_APMSUSPEND);
    // Neither a power-status change nor a broadcast carrying message id 1 counts as a suspend;
    // only the injected APMSUSPEND does, which leaves suspends at 1.
    kiv::injectPowerEvent(kiv::KIV_PBT_APMPOWERSTATUSCHANGE);
    kiv::broadcastMessage(1, kiv::KIV_PBT_APMSUSPEND, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.suspends, 1);
    EXPECT_EQ(counter.resumes, 0);
    kiv::injectPowerEvent(kiv::KIV_PBT_APMRESUMEAUTOMATIC);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.resumes, 1);

    // After blockNotifications, later events leave the counts unchanged.
    notifier.blockNotifications();
    kiv::injectPowerEvent(kiv::KIV_PBT_APMSUSPEND);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.suspends, 1);
}

TEST(PowerStateNotifierTest, QueuedEventsDieWithTheNotifier)
{
    Counter counter;
    {
        kiv::PowerStateNotifier notifier(counter, kiv::getInfraGlobalsLocator());
        // The event is queued while the notifier exists, but the notifier is destroyed before the
        // loop runs, so the handler never sees it.
        kiv::injectPowerEvent(kiv::KIV_PBT_APMSUSPEND);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.suspends, 0);
}

TEST(PowerStateNotifierTest, RegistryWithoutFactoryRefuses)
{
    Counter counter;
    // An empty locator has no MessageWindowFactory, so the constructor throws an error naming the
    // missing type.
    kiv::GlobalsLocator empty;
    try {
        kiv::PowerStateNotifier notifier(counter, empty);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot find a global instance for type \"kiv::MessageWindowFactory\"");
    }
}

} // namespace
