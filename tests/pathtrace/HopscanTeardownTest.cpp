// A trace's client that goes at every step of the trace's life, through the daemon's own RPC
// endpoint over a loopback connection the test resets: the trace stops before the client's
// subscriptions and handles go, what it raises into the dead connection never tears the client
// down inside the delivery, and nothing of the trace runs afterwards.
#include "HopscanTestSupport.h"
#include "LoopbackClients.h"

#include "core/EndPointSubscriptions.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>

using namespace kiv;
using namespace hstest;

namespace {

class HopscanTeardown : public ::testing::Test, public HopscanFixtureBase {
protected:
    HopscanTeardown()
        : HopscanFixtureBase(true)
    {
    }
    void SetUp() override { _clients = std::make_unique<kivtest::LoopbackClients>(_clientManager->getClientDispatcher()); }
    void TearDown() override
    {
        _clients.reset();
        tearDown();
    }

    // A connected client with a trace on a fresh UDP flow, subscribed to the trace's events and
    // to others after them; the trace, or null.
    HSSession* trace(ClientSessionInfo*& client, ReverseConf::Type reverse)
    {
        client = _clients->connect();
        if (!client)
            return nullptr;
        EXPECT_EQ(kivtest::LoopbackClients::subscribe(_clientManager->getClientDispatcher(), *client,
                                                      {KIV_EVENT_HS_REPORT_READY, KIV_EVENT_HS_STATUS, KIV_EVENT_NGHBR_ALL}),
                  0);
        const uint64_t media = session(*client);
        _flow = flow(*client, media, "10.0.0.1", "10.0.0.2", KIV_IP_PROTOCOL_UDP, _nextPort++);
        // A reverse trace asks for a metric of the far end.
        kiv_hs_creation_tuple_t c = creation(
            _flow, reverse == ReverseConf::Discovery ? KIV_HS_PROFILE_SYSTEM_CPU : KIV_HS_PROFILE_HOP_DISCOVERY);
        uint64_t handle = 0;
        int r;
        if (reverse == ReverseConf::Discovery)
            r = _hopscan->createReverseSessionAuto(
                *client,
                HopscanInterface::ReverseAutoParams(_flow, c.session_conf, c.profile_conf,
                                                    kiv_hs_reverse_discovery_conf_t{5}),
                handle);
        else
            r = _hopscan->createSession(*client, c, handle);
        return r == 0 ? HandleManager<HSSession>::of(*client).get(handle) : nullptr;
    }

    std::unique_ptr<kivtest::LoopbackClients> _clients;
};

struct Step {
    const char* name;
    ReverseConf::Type reverse;
    // Brings the trace to the step.
    std::function<void(HopscanTeardown&, HSSession*)> reach;
    // What arrives once the client's connection is dead (may be nothing).
    std::function<void(HopscanTeardown&, HSSession*)> arrives;
    int raised; // events the trace raises into the dead connection
    int tears;  // a trace that has not failed sends its tear request when its client goes
};

void nothing(HopscanTeardown&, HSSession*) {}

TEST_F(HopscanTeardown, NothingOfATraceRunsOnceItsClientWent)
{
    const std::vector<Step> steps = {
        {"created", ReverseConf::None, nothing, nothing, 0, 1},
        {"created, first round due", ReverseConf::None, nothing,
         [](HopscanTeardown&, HSSession* hs) { hs->onCollectionTimeout(); }, 0, 1},
        {"discovering, no proxy found", ReverseConf::Discovery, nothing,
         [](HopscanTeardown&, HSSession* hs) { hs->onDiscoveryTimeout(); }, 1, 0},
        {"collecting, route change from the transport", ReverseConf::None,
         [](HopscanTeardown& t, HSSession* hs) { t.runRequest(hs); },
         [](HopscanTeardown& t, HSSession*) { t._bench.routeChanged(t.currentId()); }, 1, 1},
        {"report pending", ReverseConf::None,
         [](HopscanTeardown& t, HSSession* hs) {
             t.runRequest(hs);
             hs->onResponseTimeout();
         },
         [](HopscanTeardown&, HSSession* hs) { hs->onCollectionTimeout(); }, 1, 1},
        {"collecting, transport down", ReverseConf::None, [](HopscanTeardown& t, HSSession* hs) { t.runRequest(hs); },
         [](HopscanTeardown& t, HSSession*) { t._bench.down(t.currentId()); }, 1, 0},
        {"failed", ReverseConf::None,
         [](HopscanTeardown& t, HSSession* hs) {
             t.runRequest(hs);
             t._bench.down(t.currentId());
         },
         nothing, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ClientSessionInfo* client = nullptr;
        HSSession* hs = trace(client, step.reverse);
        ASSERT_NE(hs, nullptr);
        const uint32_t id = client->getId();
        step.reach(*this, hs);
        QPointer<HSSession> alive(hs);
        int raised = 0;
        QObject::connect(hs, &HSSession::routeChanged, [&raised](HSSession*) { ++raised; });
        QObject::connect(hs, &HSSession::reportReady, [&raised](HSSession*, const kiv_hs_report_info_t&) { ++raised; });
        QObject::connect(hs, &HSSession::sessionFailed, [&raised](HSSession*, const kiv_hs_status_t&) { ++raised; });
        // What the trace sends while its client goes is its tear request: the client's
        // subscriptions and flows are still there then.
        const size_t endpoints = _clients->endpointCount();
        int tears = 0;
        _rsvp->onSend = [&](const RsvpCall&) {
            if (_clients->endpointCount() == endpoints) // a round's request, not the teardown's
                return;
            ++tears;
            ClientSessionInfo* owner = ClientSessionInfo::getClientSessionInfo(id);
            ASSERT_NE(owner, nullptr);
            EXPECT_TRUE(owner->hasData(EndPointSubscriptions::clientDataKey));
            EXPECT_NE(HandleManager<Flow>::find(*owner), nullptr);
        };

        _clients->reset(*client);
        step.arrives(*this, hs);
        EXPECT_NE(ClientSessionInfo::getClientSessionInfo(id), nullptr) << "the client goes on a later turn";
        ASSERT_TRUE(kivtest::LoopbackClients::waitGone(id));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        EXPECT_EQ(raised, step.raised);
        EXPECT_EQ(tears, step.tears);
        EXPECT_TRUE(alive.isNull()) << "the trace is deleted, its timers with it";
        EXPECT_EQ(_hopscan->statistics().read(HopscanStatistics::InitiatorSessions), 0u);
        const size_t calls = _rsvp->calls.size();
        ASSERT_GT(calls, 0u);
        EXPECT_EQ(_rsvp->calls.back().what, "terminate") << "the transport is closed last";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        EXPECT_EQ(_rsvp->calls.size(), calls) << "nothing goes out afterwards";
        _rsvp->onSend = nullptr;
    }
}

} // namespace
