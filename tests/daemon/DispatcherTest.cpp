// Function-ID dispatch: registration rules, calls from encoded records and in memory,
// broadcasts, exceptions, the function holders and the call lines of the logging wrappers.
#include "core/BasicCppFunctionsHolder.h"
#include "core/CallDispatcher.h"
#include "core/FunctionFactory.h"
#include "core/KivException.h"

#include "../rpc/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kiv;

namespace {

// Records every call it serves; each member answers the configured result.
class FakeService : public FunctionsImplementation {
public:
    // The name defaults to "fake". The fixture gives b and c their own names so that findFunction
    // can pick one implementation out of several registered under the same ID.
    explicit FakeService(QString name = QStringLiteral("fake"))
        : _name(std::move(name))
    {
    }
    // findFunction compares this value with its optional second argument when it chooses among the
    // functions of one ID.
    QString name() const override { return _name; }

    // Pushes the session's id, so tests that use this member count its calls and do not check the
    // stored values.
    int none(ClientSessionInfo& session)
    {
        calls.push_back(session.getId());
        return result;
    }
    // Keeps sub_id and num_subs so encoded calls can be checked against what the decoder produced.
    // Pushing sub_id lets a broadcast test confirm that every function saw the same list.
    int in(ClientSessionInfo&, const kiv_event_subscription_list& list)
    {
        lastSubId = list.sub_id;
        lastCount = list.num_subs;
        calls.push_back(list.sub_id);
        return result;
    }
    // Writes the value even when `result` is a failure. The encoded test checks that value as
    // eight big-endian XDR bytes, and then checks that a failing call leaves the caller's output
    // untouched.
    int out(ClientSessionInfo&, uint64_t& value)
    {
        value = 0x1122334455667788ull;
        calls.push_back(1);
        return result;
    }
    // Builds the map from calloc and strdup allocations, which freeXdrRecord releases. In the
    // typed call the filled map goes back to the test, which frees it.
    int inOut(ClientSessionInfo&, const kiv_event_subscription_list& list, kiv_map& map)
    {
        calls.push_back(list.sub_id);
        map.num_items = 1;
        map.items = static_cast<kiv_map_item*>(std::calloc(1, sizeof(kiv_map_item)));
        map.items[0].key = reinterpret_cast<unsigned char*>(strdup("k"));
        map.items[0].value = reinterpret_cast<unsigned char*>(strdup("v"));
        return result;
    }
    // Throws instead of returning. The encoded, no-argument and typed call forms each report the
    // exception's code as their result.
    int throwing(ClientSessionInfo&) { throw KivException(KIV_ERR_PERMISSION_DENIED); }
    // Records the argument, so the typed call can be checked through calls.back().
    int u32(ClientSessionInfo&, const uint32_t& value)
    {
        calls.push_back(value);
        return result;
    }

