// The service-discovery service over stand-in backends: backend selection, results and final
// events, cancel, backends switched off, type discovery, and the reports it refuses.
#include "DiscoveryFixture.h"
#include "LoopbackClients.h"

#include <QCoreApplication>

using namespace kiv;
using namespace sdtest;

namespace {

using ServiceDiscovery = DiscoveryFixture;

TEST_F(ServiceDiscovery, TextHashNamesBackendsAndDomains)
{
    const struct {
        const char* text;
        uint32_t hash;
    } cases[] = {{"DNS_SD", 76780660u}, {"local", 7559548u}, {"", 0u}};
    for (const auto& c : cases)
        EXPECT_EQ(textHash(QString::fromUtf8(c.text)), c.hash) << c.text;
}

TEST_F(ServiceDiscovery, BackendsAreListedWithTheirIds)
{
    // addBackend's backends report version 3 and vendor "tests". Listing follows the order they
    // were added, with each id being textHash of the name.
    addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    StandInBackend& dhcp = addBackend("DHCP_X", KIV_SD_BACKEND_TYPE_DHCP);
    Client c(registry());
    XdrRecord<kiv_sd_backend_list_t> list;
    ASSERT_EQ(clientDispatcher().callOut(c.session, fid::ServiceDiscoveryGetBackends, list.value), 0);
    ASSERT_EQ(list.value.num_backends, 2u);
    EXPECT_EQ(list.value.backends[0].id, 76780660u);
    EXPECT_EQ(list.value.backends[0].type, uint32_t(KIV_SD_BACKEND_TYPE_DNS_SD));
    EXPECT_EQ(list.value.backends[0].version, 3u);
    EXPECT_EQ(text(list.value.backends[0].vendor_name), QStringLiteral("tests"));
    EXPECT_EQ(list.value.backends[1].id, textHash(QStringLiteral("DHCP_X")));

    // A backend whose info fails fails the listing, and is skipped by a query.
    dhcp.infoResult = KIV_ERR_FAILED;
    XdrRecord<kiv_sd_backend_list_t> failed;
    LogCapture log;
    // One backend's failing info fails the whole listing.
    EXPECT_EQ(clientDispatcher().callOut(c.session, fid::ServiceDiscoveryGetBackends, failed.value), KIV_ERR_FAILED);
    EXPECT_TRUE(log.contains("Could not get info from protocol(s)"));
    // The query still succeeds through DNS_SD alone, and DHCP_X never sees it.
    EXPECT_EQ(execute(c, 1, "_sip._udp"), 0);
    EXPECT_TRUE(log.contains("Could not get info from protocol DHCP_X"));
    EXPECT_TRUE(dhcp.executed.empty());
}

TEST_F(ServiceDiscovery, QueriesGoToTheBackendsTheyName)
{
    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    StandInBackend& dhcp = addBackend("DHCP_X", KIV_SD_BACKEND_TYPE_DHCP);
    // The [dns-sd] section's key is written "Query" and still yields "dns-text", so the key is
    // read regardless of case.
    writeTemplate(QStringLiteral("_tpl._tcp.sdt"), "[dhcp-v4]\nquery=dhcp-text\n[dns-sd]\nQuery=dns-text\n");
    const uint64_t dnsId = 76780660u;
    const struct {
        const char* name;
        const char* serviceType;
        uint32_t type;
        uint64_t backend;
        int result;
        // For each case: the expected return code, the text each backend received (null if it
        // received nothing), and a log line that must appear.
        const char* dnsText; // null: DNS_SD got nothing
        const char* dhcpText;
        const char* line;
    } cases[] = {
        {"any backend, no template", "_sip._udp", 0, 0, 0, "_sip._udp", nullptr,
         "No query format for client "},
        {"any backend, template", "_tpl._tcp", 0, 0, 0, "dns-text", "dhcp-text", nullptr},
        {"DNS-SD by type", "_tpl._tcp", 2, 0, 0, "dns-text", nullptr, nullptr},
        {"DNS-SD by id", "_sip._udp", 0, dnsId, 0, "_sip._udp", nullptr, nullptr},
        {"DHCP without template", "_sip._udp", 1, 0, KIV_ERR_INVALID_PARAMETER, nullptr, nullptr,
         "No query format for client "},
        {"unknown id", "_sip._udp", 0, 12345, KIV_ERR_SERVICE_UNAVAILABLE, nullptr, nullptr,
         "Invalid Backend Type/Id combination: type=NOT_SPEC, id=12345"},
        {"type of no backend", "_sip._udp", 7, 0, KIV_ERR_SERVICE_UNAVAILABLE, nullptr, nullptr,
         "Invalid Backend Type/Id combination: type=Unknown, id=0"},
        {"highest type", "_sip._udp", 0xFFFFFFFFu, 0, KIV_ERR_SERVICE_UNAVAILABLE, nullptr, nullptr,
         "Invalid Backend Type/Id combination: type=Unknown, id=0"},
        {"DHCP by type and DNS id", "_tpl._tcp", 1, dnsId, KIV_ERR_SERVICE_UNAVAILABLE, nullptr, nullptr,
         "Invalid Backend Type/Id combination: type=DHCP, id=76780660"},
        {"null service type", nullptr, 0, 0, KIV_ERR_INVALID_PARAMETER, nullptr, nullptr, "No query format"},
    };
    Client c(registry());
    uint32_t handle = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        dns.executed.clear();
        dhcp.executed.clear();
        LogCapture log;
        // The handle is incremented for every case, so each execute is a new query for the same
        // client.
        EXPECT_EQ(execute(c, ++handle, k.serviceType, k.type, k.backend), k.result);
        ASSERT_EQ(dns.executed.size(), k.dnsText ? 1u : 0u);
        ASSERT_EQ(dhcp.executed.size(), k.dhcpText ? 1u : 0u);
        if (k.dnsText) {
            EXPECT_EQ(dns.executed[0].specific, QString::fromLatin1(k.dnsText));
            // With no domain given, the query goes to "local".
            EXPECT_EQ(dns.executed[0].domain, QStringLiteral("local"));
        }
        if (k.dhcpText) {
            EXPECT_EQ(dhcp.executed[0].specific, QString::fromLatin1(k.dhcpText));
        }
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line));
        }
    }
    // Refused or not run, nothing waits: only the accepted ones are pending.
    EXPECT_EQ(service->pendingClientQueries(), 4u);
}

