// Event subscriptions: routing of codes to payload rows, per-client bookkeeping, delivery by
// module and bits, targeted events, subscription ids, and withdrawal when a client goes.
#include "core/CallDispatcher.h"
#include "core/EndPointSubscriptions.h"
#include "core/SubscriptionManager.h"
#include "core/SubscriptionRegistry.h"

#include "../rpc/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

using namespace kiv;

namespace {

// A client endpoint that keeps the events it is handed.
class FakeEndpoint : public EventHandlingInterface {
public:
    // The id given here is what getId reports. Client passes its session id, so an event targeted
    // at that session id reaches this endpoint.
    explicit FakeEndpoint(uint32_t id)
        : _id(id)
    {
    }
    // One delivery: the event code read from the notification, and the subscription id handed in
    // with it.
    struct Sent {
        uint32_t code;
        uint32_t subId;
    };
    // Records every delivery and always returns 0, so this endpoint never makes a dispatch fail.
    int handleEvent(const kiv_event_notification& n, uint32_t subId) override
    {
        sent.push_back({uint32_t(n.event), subId});
        return 0;
    }
    QString toString() const override { return QStringLiteral("fake-%1").arg(_id); }
    uint32_t getId() const override { return _id; }

    // Only the codes, in delivery order, so a test can compare whole sequences in one expectation.
    std::vector<uint32_t> codes() const
    {
        std::vector<uint32_t> c;
        for (const Sent& s : sent)
            c.push_back(s.code);
        return c;
    }
    std::vector<Sent> sent;

private:
    uint32_t _id;
};

// One client: its session, its endpoint and the endpoint's subscriptions in the session.
struct Client {
    // Declared before endpoint on purpose: members start in declaration order, and endpoint reads
    // the session's id.
    ClientSessionInfo session{true};
    FakeEndpoint endpoint{session.getId()};
    // The subscribe call through the dispatcher finds this object under clientDataKey. Later tests
    // read the same key back to check its size and subscription id.
    Client() { session.setData(EndPointSubscriptions::clientDataKey, new EndPointSubscriptions(endpoint)); }
};

// The members start in declaration order: the logger first, then the dispatcher and the registry
// that take it, and the manager last, since it takes references to both.
class Subscriptions : public ::testing::Test {
protected:
    // Each pair becomes one list entry, with the code as the event and the second value as the
    // entry's other field. subscribe passes 0 there, and the refusal check passes 1 to ask for a
    // withdrawal. The list points into subs, so it is only valid inside this call.
    int request(Client& client, uint32_t subId, std::vector<std::pair<uint32_t, uint32_t>> entries)
    {
        std::vector<kiv_event_subscription> subs;
        for (auto& e : entries)
            subs.push_back(kiv_event_subscription{kiv_event(e.first), e.second});
        kiv_event_subscription_list list{subId, subs.size(), subs.data()};
        return dispatcher.call(client.session, SubscriptionManager::SubscribeId, list);
    }
    int subscribe(Client& client, uint32_t subId, std::vector<uint32_t> codes)
    {
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        for (uint32_t c : codes)
            entries.push_back({c, 0});
        return request(client, subId, entries);
    }
    // Raises a neighbour event with a zeroed payload. With listener id 0 every subscriber of the
    // code gets it, as the tests show. A nonzero id targets one listener.
    int neighbour(uint32_t code, uint32_t listenerId = 0)
    {
        kiv_nghbr_t n{};
        return registry.dispatch(code, n, listenerId);
    }

