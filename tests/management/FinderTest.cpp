// The station and broker finders driven through their slots and events against a stand-in of
// the service-discovery service on a client dispatcher: the query they execute, the handles,
// interface-triggered searches and their limit per period, results of older queries, results
// handed on (0x0802 through the notification hook, 0x0803), credentials, and a finder that goes
// while its query runs.
#include "management/BrokerFinder.h"
#include "management/NMSFinder.h"

#include "core/CallDispatcher.h"
#include "core/Function.h"
#include "core/Notification.h"

#include "capi/KivUtil.h"
#include "kiv/FunctionIds.h"
#include "runtime/MainEventLoop.h"

#include "../tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace kiv;
using kivtest::Configuration;
using kivtest::LogCapture;

namespace {

// Stands for the service-discovery service: what was executed and cancelled, by whom.
class DiscoveryStandIn : public FunctionsImplementation {
public:
    struct Executed {
        quint32 client;
        quint32 handle;
        QString type;
        QString domain;
        uint64_t netif;
        int backendType;
        uint64_t backend;
    };
    QString name() const override { return QStringLiteral("ServiceDiscovery"); }
    int execute(ClientSessionInfo& client, const kiv_sd_query_impl& query)
    {
        executed.push_back({client.getId(), query.handle, QStringFromUtf8(query.service_type),
                            QStringFromUtf8(query.domain_search), query.attr.netif, int(query.attr.type),
                            query.attr.backend});
        return answer;
    }
    int cancel(ClientSessionInfo& client, const uint32_t& handle)
    {
        cancelled.push_back({client.getId(), handle});
        return 0;
    }
    std::vector<Executed> executed;
    std::vector<std::pair<quint32, quint32>> cancelled;
    int answer = 0;
};

// Stands for the MQTT side's consumer of found brokers.
class BrokerConsumer : public FunctionsImplementation {
public:
    QString name() const override { return QStringLiteral("MqttManager"); }
    int onBrokerFound(ClientSessionInfo& caller, const kiv_sd_query_result& result)
    {
        external.push_back(caller.isExternal());
        hosts.push_back(QStringFromUtf8(result.net_res.u.named_instance->host_name));
        return 0;
    }
    std::vector<bool> external;
    std::vector<QString> hosts;
};

std::vector<QString>& reportedStations()
{
    static std::vector<QString> stations;
    return stations;
}

void reportStation(const kiv_sd_query_result& result)
{
    reportedStations().push_back(QStringFromUtf8(result.net_res.u.named_instance->host_name));
}

// A result event of the handle with named instances on these hosts (none: an empty list).
class ResultEvent {
public:
    ResultEvent(uint64_t handle, int error, const std::vector<const char*>& hosts = {})
    {
        _event.value.handle = handle;
        _event.value.error = kiv_err_t(error);
        if (hosts.empty())
            return;
        auto* results = static_cast<kiv_sd_query_result*>(std::calloc(hosts.size(), sizeof(kiv_sd_query_result)));
        _event.value.result.res = results;
        _event.value.result.num_res = uint32_t(hosts.size());
        for (size_t i = 0; i < hosts.size(); ++i) {
            results[i].net_res.type = 2;
            auto* instance = static_cast<kiv_sd_netres_named_instance*>(std::calloc(1, sizeof(kiv_sd_netres_named_instance)));
            instance->host_name = cppstrduputf8(QLatin1String(hosts[i]));
            instance->port = 8443;
            results[i].net_res.u.named_instance = instance;
        }
    }
    const kiv_sd_event& value() const { return _event.value; }

private:
    XdrRecord<kiv_sd_event> _event;
};

class Finders : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainEventLoop::switchToUsingMainThread(true);
        reportedStations().clear();
        notificationHooks().reportManagementStation = &reportStation;
        _execute = std::make_unique<FunctionIn<DiscoveryStandIn, kiv_sd_query_impl>>(
            &_service, fid::ServiceDiscoveryExecute, &DiscoveryStandIn::execute, false);
        _cancel = std::make_unique<FunctionIn<DiscoveryStandIn, uint32_t>>(&_service, fid::ServiceDiscoveryCancel,
                                                                             &DiscoveryStandIn::cancel, false);
        _clientDispatcher.registerFunction(_execute.get());
        _clientDispatcher.registerFunction(_cancel.get());
    }
    void TearDown() override
    {
        _clientDispatcher.unregisterFunction(_execute.get());
        _clientDispatcher.unregisterFunction(_cancel.get());
        notificationHooks().reportManagementStation = nullptr;
        _conf.reset();
        MainEventLoop::switchToUsingMainThread(false);
    }
    void configure(const QString& ini)
    {
        // One store at a time: the old one's end would shut the new one down.
        _conf.reset();
        _conf = std::make_unique<Configuration>(ini);
        ASSERT_TRUE(_conf->ok);
    }
    int dispatch(const ResultEvent& event, quint32 listener)
    {
        return _subscriptions.dispatch<kiv_sd_event>(KIV_EVENT_SD_QUERY_NEW_RESULT, event.value(), listener);
    }

    DiscoveryStandIn _service;
    CallDispatcher _clientDispatcher{false, LoggerRepository::getLogger("test.client")};
    CallDispatcher _protocolDispatcher{true, LoggerRepository::getLogger("test.protocol")};
    SubscriptionRegistry _subscriptions{LoggerRepository::getLogger("server.client")};
    std::unique_ptr<Function> _execute;
    std::unique_ptr<Function> _cancel;
    std::unique_ptr<Configuration> _conf;
};