TEST_F(ServiceDiscovery, TwoBackendsGiveEveryResultAndOneFinalEvent)
{
    StandInBackend& a = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    StandInBackend& b = addBackend("DNS_SD_2", KIV_SD_BACKEND_TYPE_DNS_SD);
    Client c(registry());
    ASSERT_EQ(execute(c, 7, "_sip._udp"), 0);
    ASSERT_EQ(a.executed.size(), 1u);
    ASSERT_EQ(b.executed.size(), 1u);
    const uint64_t idA = a.executed[0].id;
    const uint64_t idB = b.executed[0].id;
    // Each backend gets its own query id for the one client query.
    EXPECT_NE(idA, idB);

    a.report(idA, "one");
    // The third argument makes b send the extension the later comment refers to.
    b.report(idB, "two", true);
    a.report(idA, "three");
    LogCapture log;
    a.complete(idA);
    settle();
    // After a completes, one backend is still outstanding, so no final event is sent yet.
    EXPECT_TRUE(log.contains("Query 0x7. Still waiting for 1 notification(s)"));
    EXPECT_EQ(c.finalEvents(), 0);
    b.complete(idB);
    settle();
    // Three instance results plus one final event.
    ASSERT_EQ(c.results.size(), 4u);
    const char* instances[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.results[i].handle, 7u);
        EXPECT_EQ(c.results[i].error, 0);
        EXPECT_EQ(c.results[i].results, 1u);
        EXPECT_EQ(c.results[i].instance, QString::fromLatin1(instances[i]));
    }
    // The backend id is set whether or not the backend sent an extension.
    EXPECT_EQ(c.results[0].backendId, 76780660u);
    EXPECT_EQ(c.results[1].backendId, textHash(QStringLiteral("DNS_SD_2")));
    // The final event carries KIV_ERR_NO_MORE_RESOURCE with a result count of 0.
    EXPECT_EQ(c.results[3].error, KIV_ERR_NO_MORE_RESOURCE);
    EXPECT_EQ(c.results[3].results, 0u);
    EXPECT_EQ(service->pendingBackendQueries(), 0u);
    EXPECT_EQ(service->pendingClientQueries(), 0u);
}

