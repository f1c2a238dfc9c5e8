// The traffic rules of a server in this process, run in a network namespace of the test's own
// with the real marker: while 50 clients have their flows marked and nftables is held up (a hook
// that waits before every change), another client's version call is answered; once nftables
// goes on, the markings waiting behind the held one are applied in one transaction.
#include "BuiltIns.h"
#include "InProcessServer.h"
#include "../platform/TestNetns.h"

#include "kiv/MetadataInterface.h"
#include "log/LoggerBackend.h"
#include "platform/NftTable.h"

#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <unistd.h>

using namespace kiv;

namespace {

TEST(MarkingLoad, AProbeIsAnsweredWhileNftablesIsHeldUp)
{
    // The namespace and the nftables rules need root, so without it the test is skipped instead of
    // failing.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace and nftables";
    if (NftTable::program().isEmpty())
        GTEST_SKIP() << "nftables is not installed (scripts/install-deps.sh installs it)";
    TestNetns ns;
    QString reason;
    if (!ns.create(reason))
        GTEST_SKIP() << reason.toStdString();
    QString output;
    // The loopback of a new network namespace starts down. The server's IPC port and the probe
    // both use it.
    ASSERT_TRUE(ns.ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, &output))
        << output.toStdString();
    EXPECT_EQ(ns.runInside(QStringLiteral("MarkingLoadInNetns.DISABLED_ProbeAnsweredWhileNftablesIsHeld"), output), 0)
        << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
}

// Holds the first nftables change until released, and counts them all.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    int changes = 0;

    // Only the first change waits. Every later caller only counts and returns, so held is true
    // exactly while that first change waits.
    void enter()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (++changes > 1)
            return;
        held = true;
        changed.notify_all();
        // Bounded: a caller that waits here is a failure of the test, not a hang.
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
        held = false;
    }
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return held; });
    }
    // Lets the test check, after the probe returns, that nftables was still blocked while the
    // probe was answered.
    bool isHeld()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
};

class Factory : public ServerFactoryImpl {
public:
    // Registers the built-in services, so the TrafficRules service named in the configuration can
    // be created.
    Factory() { registerBuiltIns(*this); }
};

class MarkingLoadInNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainEventLoop::startThread(); }
    static void TearDownTestSuite() { MainEventLoop::stopThread(); }

    void SetUp() override
    {
        // The state directory lives inside _dir, so the policy keys checked at the end are found
        // under _dir.
        qputenv("KIV_STATE_DIR", _dir.filePath(QStringLiteral("state")).toLocal8Bit());
        for (const char* name : {"traffic-rules.txt", "traffic-metadata.json"}) {
            const QString path = _dir.filePath(QLatin1String(name));
            ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_SOURCE_DIR "/etc/") + QLatin1String(name), path));
            // The copies get owner read/write and read for others in place of the source tree's
            // permissions.
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        }
        ASSERT_NO_FATAL_FAILURE(e2e::startServerWith(_factory, _dir,
                                                     "[Loggers]\ndefault=off\n[Services]\nTrafficRules=true\n"
                                                     "[TrafficRules]\nrule_file=traffic-rules.txt\n"
                                                     "metadata_file=traffic-metadata.json\n"));
    }
    void TearDown() override
    {
        // Clears the hook and releases the gate before shutdown, so no server thread is left
        // waiting in the gate while the server stops.
        NftTable::setChangeHook(nullptr);
        _gate.release();
        if (isServerRunning()) {
            // Client sessions are dropped on the event loop thread, and before the server shuts
            // down.
            rpctest::inLoop([this] { _clients.clear(); });
            runServerShutdown();
        }
        qunsetenv("KIV_IPC_PORT");
        qunsetenv("KIV_STATE_DIR");
    }

    // Counts the rules of the output chain in the "qos" table. A table that does not exist counts
    // as 0.
    static int qosRules()
    {
        QList<NftTable::Rule> rules;
        QString error;
        NftTable(QStringLiteral("qos"), QStringLiteral("output")).listRules(rules, error);
        return rules.size();
    }

    QTemporaryDir _dir;
    Factory _factory;
    Gate _gate;
    std::vector<std::unique_ptr<ClientSessionInfo>> _clients;
};

kiv_md_attribute_t attribute(uint32_t id, kiv_variant_t value)
{
    kiv_md_attribute_t a{};
    a.id = id;
    a.value = value;
    return a;
}