const QString ImmediateStations =
    QStringLiteral("[Announcement]\nmax_start_delay=0\ndiscovery_period=2\n[Management]\n__time_factor_ONLY_FOR_FTs=1000\n");

TEST_F(Finders, StationFinderSearchesAtOnceThenByPeriodAndInterfaceEvents)
{
    configure(ImmediateStations);
    LogCapture log;
    NMSFinder finder(_clientDispatcher, _subscriptions);
    ASSERT_EQ(_service.executed.size(), 1u);
    const DiscoveryStandIn::Executed& first = _service.executed[0];
    EXPECT_EQ(first.client, finder.session().getId());
    EXPECT_FALSE(finder.session().isExternal());
    EXPECT_EQ(first.handle, 2u);
    EXPECT_EQ(first.type, QStringLiteral("_zephlane-nms._tcp"));
    EXPECT_TRUE(first.domain.isNull());
    EXPECT_EQ(first.netif, uint64_t(-1));
    EXPECT_EQ(first.backendType, int(KIV_SD_BACKEND_TYPE_DNS_SD));
    EXPECT_EQ(first.backend, 0u);
    EXPECT_TRUE(finder.isRunning());
    EXPECT_TRUE(finder.timer().isActive());
    EXPECT_EQ(finder.timer().interval(), 2000);

    // Address events alone launch nothing; IF_UP and IF_DOWN 1 to 49 each launch one, cancelling
    // the running one; the 50th logs the limit once; later ones are silent.
    finder.networkInterfaceChangedSlot(NetworkInterfaceNotifier::NEW_ADDR, QStringLiteral("eth0"));
    finder.networkInterfaceChangedSlot(NetworkInterfaceNotifier::DEL_ADDR, QStringLiteral("eth0"));
    EXPECT_EQ(_service.executed.size(), 1u);
    for (int i = 1; i <= 60; ++i)
        finder.networkInterfaceChangedSlot(i % 2 ? NetworkInterfaceNotifier::IF_UP : NetworkInterfaceNotifier::IF_DOWN,
                                           QStringLiteral("eth0"));
    EXPECT_EQ(_service.executed.size(), 50u);
    EXPECT_EQ(_service.cancelled.size(), 49u);
    EXPECT_EQ(_service.cancelled.back().second, 50u);
    EXPECT_EQ(_service.executed.back().handle, 51u);
    const QString limit = QStringLiteral("networkInterfaceChanged: the limit of 50 events per period has been reached, "
                                         "refraining from launching further SD queries this period");
    EXPECT_EQ(log.text().count(limit), 1) << log.text().toStdString();
    EXPECT_EQ(log.text().count(QStringLiteral("networkInterfaceChanged: launching new SD query")), 49);

    // A tick restores the allowance.
    finder.onTimeout();
    EXPECT_EQ(_service.executed.size(), 51u);
    finder.networkInterfaceChangedSlot(NetworkInterfaceNotifier::IF_UP, QStringLiteral("eth0"));
    EXPECT_EQ(_service.executed.size(), 52u);
    EXPECT_EQ(finder.timer().interval(), 2000);
}