TEST_F(ServiceDiscovery, ReportsTheServiceRefuses)
{
    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    Client c(registry());
    ASSERT_EQ(execute(c, 3, "_sip._udp"), 0);
    const uint64_t id = dns.executed.at(0).id;
    LogCapture log;
    CallDispatcher& d = serviceDispatcher();
    // A report whose result pointer is null.
    kiv_sdisp_sd_query_result_t missing{id, nullptr, const_cast<char*>("DNS_SD")};
    EXPECT_EQ(d.broadcast(dns.session(), fid::service::SdQueryResult, missing), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains("reported a result without its result part"));

    kiv_psb_sd_query_result_t found{};
    found.result.net_res.type = 77; // no such arm: the result cannot be copied
    kiv_sdisp_sd_query_result_t broken{id, &found, const_cast<char*>("DNS_SD")};
    EXPECT_EQ(d.broadcast(dns.session(), fid::service::SdQueryResult, broken), KIV_ERR_FAILED);
    EXPECT_TRUE(log.contains("a result that cannot be copied is dropped"));

    kiv_psb_sd_query_result_t good{};
    kiv_sdisp_sd_query_result_t other{id, &good, const_cast<char*>("OTHER")};
    // The backend name does not match the name the query was sent to.
    EXPECT_EQ(d.broadcast(dns.session(), fid::service::SdQueryResult, other), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains("Backend result (OTHER ) not matching backend query!"));
    // The query id is one the service never issued.
    kiv_sdisp_sd_query_result_t unknown{id + 100, &good, const_cast<char*>("DNS_SD")};
    EXPECT_EQ(d.broadcast(dns.session(), fid::service::SdQueryResult, unknown), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains("Unknown query 0x" + QString::number(id + 100, 16).toStdString()));
    EXPECT_TRUE(c.results.empty()) << "nothing half-filled reaches the client";

    // A completion under another name still ends the backend query.
    kiv_sdisp_sd_query_complete_t done{id, const_cast<char*>("OTHER")};
    EXPECT_EQ(d.broadcast(dns.session(), fid::service::SdQueryCompleted, done), 0);
    EXPECT_EQ(c.finalEvents(), 1);
    // The backend query already ended, so a second completion is rejected.
    EXPECT_EQ(d.broadcast(dns.session(), fid::service::SdQueryCompleted, done), KIV_ERR_INVALID_PARAMETER);
}

TEST_F(ServiceDiscovery, CancelEndsWithoutFinalEvent)
{
    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    StandInBackend& other = addBackend("DNS_SD_2", KIV_SD_BACKEND_TYPE_DNS_SD);
    // The second backend refuses the execute, but the first one takes it, so the execute returns
    // 0.
    other.executeResult = KIV_ERR_NO_RESOURCES;
    Client c(registry());
    LogCapture log;
    ASSERT_EQ(execute(c, 5, "_sip._udp"), 0) << "one backend took it";
    EXPECT_TRUE(log.contains("Backend DNS_SD_2 refused to execute the query: Insufficient resources"));
    const uint64_t id = dns.executed.at(0).id;
    dns.cancelResult = KIV_ERR_FAILED;
    // The cancel returns 0 even though the backend's cancel failed.
    EXPECT_EQ(cancel(c, 5), 0);
    EXPECT_EQ(dns.cancelled, std::vector<uint64_t>{id});
    EXPECT_TRUE(other.cancelled.empty()) << "a refused query is never cancelled";
    EXPECT_TRUE(log.contains("Backend DNS_SDfailed to cancel the query"));
    // The key is the session id shifted left 32 bits ORed with the handle; session 3 with handle 5
    // gives 0x300000005.
    const uint64_t key = (uint64_t(c.session.getId()) << 32) | 5u;
    EXPECT_EQ(cancel(c, 5), KIV_ERR_INVALID_HANDLE);
    EXPECT_TRUE(log.contains("Trying to cancel non-existing query: 0x" + QString::number(key, 16).toStdString()));

    dns.report(id, "late");
    dns.complete(id);
    settle();
    EXPECT_TRUE(c.results.empty());
    // Both the late report and the late completion hit the removed query, so "Unknown query" is
    // logged twice.
    EXPECT_EQ(log.count("Unknown query 0x" + QString::number(id, 16).toStdString()), 2);

    // Every backend refusing gives the first refusal.
    dns.executeResult = KIV_ERR_PERMISSION_DENIED;
    // DNS_SD is asked first, so its KIV_ERR_PERMISSION_DENIED is returned, not the other backend's
    // KIV_ERR_NO_RESOURCES.
    EXPECT_EQ(execute(c, 6, "_sip._udp"), KIV_ERR_PERMISSION_DENIED);
}

