// The traffic rules service in a server of this process, with a recording marker in place of
// the nftables one: which flow is marked with what, the results of both functions, and that the
// metadata service's calls reach it, also when the flow goes with its client's session.
#include "InProcessServer.h"
#include "KivdProcess.h"
#include "NotificationReceiver.h"

#include "core/ClientManager.h"
#include "core/Server.h"
#include "metadata/rules/DscpMarker.h"
#include "metadata/rules/TrafficRulesService.h"

#include "TestAddresses.h"
#include "kiv/FunctionIds.h"
#include "kiv/MetadataInterface.h"
#include "kiv/SessionInterface.h"
#include "runtime/MainEventLoop.h"

#include <QFile>

#include <string>
#include <vector>

using namespace kiv;
using namespace e2e;
using rpctest::inLoop;

namespace {

// calls records each marker call as "set <source port> <dscp>" or "remove <source port>"; answer
// is what every call returns, letting tests make the marker fail.
struct Recorder {
    std::vector<std::string> calls;
    bool answer = true;
};

// Identifies a flow only by its source port, which is enough because each test uses distinct
// ports.
class RecordingMarker : public DscpMarker {
public:
    explicit RecordingMarker(Recorder& r) : _r(r) {}
    bool setDscp(const FiveTuple& tuple, int dscp) override
    {
        _r.calls.push_back("set " + std::to_string(tuple.getSourcePort()) + " " + std::to_string(dscp));
        return _r.answer;
    }
    bool removeDscp(const FiveTuple& tuple) override
    {
        _r.calls.push_back("remove " + std::to_string(tuple.getSourcePort()));
        return _r.answer;
    }

private:
    Recorder& _r;
};

class RecordingFactory : public QosMarkersFactory {
public:
    // Every marker it creates writes to this one recorder, so take() sees the calls of whichever
    // marker the service holds.
    std::unique_ptr<DscpMarker> createDscpMarker() override { return std::make_unique<RecordingMarker>(recorder); }
    Recorder recorder;
};

class TrafficRulesService_ : public ::testing::Test {
protected:
    // Server state is touched only on this loop thread, which is why every step below goes through
    // inLoop.
    static void SetUpTestSuite() { MainEventLoop::startThread(); }
    static void TearDownTestSuite() { MainEventLoop::stopThread(); }

    void SetUp() override
    {
        // The recording factory must be installed before runServer so the service creates its
        // marker from it; the previous instance is restored in TearDown.
        _saved = QosMarkersFactory::instance();
        QosMarkersFactory::instance() = &_markers;
        // A free port per test keeps servers from different tests apart.
        qputenv("KIV_IPC_PORT", QByteArray::number(freePort()));
        auto write = [&](const char* name, const QByteArray& text) {
            QFile file(_dir.filePath(QLatin1String(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
            file.close();
            // Owner read-write and others read only.
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        };
        // kind is a uint32 whose value map sends video to 2 and audio to 1.
        write("md.json", R"({"version": 1, "metadata": [{"source": "Orvan", "attribute": [
            {"id": 1, "name": "kind", "type": "uint32", "value-map": {"video": 2, "audio": 1}}]}]})");
        // The one rule: kind equal to video (2) marks the flow with AF41, that is 34.
        write("rules.txt", "version 1.0\nmatch-all metadata.kind == video do set dscp AF41\n");
        // Logging is off and the TrafficRules service is enabled with the two files written above.
        write("kiv.ini", "[Loggers]\ndefault=off\n[Services]\nTrafficRules=true\n[TrafficRules]\n"
                         "rule_file=rules.txt\nmetadata_file=md.json\n");
        runServer(_factory, _dir.filePath(QStringLiteral("kiv.ini")));
        ASSERT_TRUE(isServerRunning());
        inLoop([this] {
            // Two client sessions, created on the loop thread.
            _owner = std::make_unique<ClientSessionInfo>(true);
            _other = std::make_unique<ClientSessionInfo>(false);
        });
    }
    void TearDown() override
    {
        if (isServerRunning()) {
            // Sessions and the factory's holder are released on the loop thread and before
            // shutdown, while the server they belong to still runs.
            inLoop([this] {
                _owner.reset();
                _other.reset();
                _factory.holder.reset();
            });
            runServerShutdown();
        }
        QosMarkersFactory::instance() = _saved;
        qunsetenv("KIV_IPC_PORT");
    }

    static CallDispatcher& clients() { return serverState().clientManager->getClientDispatcher(); }

