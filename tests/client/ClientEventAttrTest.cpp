// Event attributes: handler map, subscription set, the list sent to the daemon.

#include "../rpc/LogCapture.h"
#include "EventAttr.h"
#include "RecordCopy.h"
#include "kiv.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Tags of the recorder handlers in the order they ran. It is cleared before each check that
// compares it.
std::vector<uint32_t> called;

// Each handler appends its own tag to called, which shows which handler ran for an event.
kiv::EventHandler* recorder(uint32_t tag)
{
    return kiv::makeEventHandler([tag](const kiv_event_notification&, kiv_event_ctx) { called.push_back(tag); });
}

// A notification with only its event code set; the other fields stay zeroed.
kiv_event_notification note(uint32_t code)
{
    kiv_event_notification n{};
    n.event = kiv_event(code);
    return n;
}

} // namespace

TEST(ClientEventAttr, DefaultsAndModeChecks)
{
    kiv_event_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_event_attr_create(&attr), 0);
    // A fresh attribute starts in pull mode, with a queue bound of 5, no subscriptions and no
    // notify handler.
    EXPECT_EQ(attr->getDispatchMode(), KIV_EVENT_DISPATCH_MODE_PULL);
    EXPECT_EQ(attr->getMaxEvents(), 5u);
    EXPECT_EQ(attr->getSubscriptionCount(), 0);
    EXPECT_EQ(attr->getNotifyHandler(), nullptr);

    LogCapture log;
    // Mode 2 is unknown: it is refused with -3 and logged, and the mode stays pull.
    EXPECT_EQ(kiv_event_attr_dispatch_mode_set(attr, kiv_event_dispatch_mode(2)), -3);
    EXPECT_TRUE(log.contains("Unknown mode in kiv_event_attr_dispatch_mode_set()"));
    EXPECT_EQ(attr->getDispatchMode(), KIV_EVENT_DISPATCH_MODE_PULL);
    EXPECT_EQ(kiv_event_attr_dispatch_mode_set(attr, KIV_EVENT_DISPATCH_MODE_PUSH), 0);
    EXPECT_EQ(attr->getDispatchMode(), KIV_EVENT_DISPATCH_MODE_PUSH);
    EXPECT_EQ(kiv_event_attr_context_set(nullptr, kiv_event_ctx{}), -3);
    EXPECT_TRUE(log.contains("attr cannot be NULL in kiv_event_attr_context_set()"));
    EXPECT_EQ(kiv_event_attr_flow_destroyed_handler_set(nullptr, nullptr), -3);

    // A queue holds at least one event.
    attr->setMaxEvents(0);
    // A bound of 0 is raised to 1.
    EXPECT_EQ(attr->getMaxEvents(), 1u);
    kiv_event_attr_free(attr);
    // Freeing a null attribute is accepted.
    kiv_event_attr_free(nullptr);
}