TEST_F(ServiceDiscovery, QueryIdsSkipZeroWhenTheCounterWraps)
{
    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    Client c(registry());
    // Starting from max-1, the ids come out as max, then 1 (skipping 0), then 2.
    ServiceDiscoveryService::setQueryCounter(~uint64_t(0) - 1);
    for (uint32_t h = 1; h <= 3; ++h)
        ASSERT_EQ(execute(c, h, "_sip._udp"), 0);
    ASSERT_EQ(dns.executed.size(), 3u);
    EXPECT_EQ(dns.executed[0].id, ~uint64_t(0));
    EXPECT_EQ(dns.executed[1].id, 1u);
    EXPECT_EQ(dns.executed[2].id, 2u);
}

TEST_F(ServiceDiscovery, BackendSwitchedOffEndsItsQueries)
{
    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    StandInBackend& other = addBackend("OTHER", KIV_SD_BACKEND_TYPE_DNS_SD);
    Client c1(registry());
    Client c2(registry());
    // c1's query goes to DNS_SD alone, chosen by its id 76780660.
    ASSERT_EQ(execute(c1, 1, "_sip._udp", 0, 76780660u), 0);
    ASSERT_EQ(execute(c2, 1, "_sip._udp"), 0) << "on both backends";
    // A type discovery waiting for DNS_SD alone.
    other.discoverResult = KIV_ERR_FAILED;
    uint64_t request = 0;
    ASSERT_EQ(discoverTypes(c1, "local", request), 0);
    // The request id is textHash("local").
    EXPECT_EQ(request, 7559548u);

    LogCapture log;
    setEnabled("DNS_SD", false);
    // The two pending queries are c1's and the DNS_SD half of c2's.
    EXPECT_TRUE(log.contains("Backend DNS_SD has been stopped with 2 pending querie(s)"));
    EXPECT_EQ(c1.finalEvents(), 1);
    EXPECT_EQ(c2.finalEvents(), 0) << "its query still waits for the other backend";
    // DNS_SD was the only backend taking the discovery, so its stop delivers the answer at once.
    ASSERT_EQ(c1.types.size(), 1u) << "the discovery waited for nobody else";
    EXPECT_EQ(c1.types[0].first, 7559548u);
    // The other backend completes under the name "OTHER", which ends c2's query.
    other.complete(other.executed.at(0).id, "OTHER");
    settle();
    EXPECT_EQ(c2.finalEvents(), 1);

    setEnabled("DNS_SD", true);
    settle();
    // Re-enabling the backend brings no further events: each client still has just its final
    // event.
    EXPECT_EQ(c1.results.size(), 1u);
    EXPECT_EQ(c2.results.size(), 1u);
    EXPECT_TRUE(dns.cancelled.empty()) << "stopping is the protocol manager's business";
    EXPECT_EQ(service->pendingBackendQueries(), 0u);
}