    // Registers a flow for the client whose source port is the given port, which the recorder then
    // reports.
    uint64_t flow(ClientSessionInfo& client, uint16_t port) { return clientFlow(client, port, 9000); }
    // Builds attribute 1 as a uint32; 2 (video) matches the rule and 1 (audio) does not.
    static kiv_md_attribute_t kind(uint32_t value)
    {
        kiv_md_attribute_t a{};
        a.id = 1;
        a.value.datatype = KIV_DATA_TYPE_UINT32;
        a.value.u.ulvalue = value;
        return a;
    }
    int apply(ClientSessionInfo& caller, uint64_t handle, std::vector<kiv_md_attribute_t> attrs)
    {
        // The params point into attrs, which lives until this function returns, after the call has
        // finished.
        const TrafficRulesService::RulesParams params(handle, kiv_md_attribute_list_t{attrs.size(), attrs.data()});
        int r = 0;
        inLoop([&] { r = clients().call(caller, fid::TrafficRulesApply, params); });
        return r;
    }
    int clear(ClientSessionInfo& caller, uint64_t handle)
    {
        int r = 0;
        inLoop([&] { r = clients().call(caller, fid::TrafficRulesClear, handle); });
        return r;
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        // Swapping on the loop thread hands back the calls so far and leaves the recorder empty
        // for the next step.
        inLoop([&] { out.swap(_markers.recorder.calls); });
        return out;
    }

    QTemporaryDir _dir;
    ReceivingFactory _factory;
    RecordingFactory _markers;
    QosMarkersFactory* _saved = nullptr;
    std::unique_ptr<ClientSessionInfo> _owner;
    std::unique_ptr<ClientSessionInfo> _other;
};

TEST_F(TrafficRulesService_, MarksAnyClientsFlowAndAnswersForTheMarker)
{
    using Calls = std::vector<std::string>;
    const uint64_t f = flow(*_owner, 7000);
    // The caller is not the flow's owner, yet the flow is found by its handle and marked.
    EXPECT_EQ(apply(*_other, f, {kind(2)}), 0) << "another client's flow is found too";
    EXPECT_EQ(take(), (Calls{"set 7000 34"}));
    // A flow whose attributes no longer match any rule has its marking removed rather than kept.
    EXPECT_EQ(apply(*_owner, f, {kind(1)}), 0) << "no rule matches: the marking goes";
    EXPECT_EQ(take(), (Calls{"remove 7000"}));
    EXPECT_EQ(clear(*_owner, f), 0);
    EXPECT_EQ(take(), (Calls{"remove 7000"}));

    // From here the marker reports failure on every call, and the functions must answer −1 while
    // the calls are still made.
    inLoop([&] { _markers.recorder.answer = false; });
    EXPECT_EQ(apply(*_owner, f, {kind(2)}), -1);
    EXPECT_EQ(apply(*_owner, f, {}), -1);
    EXPECT_EQ(clear(*_owner, f), -1);
    EXPECT_EQ(take(), (Calls{"set 7000 34", "remove 7000", "remove 7000"}));

    // An unknown handle answers −5 and never reaches the marker.
    EXPECT_EQ(apply(*_owner, 0x1234, {kind(2)}), -5);
    EXPECT_EQ(clear(*_owner, 0x1234), -5);
    EXPECT_TRUE(take().empty());
}

TEST_F(TrafficRulesService_, TheMetadataServiceCallsReachIt)
{
    using Calls = std::vector<std::string>;
    const uint64_t f = flow(*_owner, 7002);
    std::vector<kiv_md_attribute_t> attrs{kind(2)};
    const MetadataInterface::SetAttrsParams params(f, kiv_md_attribute_list_t{attrs.size(), attrs.data()});
    int r = -99;
    // Setting flow attributes through the metadata service must run the rules, marking the flow as
    // 34.
    inLoop([&] { r = clients().call(*_owner, fid::MetadataSetFlowAttributes, params); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(take(), (Calls{"set 7002 34"}));
    // Clearing the attributes must remove the marking.
    inLoop([&] { r = clients().call(*_owner, fid::MetadataClearFlowAttributes, f); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(take(), (Calls{"remove 7002"}));
}

TEST_F(TrafficRulesService_, AFlowThatGoesWithItsSessionIsUnmarked)
{
    using Calls = std::vector<std::string>;
    std::unique_ptr<ClientSessionInfo> leaving;
    inLoop([&] { leaving = std::make_unique<ClientSessionInfo>(true); });
    const uint64_t f = flow(*leaving, 7004);
    std::vector<kiv_md_attribute_t> attrs{kind(2)};
    const MetadataInterface::SetAttrsParams params(f, kiv_md_attribute_list_t{attrs.size(), attrs.data()});
    int r = -99;
    inLoop([&] { r = clients().call(*leaving, fid::MetadataSetFlowAttributes, params); });
    ASSERT_EQ(r, 0);
    EXPECT_EQ(take(), (Calls{"set 7004 34"}));
    // The session ends with the flow still marked, as when its client exits or is killed.
    inLoop([&] { leaving.reset(); });
    // Destroying the session must remove the marking of its flow.
    EXPECT_EQ(take(), (Calls{"remove 7004"}));
}

} // namespace