TEST(ClientEventAttr, AllCodesSplitIntoBitsAndStayInTheSet)
{
    event_attr attr;
    called.clear();
    // An _ALL code is split into its single bits for the handler map. The _ALL code itself is not
    // a key there, but it stays in the subscription set.
    attr.setSubscription(recorder(1), KIV_EVENT_NGHBR_ALL);
    EXPECT_TRUE(attr.hasSubscriptionForEvent(KIV_EVENT_NGHBR_ARRIVED));
    EXPECT_TRUE(attr.hasSubscriptionForEvent(KIV_EVENT_NGHBR_DEPARTED));
    EXPECT_FALSE(attr.hasSubscriptionForEvent(KIV_EVENT_NGHBR_ALL)) << "the map holds one-bit codes";

    // One bit replaced by another handler, then removed: the other bits keep theirs.
    attr.setSubscription(recorder(2), KIV_EVENT_NGHBR_CHANGED);
    // Handler 2 runs for CHANGED. After its removal, ARRIVED and DEPARTED still run handler 1,
    // which gives {2, 1, 1}.
    attr.callHandler(note(KIV_EVENT_NGHBR_CHANGED));
    attr.setSubscription(nullptr, KIV_EVENT_NGHBR_CHANGED);
    EXPECT_FALSE(attr.hasSubscriptionForEvent(KIV_EVENT_NGHBR_CHANGED));
    attr.callHandler(note(KIV_EVENT_NGHBR_ARRIVED));
    attr.callHandler(note(KIV_EVENT_NGHBR_DEPARTED));
    EXPECT_EQ(called, (std::vector<uint32_t>{2, 1, 1}));
    // The CHANGED code added at 354 left the set on removal, while the _ALL entry stayed.
    EXPECT_EQ(attr.getSubscriptionCount(), 1) << "only the _ALL code is left in the set";

    // The daemon-gone handler is in the map, never in the list.
    attr.setSubscription(recorder(3), KIV_EVENT_DAEMON_GONE);
    EXPECT_TRUE(attr.hasSubscriptionForEvent(KIV_EVENT_DAEMON_GONE));
    EXPECT_EQ(attr.getSubscriptionCount(), 1);
    attr.setSubscription(recorder(4), KIV_EVENT_FLOW_DESTROYED);
    attr.setSubscription(recorder(5), KIV_EVENT_THRESHOLD_ALL);

    kiv_event_subscription_list list;
    // The list holds the set's codes, each with type 0: NGHBR_ALL, FLOW_DESTROYED and
    // THRESHOLD_ALL. DAEMON_GONE is left out.
    ASSERT_EQ(attr.fillSubscriptionList(list), 0);
    ASSERT_EQ(list.num_subs, 3u);
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < list.num_subs; ++i) {
        codes.push_back(list.subs[i].event);
        EXPECT_EQ(list.subs[i].type, 0u);
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{KIV_EVENT_NGHBR_ALL, KIV_EVENT_FLOW_DESTROYED, KIV_EVENT_THRESHOLD_ALL}));
    kiv::releaseRecord(list);

    // Copies share handlers; a removal in the copy leaves the original alone.
    event_attr copy(attr);
    // Removing DAEMON_GONE in the copy leaves it in attr, so each copy has its own map.
    copy.setSubscription(nullptr, KIV_EVENT_DAEMON_GONE);
    EXPECT_TRUE(attr.hasSubscriptionForEvent(KIV_EVENT_DAEMON_GONE));
    EXPECT_FALSE(copy.hasSubscriptionForEvent(KIV_EVENT_DAEMON_GONE));

    LogCapture log;
    called.clear();
    // An event without a handler is logged and no handler runs.
    attr.callHandler(note(KIV_EVENT_LOCATION_CHANGED));
    EXPECT_TRUE(log.contains("Event KIV_EVENT_LOCATION_CHANGED not subscribed"));
    EXPECT_TRUE(called.empty());
}

TEST(ClientEventAttr, DaemonGoneHandlerSetAndRemoved)
{
    kiv_event_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_event_attr_create(&attr), 0);
    // Static so the capture-free lambda below can become a plain function pointer and still reach
    // the counter.
    static int gone = 0;
    ASSERT_EQ(kiv_event_attr_daemon_gone_handler_set(attr, [](kiv_event_ctx ctx) { gone += int(ctx.i64); }), 0);
    kiv_event_ctx ctx{};
    ctx.i64 = 40;
    kiv_event_attr_context_set(attr, ctx);
    // The handler receives the attribute's context, so 40 is added.
    attr->callHandler(note(KIV_EVENT_DAEMON_GONE));
    EXPECT_EQ(gone, 40);
    // The daemon-gone handler does not count as a subscription.
    EXPECT_EQ(attr->getSubscriptionCount(), 0);
    ASSERT_EQ(kiv_event_attr_daemon_gone_handler_set(attr, nullptr), 0);
    EXPECT_FALSE(attr->hasSubscriptionForEvent(KIV_EVENT_DAEMON_GONE));
    kiv_event_attr_free(attr);
}