TEST_F(ServiceDiscovery, TypeDiscoveryJoinsTemplateAndDiscoveredTypes)
{
    StandInBackend& refusing = addBackend("AAA", KIV_SD_BACKEND_TYPE_DNS_SD);
    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    refusing.discoverResult = KIV_ERR_NO_RESOURCES;
    writeTemplate(QStringLiteral("_b._tcp.sdt"), "[dns-sd]\nquery=b\n");
    writeTemplate(QStringLiteral("_a._udp.sdt"), "[dns-sd]\nquery=a\n");
    Client c(registry());
    Client d(registry());
    uint64_t request = 0;
    // The refusing backend answers first; the request still waits for the one that took it.
    ASSERT_EQ(discoverTypes(c, "local", request), 0);
    EXPECT_EQ(request, 7559548u);
    ASSERT_EQ(dns.discoveries.size(), 1u);
    ASSERT_EQ(discoverTypes(d, "local", request), 0) << "another client is independent";
    LogCapture log;
    // The same client asking for the same domain while its request is pending is refused with
    // KIV_ERR_INVALID_SEQUENCE.
    EXPECT_EQ(discoverTypes(c, "local", request), KIV_ERR_INVALID_SEQUENCE);
    EXPECT_TRUE(log.contains("An existing request for service types discovery on domain local is still pending."));

    dns.reportTypes(c.session.getId(), QStringLiteral("local"), {"_b._tcp", "_new._tcp", "_new._tcp"});
    dns.reportTypes(d.session.getId(), QStringLiteral("local"), {"_d._tcp"});
    settle();
    ASSERT_EQ(c.types.size(), 1u);
    // Template types come first and sorted. The reported _b._tcp duplicates a template type and
    // the repeated _new._tcp is kept once.
    EXPECT_EQ(c.types[0].second, (QStringList{"_a._udp", "_b._tcp", "_new._tcp"}));
    ASSERT_EQ(d.types.size(), 1u);
    EXPECT_EQ(d.types[0].second, (QStringList{"_a._udp", "_b._tcp", "_d._tcp"}));
    EXPECT_EQ(discoverTypes(c, "local", request), 0) << "accepted again once answered";

    // A report from a backend nobody asked.
    dns.reportTypes(c.session.getId(), QStringLiteral("local"), {"_x._tcp"}, 99);
    settle();
    EXPECT_TRUE(log.contains("ServiceDiscoveryService::typesDiscoveryResult results for unknown protocol 99"));
    EXPECT_EQ(c.types.size(), 1u);
}

TEST_F(ServiceDiscovery, TypeDiscoveryRefusals)
{
    Client c(registry());
    uint64_t request = 5;
    LogCapture log;
    // With no backends at all, the empty domain's id 0 is still written back into request.
    EXPECT_EQ(discoverTypes(c, "", request), KIV_ERR_SERVICE_UNAVAILABLE);
    EXPECT_EQ(request, 0u) << "the empty domain's id";
    EXPECT_TRUE(log.contains("No backend has been found to issue the dynamic service types discovery"));

    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD, false);
    // The backend added with false does not support type discovery, so KIV_ERR_NO_RESOURCES is
    // returned.
    EXPECT_EQ(discoverTypes(c, "local", request), KIV_ERR_NO_RESOURCES);
    EXPECT_TRUE(log.contains("DiscoverTypes: no protocols support service type discovery"));
    settle();
    EXPECT_TRUE(c.types.empty());

    // A report for a domain never asked: -5, and the empty entry it leaves is used again.
    kiv_sdisp_sd_types_discovery_t unasked{textHash(QStringLiteral("corp")), {0, nullptr}, KIV_SD_BACKEND_TYPE_DNS_SD,
                                           76780660u};
    EXPECT_EQ(serviceDispatcher().broadcast(c.session, fid::service::SdTypesDiscoveryResult, unasked),
              KIV_ERR_INVALID_HANDLE);
    StandInBackend& typed = addBackend("DNS_SD_2", KIV_SD_BACKEND_TYPE_DNS_SD);
    // "corp" is accepted again after the unasked report left its empty entry.
    EXPECT_EQ(discoverTypes(c, "corp", request), 0);
    EXPECT_EQ(typed.discoveries.size(), 1u);

    // A client that never asked has no discovery data at all.
    Client e(registry());
    // Client e never asked for a discovery, so it has no discovery data and the report fails with
    // KIV_ERR_FAILED.
    EXPECT_EQ(serviceDispatcher().broadcast(e.session, fid::service::SdTypesDiscoveryResult, unasked), KIV_ERR_FAILED);
    EXPECT_TRUE(log.contains("typesDiscoveryResult: client info does not contain type discovery data!"));
    (void)dns;
}