TEST_F(MarkingLoadInNetns, DISABLED_ProbeAnsweredWhileNftablesIsHeld)
{
    constexpr int clientCount = 50;
    std::vector<uint64_t> flows;
    // Clients are created on the event loop thread. Their flows use source ports 30000 to 30049
    // and destination port 5004.
    rpctest::inLoop([this] {
        for (int i = 0; i < clientCount; ++i)
            _clients.push_back(std::make_unique<ClientSessionInfo>(true));
    });
    for (int i = 0; i < clientCount; ++i)
        flows.push_back(e2e::clientFlow(*_clients[size_t(i)], uint16_t(30000 + i), 5004));
    auto probe = e2e::connectTo(quint16(qgetenv("KIV_IPC_PORT").toUInt()));
    // Installed only after the flows exist, so only the markings pass through the gate.
    NftTable::setChangeHook([this] { _gate.enter(); });

    // Every client's marking queued on the event loop at once, none waited for.
    kiv_variant_t video{};
    video.datatype = KIV_DATA_TYPE_STRING;
    video.u.strvalue = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("interactive-video"));
    kiv_variant_t mediaType{};
    mediaType.datatype = KIV_DATA_TYPE_UINT8;
    mediaType.u.ucvalue = 2;
    for (int i = 0; i < clientCount; ++i) {
        // Runs on the event loop. It sets attribute 1 (the text "interactive-video") and attribute
        // 2 (the 8-bit value 2) on one client's flow, and expects call code 0.
        struct Mark : MainEventLoop::Runnable {
            ClientSessionInfo* client = nullptr;
            uint64_t flow = 0;
            kiv_md_attribute_t attrs[2]{};
            void run() override
            {
                const MetadataInterface::SetAttrsParams params(flow, kiv_md_attribute_list_t{2, attrs});
                EXPECT_EQ(e2e::serverClients().call(*client, fid::MetadataSetFlowAttributes, params), 0);
            }
        };
        auto* mark = new Mark;
        mark->client = _clients[size_t(i)].get();
        mark->flow = flows[size_t(i)];
        mark->attrs[0] = attribute(1, video);
        mark->attrs[1] = attribute(2, mediaType);
        MainEventLoop::runLater(mark);
    }
    ASSERT_TRUE(_gate.waitHeld()) << "no marking reached nftables";

    QElapsedTimer clock;
    clock.start();
    QByteArray version;
    // Timed on a separate connection. The version call must come back while the gate still holds
    // nftables, which shows the event loop does not wait for nftables.
    EXPECT_EQ(probe->call(fid::TechGetVersion, QByteArray(), &version), 0);
    const qint64 probeMs = clock.elapsed();
    EXPECT_TRUE(_gate.isHeld()) << "the probe was answered only after nftables went on (" << probeMs << " ms)";
    std::cout << "probe answered in " << probeMs << " ms while nftables was held" << std::endl;

    // Everything queued by now waits behind the held change.
    rpctest::inLoop([] {});
    _gate.release();
    QElapsedTimer applied;
    applied.start();
    // Polls every 50 ms, for up to 20 s, until all 50 rules appear.
    while (qosRules() < clientCount && applied.elapsed() < 20000)
        QThread::msleep(50);
    EXPECT_EQ(qosRules(), clientCount);
    // Two hook calls: the held change, then one transaction for the 49 markings queued behind it.
    EXPECT_EQ(_gate.count(), 2) << "the held change, then every other in one transaction";
    NftTable::setChangeHook(nullptr);

    // Half the clients go, and so do their markings. The others go right before the stop, which
    // drops what is still queued and removes every rule and key of ours.
    rpctest::inLoop([this] { _clients.resize(clientCount / 2); });
    applied.restart();
    while (qosRules() > clientCount / 2 && applied.elapsed() < 20000)
        QThread::msleep(50);
    EXPECT_EQ(qosRules(), clientCount / 2);
    rpctest::inLoop([this] { _clients.clear(); });
    runServerShutdown();
    EXPECT_EQ(qosRules(), 0);
    // After shutdown no policy directory with the kiv_policy prefix may remain in the registry
    // under the state directory.
    EXPECT_EQ(QDir(_dir.filePath(QStringLiteral("state/registry/local_machine/software/policies/microsoft/windows/qos")))
                  .entryList({QStringLiteral("kiv_policy*")}, QDir::Dirs)
                  .size(),
              0);
}

} // namespace