TEST_F(Finders, ResultsOfTheCurrentQueryReachTheStationTableInOrder)
{
    configure(ImmediateStations);
    LogCapture log;
    NMSFinder finder(_clientDispatcher, _subscriptions);
    const quint32 id = finder.session().getId();
    finder.launchQuery();
    ASSERT_EQ(finder.currentHandle(), 3u);

    EXPECT_EQ(dispatch(ResultEvent(2, KIV_OK, {"old.example"}), id), 0);
    EXPECT_TRUE(reportedStations().empty());
    EXPECT_TRUE(log.text().contains(QStringLiteral("Received result for a query which has already been canceled, discarding")));

    EXPECT_EQ(dispatch(ResultEvent(3, KIV_OK, {"a.example", "b.example"}), id), 0);
    EXPECT_EQ(reportedStations(), (std::vector<QString>{QStringLiteral("a.example"), QStringLiteral("b.example")}));
    EXPECT_EQ(log.text().count(QStringLiteral("Found NMS in Service Discovery query...processing")), 2);
    EXPECT_TRUE(log.text().contains(QStringLiteral("server.ipc.params] SDFinder SD result: ")));

    // Completion clears running without a cancel; an error cancels.
    EXPECT_EQ(dispatch(ResultEvent(3, KIV_ERR_NO_MORE_RESOURCE), id), 0);
    EXPECT_FALSE(finder.isRunning());
    const size_t cancels = _service.cancelled.size();
    finder.launchQuery();
    EXPECT_EQ(_service.cancelled.size(), cancels);
    EXPECT_EQ(dispatch(ResultEvent(4, KIV_ERR_TIMEOUT), id), 0);
    EXPECT_FALSE(finder.isRunning());
    ASSERT_EQ(_service.cancelled.size(), cancels + 1);
    EXPECT_EQ(_service.cancelled.back(), std::make_pair(id, 4u));
}

TEST_F(Finders, AFinderThatGoesCancelsItsQueryAndHearsNothingMore)
{
    configure(ImmediateStations);
    auto finder = std::make_unique<NMSFinder>(_clientDispatcher, _subscriptions);
    const quint32 id = finder->session().getId();
    EXPECT_EQ(_subscriptions.size(), 1u);
    finder.reset();
    EXPECT_EQ(_subscriptions.size(), 0u);
    ASSERT_EQ(_service.cancelled.size(), 1u);
    EXPECT_EQ(_service.cancelled[0], std::make_pair(id, 2u));
    // Nobody listens for that client any more.
    EXPECT_EQ(dispatch(ResultEvent(2, KIV_OK, {"late.example"}), id), KIV_ERR_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(reportedStations().empty());
}

TEST_F(Finders, WithoutTheServiceTheLaunchFailsAndTheNextTriesAgain)
{
    configure(ImmediateStations);
    _clientDispatcher.unregisterFunction(_execute.get());
    LogCapture log;
    NMSFinder finder(_clientDispatcher, _subscriptions);
    EXPECT_FALSE(finder.isRunning());
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("Failed to launch service discovery, execute query failed with Requested service unavailable")))
        << log.text().toStdString();
    _clientDispatcher.registerFunction(_execute.get());
    finder.onTimeout();
    EXPECT_TRUE(finder.isRunning());
    EXPECT_EQ(_service.executed.size(), 1u);
}

TEST_F(Finders, AStartDelayWaitsAndLongPeriodsHoldToTheTimersRange)
{
    configure(QStringLiteral("[Announcement]\nmax_start_delay=3600\ndiscovery_period=4294967295\n"));
    NMSFinder finder(_clientDispatcher, _subscriptions);
    // One draw in 3600 is a multiple of the delay and searches at once.
    if (_service.executed.empty()) {
        EXPECT_TRUE(finder.timer().isActive());
        EXPECT_GT(finder.timer().interval(), 0);
        EXPECT_LE(finder.timer().interval(), 3599000);
        finder.onTimeout();
    }
    EXPECT_EQ(_service.executed.size(), 1u);
    EXPECT_EQ(finder.timer().interval(), std::numeric_limits<int>::max());
}