TEST_F(ServiceDiscovery, ClientGoneReachesEveryBackend)
{
    StandInBackend& a = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    StandInBackend& b = addBackend("DNS_SD_2", KIV_SD_BACKEND_TYPE_DNS_SD);
    Client c(registry());
    EXPECT_EQ(clientDispatcher().broadcast(c.session, fid::ClientGone), 0);
    // Each backend hears ClientGone once, with the client's session id.
    EXPECT_EQ(a.gone, std::vector<uint32_t>{c.session.getId()});
    EXPECT_EQ(b.gone, std::vector<uint32_t>{c.session.getId()});
}

} // namespace

namespace {

TEST_F(ServiceDiscovery, ReportsForAGoneClientStillClearTheTables)
{
    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    auto c = std::make_unique<Client>(registry());
    ASSERT_EQ(execute(*c, 1, "_sip._udp"), 0);
    uint64_t request = 0;
    ASSERT_EQ(discoverTypes(*c, "local", request), 0);
    const uint32_t id = c->session.getId();
    const uint64_t query = dns.executed.at(0).id;
    dns.report(query, "one");
    dns.complete(query);
    dns.reportTypes(id, QStringLiteral("local"), {"_t._tcp"});
    // The client is destroyed after its reports were posted but before they are delivered.
    c.reset();
    LogCapture log;
    settle();
    EXPECT_EQ(service->pendingBackendQueries(), 0u);
    EXPECT_EQ(service->pendingClientQueries(), 0u);
    // The reports are dropped before delivery, so neither a missing listener nor missing discovery
    // data is logged.
    EXPECT_FALSE(log.contains("Could not find listener " + std::to_string(id))) << "dropped before delivery";
    EXPECT_FALSE(log.contains("does not contain type discovery data")) << "the types report is dropped";
}

// A client killed while a result of its query is delivered: the client goes on a later turn, its
// queries end with it before its subscriptions go (the backend is told), and a report the backend
// had posted before that is dropped quietly when it arrives.
TEST_F(ServiceDiscovery, AClientKilledWhileItsResultIsDeliveredEndsItsQueries)
{
    StandInBackend& dns = addBackend("DNS_SD", KIV_SD_BACKEND_TYPE_DNS_SD);
    kivtest::LoopbackClients loopback(clientDispatcher());
    ClientSessionInfo* killed = loopback.connect();
    ASSERT_NE(killed, nullptr);
    const uint32_t id = killed->getId();
    ASSERT_EQ(kivtest::LoopbackClients::subscribe(
                  clientDispatcher(), *killed,
                  {KIV_EVENT_SD_QUERY_NEW_RESULT, KIV_EVENT_SD_SERVICE_TYPES_RESULT, KIV_EVENT_NGHBR_ALL}),
              0);
    kiv_sd_query_impl_t query{};
    query.attr.netif = 9;
    query.service_type = utf8("_sip._udp");
    query.domain_search = utf8("local");
    query.handle = 1;
    // The query goes through the client dispatcher as the loopback client itself would send it.
    ASSERT_EQ(clientDispatcher().call(*killed, fid::ServiceDiscoveryExecute, query), 0);
    ASSERT_EQ(dns.executed.size(), 1u);
    const uint64_t backendQuery = dns.executed[0].id;

    // The client is reset here, but, as checked below, its session goes only on a later turn.
    loopback.reset(*killed);
    LogCapture log;
    dns.report(backendQuery, "one", false, nullptr, true);
    EXPECT_NE(ClientSessionInfo::getClientSessionInfo(id), nullptr) << "the client goes on a later turn";
    dns.complete(backendQuery); // posted before the client goes, run after
    // Runs the posted events, including the completion posted before the client left.
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(kivtest::LoopbackClients::waitGone(id));
    settle();
    // The backend is told to cancel the dead client's query and is told that the client is gone.
    EXPECT_EQ(dns.cancelled, std::vector<uint64_t>{backendQuery});
    EXPECT_EQ(dns.gone, std::vector<uint32_t>{id});
    EXPECT_EQ(service->pendingBackendQueries(), 0u);
    EXPECT_EQ(service->pendingClientQueries(), 0u);
    EXPECT_FALSE(log.contains("Unknown query"));
    EXPECT_FALSE(log.contains("Could not find listener"));
}

} // namespace
