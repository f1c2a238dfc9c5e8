// The path-trace service in a server of this process, with a stand-in for the RSVP instance's
// transport functions and an internal receiver on 0x0801: the hopscan-endpoint notifications of
// an external owner's trace read back into the generated classes, none for an internal owner,
// and a shutdown with traces still running.
#include "InProcessServer.h"
#include "KivdProcess.h"
#include "NotificationReceiver.h"
#include "HopscanTestSupport.h"

#include "core/ClientManager.h"
#include "core/Server.h"

#include "kiv/FunctionIds.h"
#include "kiv/HopscanInterface.h"
#include "runtime/MainEventLoop.h"
#include "yang/HopscanEndpoint.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace kiv;
using namespace e2e;
using rpctest::inLoop;

namespace {

// Extends ReceivingFactory so that every protocol manager it creates also has a protocol named
// "RSVP", with an hstest::RsvpStandIn transport bound to that manager's protocol dispatcher.
class HopscanFactory : public ReceivingFactory {
public:
    ProtocolManager* createProtocolManager() override
    {
        ProtocolManager* manager = ReceivingFactory::createProtocolManager();
        transport = std::make_unique<hstest::RsvpStandIn>(manager->getProtocolDispatcher());
        // The descriptor is a member rather than a local, so the pointer handed to createProtocol
        // stays valid for as long as the factory lives.
        descriptor = ProtocolDescriptor{QByteArray("RSVP"), false, &hstest::makeNamedInstance};
        manager->createProtocol(QStringLiteral("RSVP"), &descriptor);
        return manager;
    }
    std::unique_ptr<hstest::RsvpStandIn> transport;
    ProtocolDescriptor descriptor{};
};

class HopscanNotifications : public NotifyingServerTest<HopscanFactory> {
protected:
    // The external client, the transport and the holder are released inside the event loop before
    // the server shuts down, while the internal client is released only afterwards.
    void TearDown() override
    {
        if (isServerRunning()) {
            inLoop([this] {
                _external.reset();
                _factory.transport.reset();
                _factory.holder.reset();
            });
            // The internal client's trace is still running when the server goes; its table is
            // disposed afterwards, without the service.
            runServerShutdown();
            inLoop([this] { _internal.reset(); });
        }
        // KIV_IPC_PORT is unset even when the server is no longer running.
        qunsetenv("KIV_IPC_PORT");
    }

    // This is the server's client dispatcher; the tests use it to issue API calls in the name of a
    // given client session.
    static CallDispatcher& clients() { return serverState().clientManager->getClientDispatcher(); }

    // A trace of the client on a fresh UDP flow; its flow and handle.
    void trace(ClientSessionInfo& client, uint64_t& flow, uint64_t& handle)
    {
        // The source-port counter advances on each call, so every trace gets its own flow: the
        // first uses 5000, the next 5001, and so on.
        flow = clientFlow(client, _port++, 6000);
        inLoop([&] {
            kiv_hs_creation_tuple_t tuple = hstest::creation(flow, KIV_HS_PROFILE_HOP_DISCOVERY);
            tuple.session_conf.response_timeout_s = 1;
            tuple.session_conf.collect_period_s = 2;
            // ASSERT_EQ inside the lambda leaves only the lambda on failure, not the test; a zero
            // result means the session was created and handle was filled.
            ASSERT_EQ(clients().call(client, fid::HopscanCreateSession, tuple, handle), 0);
        });
    }

    uint16_t _port = 5000;
};

// These checks are shared by the created, report-ready and destroyed notifications: the owner and
// flow ids must match, the session id must be non-zero, and the session index must equal the
// handle the create call returned.
template <class N>
void expectGrouping(const N& n, quint32 client, uint64_t flow, uint64_t handle)
{
    const hsep::HopscanNotifGrouping& g = n.getHopscanNotifGrouping();
    EXPECT_EQ(g.getClientIdGrouping().getClientId(), client);
    EXPECT_EQ(g.getFlowIdGrouping().getFlowId(), flow);
    EXPECT_NE(g.getSessionIdGrouping().getSessionId(), 0u);
    EXPECT_EQ(g.getSessionIndex(), handle);
}

TEST_F(HopscanNotifications, CreatedReportReadyAndDestroyedForAnExternalOwnerOnly)
{
    uint64_t internalFlow = 0, internalTrace = 0;
    // The internal trace is created first, so a notification for it would reach the receiver ahead
    // of the external ones and fail the caller check below.
    trace(*_internal, internalFlow, internalTrace);
    uint64_t flow = 0, handle = 0;
    trace(*_external, flow, handle);
    const quint32 client = _external->getId();

    const std::vector<Receiver::Message> ready = _factory.receiver.of(hsep::moduleName, 2, 8000);
    ASSERT_GE(ready.size(), 2u) << "hopscan-created and the first hopscan-report-ready";
    for (const Receiver::Message& m : ready)
        EXPECT_EQ(m.caller, client) << "sent on behalf of the owner; none for the internal owner";
    const auto created = readBack<hsep::HopscanCreated>(ready[0]);
    expectGrouping(created, client, flow, handle);
    const hsep::HopscanCreated::HsConfig& config = created.getHsConfig();
    const auto& param = config.getHsSessionParamGrouping().getHsSessionParam();
    EXPECT_EQ(param.getResponseTimeout(), 1u);
    EXPECT_EQ(param.getCollectPeriod(), 2u);
    // The session duration is not set in trace(), so this 600 comes from whatever creation tuple
    // hstest::creation builds.
    EXPECT_EQ(param.getSessionDuration(), 600u);
    hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType type;
    ASSERT_TRUE(config.getHsProfileConfGrouping().getHsProfileConf().getProfileType(type));
    hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType::ProfileTypeEnum selector{};
    hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType::ProfileTypeUnion cases;
    // The profile type is read as a selector plus a union of cases, and only the selector is
    // compared.
    type.getProfileType(selector, cases);
    EXPECT_EQ(selector, hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType::ProfileTypeEnum::HopDiscovery);
    const auto report = readBack<hsep::HopscanReportReady>(ready[1]);
    expectGrouping(report, client, flow, handle);
    // The URI embeds the session handle and report index 0, the first report.
    EXPECT_EQ(report.getHsReportUri(),
              QStringLiteral("hopscan-endpoint/hopscan/session:[%1]/hs-report:[0]").arg(handle));

    kiv_hs_report_tuple_t text{};
    inLoop([&] {
        // The report tuple's report field receives a heap buffer, which is released with std::free
        // once it has been checked.
        EXPECT_EQ(clients().call(*_external, fid::HopscanGetReport, kiv_hs_report_info_t{handle, 0, nullptr}, text), 0);
    });
    ASSERT_NE(text.report, nullptr);
    QString complaint;
    EXPECT_TRUE(kivtest::wellFormed(QByteArray(reinterpret_cast<char*>(text.report)), &complaint)) << complaint.toStdString();
    EXPECT_TRUE(QByteArray(reinterpret_cast<char*>(text.report)).contains("<HopNum>0</HopNum>"));
    std::free(text.report);

    // Clearing the receiver leaves the destroy notification as the only message counted next.
    _factory.receiver.clear();
    inLoop([&] { EXPECT_EQ(clients().call(*_external, fid::HopscanDestroySession, handle), 0); });
    const std::vector<Receiver::Message> destroyed = _factory.receiver.of(hsep::moduleName, 1);
    ASSERT_EQ(destroyed.size(), 1u);
    expectGrouping(readBack<hsep::HopscanDestroyed>(destroyed[0]), client, flow, handle);
}

} // namespace