    QString _name;
    // Every member except `throwing` returns this value. Tests set it negative to make a member
    // fail, or positive to check pass-through.
    int result = 0;
    // Holds one entry per call served, in call order.
    std::vector<uint32_t> calls;
    uint32_t lastSubId = 0;
    // num_subs of the last list given to `in`.
    size_t lastCount = 0;
};

// Each event becomes a subscription whose second field is zero. `list` points into `subs`, which
// lives until encodeXdr has returned. An empty `events` gives a list with zero subscriptions.
QByteArray encodedList(uint32_t subId, std::vector<uint32_t> events)
{
    std::vector<kiv_event_subscription> subs(events.size());
    for (size_t i = 0; i < events.size(); ++i)
        subs[i] = kiv_event_subscription{kiv_event(events[i]), 0};
    kiv_event_subscription_list list{subId, subs.size(), subs.data()};
    return encodeXdr(list);
}

// Both dispatchers share one logger. `one` refuses a second function for an ID that is not a
// broadcast, while `several` accepts one function per holder for the same ID.
class Dispatch : public ::testing::Test {
protected:
    Logger& logger = LoggerRepository::getLogger("server.client");
    CallDispatcher one{false, logger};
    CallDispatcher several{true, logger};
    // Uses the same true flag that HandleQueriesTest gives external clients; the internal client
    // there is built with false.
    ClientSessionInfo session{true};
    FakeService a, b{QStringLiteral("b")}, c{QStringLiteral("c")};
    // Used directly only to create a function that is never registered.
    BasicFunctionFactory basic;
};

TEST_F(Dispatch, OneFunctionPerIdExceptBroadcasts)
{
    // Each holder registers its functions with the dispatcher it was built on. Two holders are
    // needed because the refusal concerns a second function for an ID.
    BasicCppFunctionsHolder<BasicFunctionFactory> ha(one), hb(one);
    EXPECT_TRUE(ha.add(0x0401, &a, &FakeService::in));
    {
        LogCapture log;
        // The refusal line names the ID in hex, followed by the signature already registered.
        EXPECT_FALSE(hb.add(0x0401, &b, &FakeService::in));
        EXPECT_TRUE(log.contains("This dispatcher doesn't allow two functions with the same ID: 0x401(in kiv_event_subscription_list_t)"));
    }
    EXPECT_TRUE(ha.add(0xFF02, &a, &FakeService::none));
    // The same ID is accepted from both holders even on `one`, and the broadcast below runs both
    // functions.
    EXPECT_TRUE(hb.add(0xFF02, &b, &FakeService::none));
    {
        LogCapture log;
        BasicCppFunctionsHolder<BasicFunctionFactory> hc(one);
        // Even where duplicates are allowed, every function of an ID must have the same parameter
        // types. The line shows the registered signature first and the new one second.
        EXPECT_FALSE(hc.add(0xFF02, &c, &FakeService::in)) << "same ID, other parameter types";
        EXPECT_TRUE(log.contains("Two functions with the same ID have different parameters: 0xff02() != 0xff02(in kiv_event_subscription_list_t)"));
    }
    EXPECT_EQ(one.broadcast(session, 0xFF02), 0);
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(b.calls.size(), 1u);
}

TEST_F(Dispatch, BroadcastFirstNegativeWinsAndEveryFunctionRuns)
{
    BasicCppFunctionsHolder<BasicFunctionFactory> ha(several), hb(several), hc(several);
    ha.add(0x0201, &a, &FakeService::in);
    hb.add(0x0201, &b, &FakeService::in);
    hc.add(0x0201, &c, &FakeService::in);
    // b and c fail with different codes. The broadcast returns b's code, the first negative result
    // in registration order, yet c still runs, as its call with sub_id 7 shows.
    b.result = KIV_ERR_INVALID_HANDLE;
    c.result = KIV_ERR_NO_MEMORY;
    EXPECT_EQ(several.broadcast(session, 0x0201, encodedList(7, {KIV_EVENT_NGHBR_ALL})), KIV_ERR_INVALID_HANDLE);
    EXPECT_EQ(a.calls, std::vector<uint32_t>{7});
    EXPECT_EQ(b.calls, std::vector<uint32_t>{7});
    EXPECT_EQ(c.calls, std::vector<uint32_t>{7});

    // The typed form follows the same rule.
    kiv_event_subscription_list list{9, 0, nullptr};
    EXPECT_EQ(several.broadcast(session, 0x0201, list), KIV_ERR_INVALID_HANDLE);
    // c was called once by each broadcast, which shows that the typed broadcast also runs every
    // function after the first failure.
    EXPECT_EQ(c.calls.size(), 2u);
}

TEST_F(Dispatch, UnknownIdsAndMismatchedTypes)
{
    BasicCppFunctionsHolder<BasicFunctionFactory> ha(one);
    ha.add(0x0401, &a, &FakeService::in);
    ha.add(0x0402, &a, &FakeService::out);
    ha.add(0xFF10, &a, &FakeService::out);
    LogCapture log;

    // Preset so the test can see that an unknown ID empties the output. A failing member, by
    // contrast, leaves the output as it was.
    QByteArray output("stale");
    EXPECT_EQ(one.call(session, 0x0999, QByteArray(), output), KIV_ERR_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(output.isEmpty());
    EXPECT_TRUE(log.contains("Unknown function ID: 0x999"));

    EXPECT_EQ(one.broadcast(session, 0xFF55), KIV_ERR_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(log.contains("Broadcasted function id 0xff55 not implemented"));
    // The unavailable broadcast is logged, but the capture holds no "error]" text for it.
    EXPECT_FALSE(log.contains("error]")) << "an absent broadcast is no error";

    const uint32_t value = 5;
    // Parameter types are compared before anything runs. The line shows the call's signature
    // followed by the registered one.
    EXPECT_EQ(one.call(session, 0x0401, value), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(a.calls.empty()) << "the function must not run";
    EXPECT_TRUE(log.contains("invalid parameters for functionID 0x401(in uint32_t) != 0x401(in kiv_event_subscription_list_t)"));

    // A typed broadcast with other types finds no function.
    EXPECT_EQ(one.broadcast(session, 0xFF10, value), KIV_ERR_SERVICE_UNAVAILABLE);
    // Functions with an output cannot be broadcast to.
    EXPECT_EQ(one.broadcast(session, 0xFF10, QByteArray()), KIV_ERR_INVALID_PARAMETER);
    // The signature in the line marks the output parameter with "out" and its type.
    EXPECT_TRUE(log.contains("cannot broadcast to functions that have an output parameter: 0xff10(out uint64_t)"));
}

TEST_F(Dispatch, EncodedCallsDecodeEncodeAndFree)
{
    // The logging factory wraps each function, while registration and dispatch stay the same as
    // with the basic factory.
    BasicCppFunctionsHolder<LoggableFunctionFactory> holder(one);
    holder.add(0x0401, &a, &FakeService::in);
    holder.add(0x0402, &a, &FakeService::out);
    holder.add(0x0403, &a, &FakeService::inOut);
    holder.add(0x0404, &a, &FakeService::throwing);

    QByteArray output;
    // Two events decode to num_subs 2. The output stays empty because `in` has no output
    // parameter.
    EXPECT_EQ(one.call(session, 0x0401, encodedList(3, {KIV_EVENT_NGHBR_ALL, KIV_EVENT_LOCATION_ALL}), output), 0);
    EXPECT_EQ(a.lastSubId, 3u);
    EXPECT_EQ(a.lastCount, 2u);
    EXPECT_TRUE(output.isEmpty());

    EXPECT_EQ(one.call(session, 0x0402, QByteArray(), output), 0);
    EXPECT_EQ(output, QByteArray::fromHex("1122334455667788"));

    // An empty list as input. The output is the XDR form of the map, and decoding it gives heap
    // memory that freeXdrRecord releases.
    EXPECT_EQ(one.call(session, 0x0403, encodedList(4, {}), output), 0);
    kiv_map map{};
    ASSERT_TRUE(decodeXdr(output, map));
    ASSERT_EQ(map.num_items, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(map.items[0].key), "k");
    freeXdrRecord(map);

    {
        LogCapture log;
        QByteArray truncated = encodedList(3, {KIV_EVENT_NGHBR_ALL, KIV_EVENT_LOCATION_ALL});
        // Removing three bytes cuts the last subscription short. Decoding then fails before the
        // member runs, and the call returns KIV_ERR_FAILED rather than an invalid-parameter code.
        truncated.chop(3);
        output = "stale";
        EXPECT_EQ(one.call(session, 0x0403, truncated, output), KIV_ERR_FAILED);
        EXPECT_TRUE(output.isEmpty());
        EXPECT_TRUE(log.contains("Decoding parameters of function '0x403(in kiv_event_subscription_list_t,out kiv_map_t)' "
                                 "with type 'kiv_event_subscription_list_t' failed."));
    }

    EXPECT_EQ(one.call(session, 0x0404, QByteArray(), output), KIV_ERR_PERMISSION_DENIED);
    // The form with no input and no output reports the exception's code as well.
    EXPECT_EQ(one.call(session, 0x0404), KIV_ERR_PERMISSION_DENIED);

    // A failing output function leaves the caller's bytes alone.
    a.result = KIV_ERR_NO_RESOURCES;
    output = "kept";
    // `out` stored its value but returned a negative result, so no bytes are written back.
    EXPECT_EQ(one.call(session, 0x0402, QByteArray(), output), KIV_ERR_NO_RESOURCES);
    EXPECT_EQ(output, QByteArray("kept"));
}

TEST_F(Dispatch, TypedCallsRunTheMemberDirectly)
{
    // These calls pass C++ values straight to the members, with no XDR step in between.
    BasicCppFunctionsHolder<BasicFunctionFactory> holder(one);
    holder.add(0x0501, &a, &FakeService::u32);
    holder.add(0x0502, &a, &FakeService::out);
    holder.add(0x0503, &a, &FakeService::inOut);
    // The argument must be exactly uint32_t for its type to match u32's parameter.
    EXPECT_EQ(one.call(session, 0x0501, uint32_t(42)), 0);
    EXPECT_EQ(a.calls.back(), 42u);
    uint64_t value = 0;
    // callOut serves a function that has only an output, and the member writes into `value`
    // directly.
    EXPECT_EQ(one.callOut(session, 0x0502, value), 0);
    EXPECT_EQ(value, 0x1122334455667788ull);
    kiv_event_subscription_list list{11, 0, nullptr};
    kiv_map map{};
    // The member allocates the map's items. The test owns them after the call and frees them.
    EXPECT_EQ(one.call(session, 0x0503, list, map), 0);
    EXPECT_EQ(map.num_items, 1u);
    freeXdrRecord(map);
    // Leaving out the output parameter counts as a type mismatch and gives the same code as
    // calling with wrong types.
    EXPECT_EQ(one.call(session, 0x0502), KIV_ERR_INVALID_PARAMETER);
}

TEST_F(Dispatch, FindByImplementationAndUnregistration)
{
    // Held through unique_ptr so each holder can be destroyed mid-test. Destroying a holder
    // unregisters its functions.
    auto holderA = std::make_unique<BasicCppFunctionsHolder<BasicFunctionFactory>>(several);
    auto holderB = std::make_unique<BasicCppFunctionsHolder<BasicFunctionFactory>>(several);
    holderA->add(0x0101, &a, &FakeService::none);
    holderB->add(0x0101, &b, &FakeService::none);
    ASSERT_NE(several.findFunction(0x0101, QStringLiteral("b")), nullptr);
    // getImplementation returns the object that was passed to add.
    EXPECT_EQ(several.findFunction(0x0101, QStringLiteral("b"))->getImplementation(), &b);
    EXPECT_EQ(several.findFunction(0x0101, QStringLiteral("nobody")), nullptr);

    holderA.reset();
    EXPECT_EQ(several.getFunctions(0x0101).size(), 1u) << "the entry stays while a function is left";
    holderB.reset();
    LogCapture log;
    // Once the last function of an ID is gone, its entry goes too. A lookup without a name then
    // logs the unknown ID.
    EXPECT_EQ(several.findFunction(0x0101), nullptr);
    EXPECT_TRUE(log.contains("Unknown function ID: 0x101"));

    // Created without a holder, so the dispatcher has never seen it. Unregistering it only logs,
    // and the test still owns it and deletes it.
    Function* stray = basic.create(0x0777, &a, &FakeService::none);
    several.unregisterFunction(stray);
    EXPECT_TRUE(log.contains("Trying to unregister function 0x777() that has never been registered"));
    delete stray;
}

TEST_F(Dispatch, AFunctionWithdrawnDuringABroadcastIsSkipped)
{
    struct Withdrawing : FunctionsImplementation {
        QString name() const override { return QStringLiteral("w"); }
        // Destroying `other` during the call unregisters the function that comes after this one in
        // the same broadcast.
        int run(ClientSessionInfo&)
        {
            other.reset();
            return 0;
        }
        std::unique_ptr<BasicCppFunctionsHolder<BasicFunctionFactory>> other;
    } w;
    BasicCppFunctionsHolder<BasicFunctionFactory> holder(one);
    // w is registered before a, so the broadcast reaches w first. The function w withdraws is then
    // skipped, and the broadcast still returns 0.
    holder.add(0xFF02, &w, &Withdrawing::run);
    w.other = std::make_unique<BasicCppFunctionsHolder<BasicFunctionFactory>>(one);
    w.other->add(0xFF02, &a, &FakeService::none);
    EXPECT_EQ(one.broadcast(session, 0xFF02), 0);
    EXPECT_TRUE(a.calls.empty());
}

TEST_F(Dispatch, OnlyTheLastFunctionOfABroadcastMayTakeItsInput)
{
    // Each keeper takes the list's content where it is handed over, else reads it; the third
    // withdraws itself when called, so that the second is the last one still registered.
    struct Keeper : FunctionsImplementation {
        QString name() const override { return QStringLiteral("k"); }
        // `takeable` is non-null only for the function that may move the record out, and it then
        // points at `record` itself. Freeing `kept` first keeps earlier takes from leaking when a
        // keeper takes a second time.
        int keep(ClientSessionInfo&, Handed<kiv_event_subscription_list> list)
        {
            seen.push_back(list.record.num_subs);
            taken.push_back(list.takeable != nullptr);
            if (list.takeable) {
                EXPECT_EQ(list.takeable, &list.record);
                freeXdrRecord(kept.value);
                // Taking moves the content out: the source is left with zero subscriptions and a
                // null array, as the first broadcast checks.
                EXPECT_TRUE(takeXdrRecord(*list.takeable, kept.value));
            }
            if (withdrawOthers)
                others.reset();
            return 0;
        }
        std::vector<size_t> seen;
        std::vector<bool> taken;
        XdrRecord<kiv_event_subscription_list> kept;
        bool withdrawOthers = false;
        std::unique_ptr<BasicCppFunctionsHolder<BasicFunctionFactory>> others;
    } first, second, third;
    BasicCppFunctionsHolder<BasicFunctionFactory> firstHolder(several), secondHolder(several);
    firstHolder.add(0x0210, &first, &Keeper::keep);
    secondHolder.add(0x0210, &second, &Keeper::keep);
    first.others = std::make_unique<BasicCppFunctionsHolder<BasicFunctionFactory>>(several);
    // The third function is registered after the first two, so in a full broadcast it is last.
    first.others->add(0x0210, &third, &Keeper::keep);

    // An XdrRecord whose value owns a zeroed subscription array of `count` entries. After a take
    // there is nothing left for it to release.
    struct List : XdrRecord<kiv_event_subscription_list> {
        explicit List(size_t count)
        {
            value.sub_id = 9;
            value.num_subs = count;
            value.subs = static_cast<kiv_event_subscription*>(std::calloc(count, sizeof(kiv_event_subscription)));
        }
    };
    // All three still there: the third takes it, the two before read it whole.
    {
        List list(2);
        // The first and second only read the list; the third, as last, takes it.
        EXPECT_EQ(several.broadcastTaking(session, 0x0210, list.value), 0);
        EXPECT_EQ(list.value.num_subs, 0u);
        EXPECT_EQ(list.value.subs, nullptr);
        EXPECT_EQ(third.kept.value.num_subs, 2u);
        EXPECT_EQ(third.kept.value.sub_id, 9u);
    }
    // The first withdraws the third: the second is last and takes it.
    first.withdrawOthers = true;
    {
        List list(3);
        // The third is withdrawn during the first keeper's call, so the second, now last, takes
        // the three subscriptions.
        EXPECT_EQ(several.broadcastTaking(session, 0x0210, list.value), 0);
        EXPECT_EQ(second.kept.value.num_subs, 3u);
    }
    // A plain broadcast never hands its input over; an encoded one hands each function its own
    // decoded copy.
    {
        List list(4);
        EXPECT_EQ(several.broadcast(session, 0x0210, list.value), 0);
        // A plain typed broadcast passes a null takeable to every function, so the list keeps its
        // four subscriptions.
        EXPECT_EQ(list.value.num_subs, 4u);
        // Each function gets its own one-subscription copy here, so each may take its copy; this
        // shows up as the final true entries.
        EXPECT_EQ(several.broadcast(session, 0x0210, encodedList(9, {KIV_EVENT_NGHBR_ALL})), 0);
    }
    // Each entry is one broadcast, in order: full taking, taking after the withdrawal, plain
    // typed, encoded.
    EXPECT_EQ(first.seen, (std::vector<size_t>{2, 3, 4, 1}));
    EXPECT_EQ(first.taken, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(second.seen, (std::vector<size_t>{2, 3, 4, 1}));
    EXPECT_EQ(second.taken, (std::vector<bool>{false, true, false, true}));
    // The third keeper appears only in the first broadcast, because the first keeper withdraws it
    // during the second.
    EXPECT_EQ(third.seen, (std::vector<size_t>{2}));
    EXPECT_EQ(third.taken, (std::vector<bool>{true}));
}

TEST_F(Dispatch, CallLinesOfClientVisibleFunctions)
{
    // Fetches the "server.ipc.params" logger by name and drops the reference.
    LoggerRepository::getLogger("server.ipc.params");
    BasicCppFunctionsHolder<LoggableFunctionFactory> holder(one);
    holder.add(0x0401, &a, &FakeService::in);
    holder.add(0x0402, &a, &FakeService::out);
    LogCapture log;
    QByteArray output;
    one.call(session, 0x0401, encodedList(3, {KIV_EVENT_NGHBR_ALL}), output);
    // A logging wrapper writes an input line before the call and a result line after it.
    EXPECT_TRUE(log.contains("fnID=0x401 input: "));
    EXPECT_TRUE(log.contains("fnID=0x401 res=Success"));
    one.call(session, 0x0402, QByteArray(), output);
    // For a function with an output, the output follows the result text on the same line.
    EXPECT_TRUE(log.contains("fnID=0x402 res=Success output: "));
    a.result = KIV_ERR_INVALID_HANDLE;
    one.call(session, 0x0402, QByteArray(), output);
    // A failure's text replaces "Success" in the result line.
    EXPECT_TRUE(log.contains("fnID=0x402 res=Invalid handle"));
}

TEST(KivExceptionTest, CarriesCodeAndText)
{
    KivException e(KIV_ERR_TIMEOUT);
    EXPECT_EQ(e.code(), KIV_ERR_TIMEOUT);
    // what() returns the text that belongs to the code given to the constructor.
    EXPECT_STREQ(e.what(), "Request has timed out");
}

} // namespace