    Logger& logger = LoggerRepository::getLogger("server.client");
    CallDispatcher dispatcher{false, logger};
    SubscriptionRegistry registry{logger};
    SubscriptionManager manager{dispatcher, registry, logger};
};

TEST_F(Subscriptions, AllCodeReceivesEachEventWithItsOwnCode)
{
    Client c;
    // KIV_EVENT_NGHBR_ALL covers all three neighbour codes, and each delivery carries the concrete
    // code that was raised, not ALL.
    ASSERT_EQ(subscribe(c, 1, {KIV_EVENT_NGHBR_ALL}), 0);
    for (uint32_t code : {KIV_EVENT_NGHBR_ARRIVED, KIV_EVENT_NGHBR_CHANGED, KIV_EVENT_NGHBR_DEPARTED})
        EXPECT_EQ(neighbour(code), 0);
    EXPECT_EQ(c.endpoint.codes(),
              (std::vector<uint32_t>{KIV_EVENT_NGHBR_ARRIVED, KIV_EVENT_NGHBR_CHANGED, KIV_EVENT_NGHBR_DEPARTED}));
}

TEST_F(Subscriptions, BitsOfTheModuleDecideDelivery)
{
    Client c;
    // A status subscription takes both the route-change and the failure codes.
    ASSERT_EQ(subscribe(c, 1, {KIV_EVENT_HS_STATUS}), 0);
    kiv_hs_statusevent_t status{};
    kiv_hs_report_info_t report{};
    EXPECT_EQ(registry.dispatch(KIV_EVENT_HS_ROUTE_CHANGE, status, 0), 0);
    EXPECT_EQ(registry.dispatch(KIV_EVENT_HS_FAILED, status, 0), 0);
    {
        // The capture covers only the report dispatch, which returns 0 even though it reaches
        // nobody.
        LogCapture log;
        // A report shares no bit with the status subscription.
        EXPECT_EQ(registry.dispatch(KIV_EVENT_HS_REPORT_READY, report, 0), 0);
    }
    EXPECT_EQ(c.endpoint.codes(), (std::vector<uint32_t>{KIV_EVENT_HS_ROUTE_CHANGE, KIV_EVENT_HS_FAILED}));
}

TEST_F(Subscriptions, RefusedCodesAndRepeats)
{
    Client c;
    LogCapture log;
    // The refusal is logged with the code's name and number.
    EXPECT_EQ(subscribe(c, 1, {KIV_EVENT_VM_ALARM_START}), KIV_ERR_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(log.contains("Subscription requested for an unknown event type: KIV_EVENT_VM_ALARM_START(19660801)"));

    EXPECT_EQ(subscribe(c, 1, {KIV_EVENT_NGHBR_ARRIVED}), 0);
    // A second identical subscription in the same session is refused, and the first one stays in
    // place.
    EXPECT_EQ(subscribe(c, 1, {KIV_EVENT_NGHBR_ARRIVED}), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains("A client is trying to subscribe to an event for the second time: KIV_EVENT_NGHBR_ARRIVED"));
    // A code held under another payload row cannot be unsubscribed, nor one never held.
    EXPECT_EQ(request(c, 1, {{KIV_EVENT_LOCATION_ALL, 1}}), KIV_ERR_INVALID_PARAMETER);

    // ARRIVED and ALL are two subscriptions: an arrival reaches the client twice.
    EXPECT_EQ(subscribe(c, 1, {KIV_EVENT_NGHBR_ALL}), 0);
    // ARRIVED matches both the ARRIVED and the ALL subscription, so the endpoint records two
    // deliveries.
    neighbour(KIV_EVENT_NGHBR_ARRIVED);
    EXPECT_EQ(c.endpoint.sent.size(), 2u);

    // Codes 0 and 1 pass the neighbour mask and are taken; they never match an event.
    Client d;
    // Both codes are accepted, but no raised neighbour event carries them.
    EXPECT_EQ(subscribe(d, 1, {0u, 1u}), 0);
    neighbour(KIV_EVENT_NGHBR_ARRIVED);
    EXPECT_TRUE(d.endpoint.sent.empty());
}

TEST_F(Subscriptions, ABadEntryDoesNotStopTheList)
{
    Client c;
    LogCapture log;
    // The middle code is refused and decides the return value. The entries before and after it are
    // still taken: two in the client's bookkeeping and two in the registry.
    EXPECT_EQ(subscribe(c, 1, {KIV_EVENT_NGHBR_ALL, KIV_EVENT_VM_ALARM_END, KIV_EVENT_LOCATION_ALL}),
              KIV_ERR_SERVICE_UNAVAILABLE);
    auto* subs = c.session.getData<EndPointSubscriptions>(EndPointSubscriptions::clientDataKey);
    EXPECT_EQ(subs->size(), 2u);
    EXPECT_EQ(registry.size(), 2u);
}

TEST_F(Subscriptions, TargetedEventsReachOnlyTheirClient)
{
    Client a, b;
    ASSERT_EQ(subscribe(a, 1, {KIV_EVENT_SD_QUERY_NEW_RESULT}), 0);
    ASSERT_EQ(subscribe(b, 1, {KIV_EVENT_SD_QUERY_NEW_RESULT}), 0);
    kiv_sd_event_t result{};
    // Only b's session id is passed, so a gets nothing even though both subscribed to the same
    // code.
    EXPECT_EQ(registry.dispatch(KIV_EVENT_SD_QUERY_NEW_RESULT, result, b.session.getId()), 0);
    EXPECT_TRUE(a.endpoint.sent.empty());
    EXPECT_EQ(b.endpoint.sent.size(), 1u);

    LogCapture log;
    // An id that neither a nor b has. A targeted event with no listener fails with
    // SERVICE_UNAVAILABLE and logs that id.
    const uint32_t nobody = b.session.getId() + 1000;
    EXPECT_EQ(registry.dispatch(KIV_EVENT_SD_QUERY_NEW_RESULT, result, nobody), KIV_ERR_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(log.contains("Could not find listener " + std::to_string(nobody)
                             + " to dispatch event KIV_EVENT_SD_QUERY_NEW_RESULT"));
    // A broadcast that reaches nobody is no failure.
    EXPECT_EQ(neighbour(KIV_EVENT_NGHBR_ARRIVED), 0);
}

TEST_F(Subscriptions, ListenersKeepTheSubscriptionIdTheyWereMadeWith)
{
    Client c;
    // Each subscribe call carries its own id, 4 and then 5. Every listener keeps the id of the
    // call that made it, not the latest one.
    ASSERT_EQ(subscribe(c, 4, {KIV_EVENT_NGHBR_ARRIVED}), 0);
    ASSERT_EQ(subscribe(c, 5, {KIV_EVENT_NGHBR_CHANGED}), 0);
    neighbour(KIV_EVENT_NGHBR_ARRIVED);
    neighbour(KIV_EVENT_NGHBR_CHANGED);
    ASSERT_EQ(c.endpoint.sent.size(), 2u);
    EXPECT_EQ(c.endpoint.sent[0].subId, 4u);
    EXPECT_EQ(c.endpoint.sent[1].subId, 5u);
}

TEST_F(Subscriptions, PayloadTypeClashes)
{
    // A listener made in-process with listener id 99 and no client session. It counts its calls.
    struct Internal : EventListener<kiv_location_t> {
        int onEvent(uint32_t, const kiv_location_t&) override { return ++count; }
        int count = 0;
    } internal;
    LogCapture log;
    EXPECT_EQ(registry.subscribe<kiv_location_t>(KIV_EVENT_LOCATION_ALL, &internal, 99), 0);
    // The same listener and code twice.
    EXPECT_EQ(registry.subscribe<kiv_location_t>(KIV_EVENT_LOCATION_ALL, &internal, 99), KIV_ERR_INVALID_PARAMETER);
    // A code outside the payload's row.
    EXPECT_EQ(registry.subscribe<kiv_location_t>(KIV_EVENT_NGHBR_ALL, &internal, 99), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains("The isValidSubscription test is failing for event KIV_EVENT_NGHBR_ALL"));
    // Raising a location event with a wrong payload type reports it and delivers nothing.
    EXPECT_EQ(neighbour(KIV_EVENT_BEST_LOCATION_CHANGED), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains("Dispatching event KIV_EVENT_BEST_LOCATION_CHANGED failed: wrong payload type"));
    EXPECT_EQ(internal.count, 0);
    EXPECT_EQ(registry.removeListener(&internal), 0);
    // A second removal of the same listener finds nothing and returns INVALID_PARAMETER.
    EXPECT_EQ(registry.removeListener(&internal), KIV_ERR_INVALID_PARAMETER);
}

TEST_F(Subscriptions, AThrowingListenerFailsTheEventButNotTheOthers)
{
    struct Throwing : EventListener<kiv_location_t> {
        int onEvent(uint32_t, const kiv_location_t&) override { throw std::runtime_error("listener broke"); }
    } throwing;
    struct Counting : EventListener<kiv_location_t> {
        int onEvent(uint32_t, const kiv_location_t&) override { return ++count; }
        int count = 0;
    } counting;
    ASSERT_EQ(registry.subscribe<kiv_location_t>(KIV_EVENT_LOCATION_ALL, &throwing, 7), 0);
    ASSERT_EQ(registry.subscribe<kiv_location_t>(KIV_EVENT_LOCATION_ALL, &counting, 7), 0);
    LogCapture log;
    kiv_location_t location{};
    // The exception becomes KIV_ERR_FAILED and its message is logged, while counting still gets
    // the event once.
    EXPECT_EQ(registry.dispatch(KIV_EVENT_BEST_LOCATION_CHANGED, location, 7), KIV_ERR_FAILED);
    EXPECT_TRUE(log.contains("Dispatching event KIV_EVENT_BEST_LOCATION_CHANGED failed: listener broke"));
    EXPECT_EQ(counting.count, 1) << "the walk goes on after the failure";
    // Both listeners are locals of this test and the registry outlives them, so they are removed
    // before they go out of scope.
    registry.removeListener(&throwing);
    registry.removeListener(&counting);
}

TEST_F(Subscriptions, AClientThatGoesLeavesNoSubscription)
{
    // Held by pointer so that reset() can destroy this client in the middle of the test.
    auto a = std::make_unique<Client>();
    Client b;
    ASSERT_EQ(subscribe(*a, 1, {KIV_EVENT_NGHBR_ALL, KIV_EVENT_THRESHOLD_ALL}), 0);
    ASSERT_EQ(subscribe(b, 1, {KIV_EVENT_NGHBR_ALL}), 0);
    // Three subscriptions: two from a and one from b.
    EXPECT_EQ(registry.size(), 3u);
    a.reset();
    // Destroying a's client withdraws both of its subscriptions, and only b's stays.
    EXPECT_EQ(registry.size(), 1u);
    neighbour(KIV_EVENT_NGHBR_DEPARTED);
    EXPECT_EQ(b.endpoint.sent.size(), 1u);

    // 0xFD02 withdraws everything but keeps the subscription id.
    EXPECT_EQ(dispatcher.call(b.session, SubscriptionManager::UnsubscribeAllId), 0);
    EXPECT_EQ(registry.size(), 0u);
    // The withdrawal leaves the subscription id of 1 from the earlier subscribe call in place.
    EXPECT_EQ(b.session.getData<EndPointSubscriptions>(EndPointSubscriptions::clientDataKey)->getSubscriptionId(), 1u);
}

// A listener may change the registry while an event is delivered: a client whose connection
// fails during the write goes with its subscriptions, another subscribes, one raises an event
// of its own. The walk never reads a withdrawn subscription, never delivers to one, and does not
// take a subscription made at a freed one's address for it.
TEST_F(Subscriptions, ChangesDuringADeliveryNeverReachAWithdrawnSubscription)
{
    struct Listener : EventListener<kiv_nghbr_t> {
        // The action is moved into a local before it runs. The nested-event case assigns a new
        // action to a.action from inside the running one, which would otherwise overwrite the
        // callable while it executes. Running it at most once per assignment also keeps a nested
        // delivery to a from running the same action again.
        int onEvent(uint32_t code, const kiv_nghbr_t&) override
        {
            codes.push_back(code);
            if (action) {
                auto run = std::move(action); // once
                run();
            }
            return 0;
        }
        std::vector<uint32_t> codes;
        std::function<void()> action;
    };
    // Listener b lives in storage of its own, so that a new one can take its address.
    struct Slot {
        // Raw storage sized and aligned for Listener, so a listener can be destroyed and a new one
        // placed at the very same address.
        alignas(Listener) unsigned char bytes[sizeof(Listener)];
        // Builds a Listener in place with placement new. The caller must run the destructor by
        // hand, as the loop's last step does.
        Listener* make() { return new (bytes) Listener(); }
    };
    struct Case {
        const char* name;
        // What a's delivery does to b (and to a); the events b and its successor get.
        std::function<void(SubscriptionRegistry&, Listener& a, Listener*& b, Slot& slot)> change;
        // bNow counts the ARRIVED deliveries b gets during the first event. bNext counts the
        // deliveries b, or whatever now stands at b's address, gets from the following DEPARTED
        // event.
        size_t bNow, bNext;
    };
    const std::vector<Case> cases = {
        {"a later subscriber goes",
         [](SubscriptionRegistry& r, Listener&, Listener*& b, Slot&) { r.removeListener(b); }, 0, 0},
        {"the delivering client goes with all its subscriptions",
         [](SubscriptionRegistry& r, Listener& a, Listener*& b, Slot&) {
             r.removeListener(&a);
             r.removeListener(b);
         },
         0, 0},
        {"a later subscriber is freed and another takes its address",
         [](SubscriptionRegistry& r, Listener&, Listener*& b, Slot& slot) {
             r.removeListener(b);
             // Destroyed and rebuilt at the same address with a fresh subscription under id 8.
             // bNow of 0 shows the ongoing walk did not take the new subscription for the old one,
             // and bNext of 1 shows the new one works.
             b->~Listener();
             b = slot.make();
             EXPECT_EQ(r.subscribe<kiv_nghbr_t>(KIV_EVENT_NGHBR_ALL, b, 8), 0);
         },
         0, 1},
        {"a later subscriber withdraws and subscribes again",
         [](SubscriptionRegistry& r, Listener&, Listener*& b, Slot&) {
             // After a withdrawal and a new subscription, b misses the event in progress (bNow 0)
             // but gets the next one (bNext 1).
             EXPECT_EQ(r.unsubscribe<kiv_nghbr_t>(KIV_EVENT_NGHBR_ALL, b), 0);
             EXPECT_EQ(r.subscribe<kiv_nghbr_t>(KIV_EVENT_NGHBR_ALL, b, 8), 0);
         },
         0, 1},
        {"a nested event withdraws the later subscriber",
         [](SubscriptionRegistry& r, Listener& a, Listener*& b, Slot&) {
             // b is copied by value because the lambda runs later, inside the nested dispatch. In
             // that dispatch, a's freshly set action removes b before the outer ARRIVED walk gets
             // to it.
             Listener* target = b;
             a.action = [&r, target] { r.removeListener(target); };
             kiv_nghbr_t n{};
             r.dispatch(KIV_EVENT_NGHBR_CHANGED, n, 0);
         },
         0, 0},
    };
    // All cases share one registry, so each case must end with it empty, as checked after the
    // removals.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener a;
        Slot slot;
        Listener* b = slot.make();
        Listener after;
        // Subscribed in the order a, b, after, under ids 7, 8 and 9, so that b is a later
        // subscriber than a, whose delivery makes the change.
        ASSERT_EQ(registry.subscribe<kiv_nghbr_t>(KIV_EVENT_NGHBR_ALL, &a, 7), 0);
        ASSERT_EQ(registry.subscribe<kiv_nghbr_t>(KIV_EVENT_NGHBR_ALL, b, 8), 0);
        ASSERT_EQ(registry.subscribe<kiv_nghbr_t>(KIV_EVENT_NGHBR_ALL, &after, 9), 0);
        // Captures by reference: a case that rebuilds b changes the b seen here and in the checks
        // below.
        a.action = [&] { c.change(registry, a, b, slot); };
        EXPECT_EQ(neighbour(KIV_EVENT_NGHBR_ARRIVED), 0);
        // Only ARRIVED is counted, because the nested case also delivers CHANGED to the listeners.
        EXPECT_EQ(std::count(b->codes.begin(), b->codes.end(), uint32_t(KIV_EVENT_NGHBR_ARRIVED)), long(c.bNow));
        EXPECT_EQ(std::count(after.codes.begin(), after.codes.end(), uint32_t(KIV_EVENT_NGHBR_ARRIVED)), 1)
            << "the walk goes on to the others";
        b->codes.clear();
        EXPECT_EQ(neighbour(KIV_EVENT_NGHBR_DEPARTED), 0);
        EXPECT_EQ(b->codes.size(), c.bNext);
        // Some of these listeners are already removed by the case, so the return codes are not
        // checked. Only the final size of 0 is.
        registry.removeListener(&a);
        registry.removeListener(b);
        registry.removeListener(&after);
        EXPECT_EQ(registry.size(), 0u);
        // b lives in the slot's storage, so its destructor is called by hand before the slot goes
        // out of scope.
        b->~Listener();
    }
}

TEST_F(Subscriptions, UndecodableListChangesNothing)
{
    Client c;
    ASSERT_EQ(subscribe(c, 3, {KIV_EVENT_NGHBR_ALL}), 0);
    LogCapture log;
    QByteArray output;
    // Raw bytes that the dispatcher cannot decode into a subscription list: the call fails and the
    // subscription id of 3 from the earlier call remains.
    EXPECT_EQ(dispatcher.call(c.session, SubscriptionManager::SubscribeId, QByteArray::fromHex("00000009000000"), output),
              KIV_ERR_FAILED);
    EXPECT_EQ(c.session.getData<EndPointSubscriptions>(EndPointSubscriptions::clientDataKey)->getSubscriptionId(), 3u);
}

} // namespace