TEST_F(Finders, BrokerFinderHandsBrokersOnAndRestartsInACredentialsDomain)
{
    configure(QStringLiteral("[MQTT]\nbroker_discovery_max_start_delay=0\nbroker_domain=corp.example\n"));
    LogCapture log;
    BrokerFinder finder(_clientDispatcher, _protocolDispatcher, _subscriptions);
    ASSERT_EQ(_service.executed.size(), 1u);
    EXPECT_EQ(_service.executed[0].type, QStringLiteral("_zephlane-mqtt._tcp"));
    EXPECT_EQ(_service.executed[0].domain, QStringLiteral("corp.example"));
    const quint32 id = finder.session().getId();

    // Nobody takes brokers yet: dropped without an error line.
    EXPECT_EQ(dispatch(ResultEvent(2, KIV_OK, {"unheard.example"}), id), 0);
    BrokerConsumer consumer;
    FunctionIn<BrokerConsumer, kiv_sd_query_result> found(&consumer, fid::protocol::BrokerFound,
                                                          &BrokerConsumer::onBrokerFound, false);
    ASSERT_TRUE(_protocolDispatcher.registerFunction(&found));
    EXPECT_EQ(dispatch(ResultEvent(2, KIV_OK, {"mqtt1.example", "mqtt2.example"}), id), 0);
    _protocolDispatcher.unregisterFunction(&found);
    EXPECT_EQ(consumer.hosts, (std::vector<QString>{QStringLiteral("mqtt1.example"), QStringLiteral("mqtt2.example")}));
    EXPECT_EQ(consumer.external, (std::vector<bool>{false, false}));
    EXPECT_EQ(log.text().count(QStringLiteral("Found Broker in Service Discovery query...processing")), 3);

    // Credentials arrive on 0x0901 as a broadcast of their encoding.
    ClientSessionInfo client(true);
    XdrRecord<kiv_credentials> certs;
    certs.value.creds_type = 2;
    certs.value.domain = cppstrduputf8(QStringLiteral("certs.example"));
    EXPECT_EQ(_protocolDispatcher.broadcast(client, fid::protocol::ClientCredentials, encodeXdr(certs.value)), 0);
    EXPECT_EQ(_service.executed.size(), 1u);
    EXPECT_TRUE(log.text().contains(QStringLiteral(
        "MQTT Broker discovery requested, but not started. The defined credential type 2 not supported.")));
    EXPECT_EQ(_protocolDispatcher.broadcast(client, fid::protocol::ClientCredentials, QByteArray("\x01\x02", 2)),
              KIV_ERR_FAILED);
    EXPECT_EQ(_service.executed.size(), 1u);

    XdrRecord<kiv_credentials> user;
    user.value.creds_type = 1;
    user.value.domain = cppstrduputf8(QStringLiteral("users.example"));
    EXPECT_EQ(_protocolDispatcher.broadcast(client, fid::protocol::ClientCredentials, encodeXdr(user.value)), 0);
    ASSERT_EQ(_service.executed.size(), 2u);
    EXPECT_EQ(_service.executed[1].type, QStringLiteral("_zephlane-mqtt._tcp"));
    EXPECT_EQ(_service.executed[1].domain, QStringLiteral("users.example"));
    EXPECT_EQ(_service.executed[1].handle, 3u);
    EXPECT_EQ(_service.cancelled.size(), 1u);

    XdrRecord<kiv_credentials> noDomain;
    noDomain.value.creds_type = 1;
    EXPECT_EQ(_protocolDispatcher.broadcast(client, fid::protocol::ClientCredentials, encodeXdr(noDomain.value)), 0);
    ASSERT_EQ(_service.executed.size(), 3u);
    EXPECT_TRUE(_service.executed[2].domain.isNull());
}

TEST_F(Finders, BrokerFinderWithdrawsItsCredentialsFunction)
{
    configure(QStringLiteral("[MQTT]\nbroker_discovery_max_start_delay=0\n"));
    {
        BrokerFinder finder(_clientDispatcher, _protocolDispatcher, _subscriptions);
        EXPECT_EQ(_protocolDispatcher.getFunctions(fid::protocol::ClientCredentials).size(), 1u);
    }
    EXPECT_TRUE(_protocolDispatcher.getFunctions(fid::protocol::ClientCredentials).empty());
}

} // namespace
