// The Neighbor service over a stand-in adapter: the neighbour cache, its identity and change
// masks, the endpoint's identity in [Neighbor], and the applications' needs pushed to the
// protocols.
#include "L2ServiceFixture.h"
#include "LoopbackClients.h"

#include "l2/Layer2Adapter.h"

#include "rpc/IpcLimits.h"

#include <QNetworkInterface>

#include <functional>

using namespace l2test;

namespace {

// Report builds one neighbour report in which both the outer netif and the neighbour's netif_id
// carry the interface id. The chassis and port strings are duplicated with kivDup. A null argument
// leaves the field null rather than empty, and ArrivalsKeepOneEntryPerIdentity counts that null
// port as an identity of its own.
struct Report {
    XdrRecord<kiv_psb_nghbr_t> r;
    // protoId defaults to 7. The tests pass 8 when a second protocol must report on the same
    // interface and chassis.
    Report(uint64_t netifId, const char* chassis, const char* port, uint64_t protoId = 7)
    {
        r.value.netif = netifId;
        r.value.nghbr.netif_id = netifId;
        r.value.nghbr.proto_id = protoId;
        r.value.nghbr.chassis_name = chassis ? kivDup(utf8(chassis)) : nullptr;
        r.value.nghbr.remote_if_name = port ? kivDup(utf8(port)) : nullptr;
    }
    // n() exposes the nested neighbour so a test can set fields such as mtu, sysname or
    // change_mask before the report is sent.
    kiv_nghbr_t& n() { return r.value.nghbr; }
};

class NeighborServiceTest : public L2ServiceFixture {
protected:
    // arrived, changed and departed send the same record under the three neighbour function ids,
    // with the fixture's proto session as the sender. Each returns the broadcast's result, which
    // the tests expect to be 0.
    int arrived(Report& report) { return serviceDispatcher().broadcast(proto, fid::service::NeighborArrived, report.r.value); }
    int changed(Report& report) { return serviceDispatcher().broadcast(proto, fid::service::NeighborChanged, report.r.value); }
    int departed(Report& report) { return serviceDispatcher().broadcast(proto, fid::service::NeighborDeparted, report.r.value); }
    // listAll renders each listed neighbour as "netif:chassis", for example "10:a", so list order
    // can be compared as plain strings. A failing getNeighbors is only recorded by EXPECT_EQ, and
    // whatever the list holds is still returned.
    std::vector<QString> listAll()
    {
        XdrRecord<kiv_nghbr_list_t> list;
        EXPECT_EQ(neighbors->getNeighbors(proto, list.value), 0);
        std::vector<QString> names;
        for (size_t i = 0; i < list.value.num_nghbrs; ++i)
            names.push_back(QString::number(list.value.nghbrs[i].netif_id) + QLatin1Char(':') + text(list.value.nghbrs[i].chassis_name));
        return names;
    }
    // The info points into the by-value apps vector, so the pointer stays valid for the whole
    // call.
    int setApp(ClientSessionInfo& c, const char* name, std::vector<kiv_sub_app_t> apps)
    {
        kiv_app_info_impl_t info{utf8(name), {apps.size(), apps.data()}};
        return clientDispatcher().call(c, fid::NeighborSetAppInfo, info);
    }
    // Every TLV gets 1 as its first field. Its value pointer points into the loop's reference to
    // the by-value tags copy, which lives until the call returns.
    int setTlvs(ClientSessionInfo& c, std::vector<std::pair<uint16_t, QByteArray>> tags)
    {
        std::vector<kiv_app_spec_tlv_t> tlvs;
        for (auto& t : tags)
            tlvs.push_back({1, t.first, uint32_t(t.second.size()), reinterpret_cast<unsigned char*>(t.second.data())});
        kiv_app_spec_tlv_list_t list{tlvs.size(), tlvs.data()};
        return clientDispatcher().call(c, fid::NeighborSetAppTlvs, list);
    }
    // storedTlvs reduces each stored TLV to its tag and length, so "zzz" under tag 1009 compares
    // as {1009, 3}.
    std::vector<std::pair<uint16_t, uint32_t>> storedTlvs()
    {
        XdrRecord<kiv_app_spec_tlv_list_t> list;
        EXPECT_EQ(neighbors->getAppTlvs(proto, list.value), 0);
        std::vector<std::pair<uint16_t, uint32_t>> out;
        for (size_t i = 0; i < list.value.num_tlvs; ++i)
            out.push_back({list.value.tlvs[i].tag, list.value.tlvs[i].value_len});
        return out;
    }
};

// The default vlan 10, priority 5 and dscp 46 lie inside the ranges the tests accept. Vlan 4095,
// priority 8 and dscp 64 are refused with -4.
kiv_sub_app_t subApp(uint8_t type, uint16_t vlan = 10, uint8_t prio = 5, uint8_t dscp = 46)
{
    return kiv_sub_app_t{type, false, true, vlan, prio, dscp};
}

} // namespace

// A neighbour's identity is its interface, protocol, chassis and port. Two arrivals with the same
// identity give one cache entry and one event, and the entry takes the later report's content.
TEST_F(NeighborServiceTest, ArrivalsKeepOneEntryPerIdentity)
{
    Report a(3, "sw1", "Gi0/1");
    ASSERT_EQ(arrived(a), 0);
    Report again(3, "sw1", "Gi0/1");
    again.n().mtu = 1400;
    ASSERT_EQ(arrived(again), 0);
    // The repeated arrival raised no second KIV_EVENT_NGHBR_ARRIVED.
    ASSERT_EQ(client->events.size(), 1u);
    EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_NGHBR_ARRIVED));
    XdrRecord<kiv_nghbr_list_t> list;
    ASSERT_EQ(neighbors->getNeighbors(proto, list.value), 0);
    ASSERT_EQ(list.value.num_nghbrs, 1u);
    // The cached entry carries mtu 1400 from the second report, not the first report's value.
    EXPECT_EQ(list.value.nghbrs[0].mtu, 1400u);

    // Another interface, another protocol, a null port: each a neighbour of its own.
    Report otherIf(4, "sw1", "Gi0/1");
    Report otherProto(3, "sw1", "Gi0/1", 8);
    Report nullPort(3, "sw1", nullptr);
    // Each of these three differs from the first in one identity part, so the cache grows from 1
    // to 4 and each adds one arrival event.
    for (Report* r : {&otherIf, &otherProto, &nullPort})
        ASSERT_EQ(arrived(*r), 0);
    EXPECT_EQ(neighbors->cachedNeighbors(), 4u);
    EXPECT_EQ(client->events.size(), 4u);
    // A departure is matched by the full identity, null port included, so only the nullPort entry
    // leaves: 4 becomes 3.
    Report nullAgain(3, "sw1", nullptr);
    ASSERT_EQ(departed(nullAgain), 0);
    EXPECT_EQ(neighbors->cachedNeighbors(), 3u);
    EXPECT_EQ(client->events.back().code, uint32_t(KIV_EVENT_NGHBR_DEPARTED));
}

TEST_F(NeighborServiceTest, AHandedOverReportIsKeptWhileOtherReadersSeeItWhole)
{
    // A reader registered before the service: the service is the last and keeps the report's
    // own content; the reader saw the report whole.
    neighbors.reset();
    ReportReader<kiv_psb_nghbr> before(serviceDispatcher(), fid::service::NeighborArrived);
    neighbors = std::make_unique<NeighborService>(*clients, *protocols);
    Report a(3, "sw1", "Gi0/1");
    a.n().mtu = 1400;
    a.n().device_info.sysname = kivDup(utf8("core"));
    const QString wholeA = xdrToString(a.r.value);
    // storedA is taken from the neighbour alone before the broadcast, to compare with what the
    // service keeps once it has taken the content.
    const QString storedA = xdrToString(a.n());
    ASSERT_EQ(serviceDispatcher().broadcastTaking(proto, fid::service::NeighborArrived, a.r.value), 0);
    // After a taking broadcast in which the service is last, the report's strings are null.
    EXPECT_EQ(a.n().chassis_name, nullptr) << "taken, not copied";
    EXPECT_EQ(a.n().device_info.sysname, nullptr);

    // A reader after the service: the service copies, and the reader (last) reads it as well.
    ReportReader<kiv_psb_nghbr> after(serviceDispatcher(), fid::service::NeighborArrived);
    Report b(3, "sw2", "Gi0/2");
    b.n().mtu = 9000;
    const QString wholeB = xdrToString(b.r.value);
    ASSERT_EQ(serviceDispatcher().broadcastTaking(proto, fid::service::NeighborArrived, b.r.value), 0);
    EXPECT_EQ(xdrToString(b.r.value), wholeB);

    // The early reader saw both reports whole. The late reader saw only b, because it registered
    // after a was sent.
    EXPECT_EQ(before.seen, (std::vector<QString>{wholeA, wholeB}));
    EXPECT_EQ(after.seen, (std::vector<QString>{wholeB}));
    XdrRecord<kiv_nghbr_list_t> list;
    ASSERT_EQ(neighbors->getNeighbors(proto, list.value), 0);
    ASSERT_EQ(list.value.num_nghbrs, 2u);
    // Both neighbours are on interface 3, so they are listed in arrival order: a, then b.
    EXPECT_EQ(xdrToString(list.value.nghbrs[0]), storedA);
    EXPECT_EQ(xdrToString(list.value.nghbrs[1]), xdrToString(b.n()));
    ASSERT_EQ(client->events.size(), 2u);
    EXPECT_EQ(client->events[0].chassis, QStringLiteral("sw1"));
    EXPECT_EQ(client->events[1].chassis, QStringLiteral("sw2"));
    // The kept neighbour goes as any other.
    Report goneA(3, "sw1", "Gi0/1");
    ASSERT_EQ(departed(goneA), 0);
    EXPECT_EQ(listAll(), (std::vector<QString>{QStringLiteral("3:sw2")}));
}

// Each case changes one field of an otherwise identical report and expects the mask of the change
// event. net_addr and addresses share bit 0x0002. Mtu and cos together set two bits, 0x0808. A
// report that differs only in its own change_mask raises no event.
TEST_F(NeighborServiceTest, ChangeMasksFieldByField)
{
    struct Case {
        const char* name;
        std::function<void(kiv_nghbr_t&)> change;
        uint32_t mask;
    };
    // Only ss_family is set. The "addresses" case copies this value into a one-element calloc'd
    // array.
    kiv_netaddr_t addr{};
    addr.ss_family = AF_INET;
    const std::vector<Case> cases = {
        {"physical address", [](kiv_nghbr_t& n) { n.physical_addr.hw_family = 1; n.physical_addr.u.mac6[5] = 1; }, 0x0001},
        {"net_addr", [](kiv_nghbr_t& n) { n.net_addr.ss_family = AF_INET; }, 0x0002},
        {"addresses", [&](kiv_nghbr_t& n) { n.addresses.num_addrs = 1; n.addresses.addrs = static_cast<kiv_netaddr_t*>(std::calloc(1, sizeof addr)); *n.addresses.addrs = addr; }, 0x0002},
        {"local port", [](kiv_nghbr_t& n) { n.local_if_name = kivDup(utf8("eth9")); }, 0x0004},
        {"mtu and cos", [](kiv_nghbr_t& n) { n.mtu = 1500; n.cos = 5; }, 0x0808},
        {"capabilities", [](kiv_nghbr_t& n) { n.sys_cap.capabilities = 0x10; }, 0x0010},
        {"duplex", [](kiv_nghbr_t& n) { n.phy_layer_info.full_duplex = true; }, 0x0020},
        {"model", [](kiv_nghbr_t& n) { n.device_info.model_name = kivDup(utf8("m")); }, 0x0080},
        {"trust", [](kiv_nghbr_t& n) { n.ext_trust_support = true; }, 0x0100},
        {"second port", [](kiv_nghbr_t& n) { n.second_port_status = 3; }, 0x0400},
        {"only change_mask", [](kiv_nghbr_t& n) { n.change_mask = 0x55; }, 0},
    };
    // Each pass arrives the base report and clears the events, so only the change's event is
    // counted. It then departs, so the next case starts from an empty cache.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Report base(5, "sw", "p1");
        ASSERT_EQ(arrived(base), 0);
        client->events.clear();
        Report next(5, "sw", "p1");
        c.change(next.n());
        ASSERT_EQ(changed(next), 0);
        if (c.mask == 0) {
            EXPECT_TRUE(client->events.empty());
        } else {
            ASSERT_EQ(client->events.size(), 1u);
            EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_NGHBR_CHANGED));
            EXPECT_EQ(client->events[0].mask, c.mask);
        }
        Report gone(5, "sw", "p1");
        ASSERT_EQ(departed(gone), 0);
    }
    // A change of a neighbour never seen adds nothing.
    client->events.clear();
    Report unknown(5, "other", "p1");
    ASSERT_EQ(changed(unknown), 0);
    EXPECT_EQ(neighbors->cachedNeighbors(), 0u);
    EXPECT_TRUE(client->events.empty());
}

// The list is sorted by interface id and, within an interface, by arrival. b arrived second but
// comes first as "2:b", ahead of "10:a" and "10:c".
TEST_F(NeighborServiceTest, ListsByInterfaceThenArrivalAndChecksInterfaceIds)
{
    Report a(10, "a", "p"), b(2, "b", "p"), c(10, "c", "p");
    for (Report* r : {&a, &b, &c})
        ASSERT_EQ(arrived(*r), 0);
    EXPECT_EQ(listAll(), (std::vector<QString>{"2:b", "10:a", "10:c"}));

    XdrRecord<kiv_nghbr_list_t> list;
    EXPECT_EQ(neighbors->getNeighborByIf(proto, 10, list.value), 0);
    EXPECT_EQ(list.value.num_nghbrs, 2u);
    // The host's loopback index is looked up through Qt. Asking for that interface succeeds with 0
    // and an empty list.
    const int lo = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
    struct Case {
        uint64_t id;
        int result;
    };
    // 0x80000000 is above the int range. 0x100000002 has low 32 bits of 2, and interface 2 holds
    // b, yet the expected answer is -5 with no neighbours, so the id is not cut to 32 bits. 999999
    // also expects -5.
    for (const Case& k : {Case{0x80000000ull, -5}, Case{0x100000002ull, -5}, Case{999999, -5}, Case{uint64_t(lo), 0}}) {
        SCOPED_TRACE(k.id);
        XdrRecord<kiv_nghbr_list_t> out;
        EXPECT_EQ(neighbors->getNeighborByIf(proto, k.id, out.value), k.result);
        // Even on -5 the out list is left empty.
        EXPECT_EQ(out.value.num_nghbrs, 0u);
    }
}

// The [Neighbor] defaults are written to DynConf when the service is created. GetEndpointInfo
// returns them before any set.
TEST_F(NeighborServiceTest, EndpointIdentityDefaultsAndChecks)
{
    // The defaults exist from the service's creation, before any client call.
    EXPECT_EQ(DynConf::instance().getString("Neighbor", "chassis_name"), Layer2Adapter::systemName());
    XdrRecord<kiv_endpoint_info_t> info;
    ASSERT_EQ(clientDispatcher().callOut(proto, fid::NeighborGetEndpointInfo, info.value), 0);
    EXPECT_EQ(text(info.value.chassis_name), Layer2Adapter::systemName());
    EXPECT_EQ(text(info.value.device_info.model_name), QStringLiteral("KIV on Linux"));
    EXPECT_EQ(text(info.value.device_info.sw_rev), Layer2Adapter::osDescription());
    // sysname and asset_id have no default and come back null.
    EXPECT_EQ(info.value.device_info.sysname, nullptr);
    EXPECT_EQ(info.value.device_info.asset_id, nullptr);

    // Only chassis, model, sw_rev and serialno are set. The other strings stay null.
    kiv_endpoint_info_t set{};
    set.chassis_name = utf8("desk-7");
    set.device_info.model_name = utf8("phone");
    set.device_info.sw_rev = utf8("2.1");
    set.device_info.serialno = utf8("S1");
    ASSERT_EQ(clientDispatcher().call(proto, fid::NeighborSetEndpointInfo, set), 0);
    // A successful set writes through to the DynConf keys chassis_name and serial_no.
    EXPECT_EQ(DynConf::instance().getString("Neighbor", "chassis_name"), QStringLiteral("desk-7"));
    EXPECT_EQ(DynConf::instance().getString("Neighbor", "serial_no"), QStringLiteral("S1"));

    struct Case {
        const char* name;
        std::function<void(kiv_endpoint_info_t&)> spoil;
        int result;
    };
    // A null or empty chassis, or a null model, gives -3. A newline or an escape character in any
    // string gives -4, here in asset_id and in chassis.
    const std::vector<Case> cases = {
        {"no chassis", [](kiv_endpoint_info_t& e) { e.chassis_name = nullptr; }, -3},
        {"empty chassis", [](kiv_endpoint_info_t& e) { e.chassis_name = utf8(""); }, -3},
        {"no model", [](kiv_endpoint_info_t& e) { e.device_info.model_name = nullptr; }, -3},
        {"line break", [](kiv_endpoint_info_t& e) { e.device_info.asset_id = utf8("a\n[Services]"); }, -4},
        {"escape", [](kiv_endpoint_info_t& e) { e.chassis_name = utf8("x\x1b"); }, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // bad starts as a copy of set's pointers, and spoil replaces a single field.
        kiv_endpoint_info_t bad = set;
        c.spoil(bad);
        EXPECT_EQ(clientDispatcher().call(proto, fid::NeighborSetEndpointInfo, bad), c.result);
        // After every refused set the stored chassis is still desk-7, so nothing is written.
        EXPECT_EQ(DynConf::instance().getString("Neighbor", "chassis_name"), QStringLiteral("desk-7"));
    }
    // Multi-client mode is on by default: no SNMP information from clients.
    kiv_nghbr_snmp_info_t snmp{};
    EXPECT_EQ(clientDispatcher().call(proto, fid::NeighborSetSnmpInfo, snmp), -11);
}

TEST_F(NeighborServiceTest, ApplicationNeedsConflictsAndCollation)
{
    adapter = std::make_unique<StandInAdapter>(*protocols);
    ClientSessionInfo first(true), second(true);
    ASSERT_EQ(setApp(first, "a", {subApp(3)}), 0);
    // Type 3 is already held by the first client, so the second gets -1 and nothing is pushed.
    EXPECT_EQ(setApp(second, "b", {subApp(3)}), -1);
    ASSERT_EQ(adapter->infos.size(), 1u);
    // The combined push joins the names in client order, "a,b". Types follow client order and then
    // request order, giving 3, 1, 2.
    EXPECT_EQ(setApp(first, "a", {subApp(3), subApp(1)}), 0);
    EXPECT_EQ(setApp(second, "b", {subApp(2)}), 0);
    ASSERT_EQ(adapter->infos.size(), 3u);
    EXPECT_EQ(adapter->infos.back().name, QStringLiteral("a,b"));
    EXPECT_EQ(adapter->infos.back().types, (std::vector<uint8_t>{3, 1, 2}));

    struct Case {
        const char* name;
        std::vector<kiv_sub_app_t> apps;
        int result;
    };
    // Each case is refused, and the earlier accepted needs of "b" stay as they were.
    const std::vector<Case> cases = {
        {"type 0", {subApp(0)}, -4},          {"type 255", {subApp(255)}, -4},     {"vlan 4095", {subApp(4, 4095)}, -4},
        {"priority 8", {subApp(4, 1, 8)}, -4}, {"dscp 64", {subApp(4, 1, 1, 64)}, -4}, {"twice", {subApp(4), subApp(4)}, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setApp(second, "b", c.apps), c.result);
    }
    // No refused call pushed anything.
    EXPECT_EQ(adapter->infos.size(), 3u);

    // A departed client's needs leave the combined information.
    ASSERT_EQ(clientDispatcher().broadcast(first, fid::ClientGone), 0);
    EXPECT_EQ(adapter->infos.back().name, QStringLiteral("b"));
    ASSERT_EQ(clientDispatcher().broadcast(second, fid::ClientGone), 0);
    EXPECT_TRUE(adapter->infos.back().nullName);
    EXPECT_TRUE(adapter->infos.back().types.empty());
}

TEST_F(NeighborServiceTest, ApplicationTlvsOwnersAndPushes)
{
    adapter = std::make_unique<StandInAdapter>(*protocols);
    ClientSessionInfo first(true), second(true);
    // The second client's 1009 replaces the first's. The store keeps one entry per tag, with
    // length 3 from "zzz", not 2 from "yy".
    ASSERT_EQ(setTlvs(first, {{1007, "x"}, {1009, "yy"}}), 0);
    ASSERT_EQ(setTlvs(second, {{1009, "zzz"}}), 0);
    EXPECT_EQ(storedTlvs(), (std::vector<std::pair<uint16_t, uint32_t>>{{1007, 1}, {1009, 3}}));
    EXPECT_EQ(adapter->tlvLists.back(), (std::vector<uint16_t>{1007, 1009}));

    // Out of range or too long: refused whole, nothing changes.
    for (auto bad : {std::pair<uint16_t, QByteArray>{999, "a"}, {2000, "a"}, {1500, QByteArray(81, 'v')}}) {
        EXPECT_EQ(setTlvs(first, {{1001, "ok"}, bad}), -3);
        EXPECT_EQ(storedTlvs().size(), 2u);
    }
    // The count is taken before the departure, so the check below shows that exactly one push
    // follows it.
    const size_t pushes = adapter->tlvLists.size();
    // The departed client's TLVs are no longer advertised.
    ASSERT_EQ(clientDispatcher().broadcast(second, fid::ClientGone), 0);
    EXPECT_EQ(storedTlvs(), (std::vector<std::pair<uint16_t, uint32_t>>{{1007, 1}}));
    ASSERT_EQ(adapter->tlvLists.size(), pushes + 1);
    EXPECT_EQ(adapter->tlvLists.back(), (std::vector<uint16_t>{1007}));
}

// A subscriber killed while a neighbour event from the network is delivered to it: the others
// still get the event, and the killed one goes on a later turn, its needs with it.
TEST_F(NeighborServiceTest, ASubscriberKilledDuringAnEventGoesOnALaterTurn)
{
    adapter = std::make_unique<StandInAdapter>(*protocols);
    // The loopback client is a real connected session that subscribes to neighbour, location and
    // HS status events and sets its own needs.
    kivtest::LoopbackClients loopback(clientDispatcher());
    ClientSessionInfo* killed = loopback.connect();
    ASSERT_NE(killed, nullptr);
    const uint32_t id = killed->getId();
    ASSERT_EQ(kivtest::LoopbackClients::subscribe(clientDispatcher(), *killed,
                                                  {KIV_EVENT_NGHBR_ALL, KIV_EVENT_LOCATION_ALL, KIV_EVENT_HS_STATUS}),
              0);
    ASSERT_EQ(setApp(*killed, "killed", {subApp(3)}), 0);
    // later subscribes after the killed client, so delivery reaches it only if the broadcast goes
    // on past the failed one.
    EventClient later(clients->getSubscriptionRegistry());
    // reset drops the loopback connection, so delivery to that client fails during the next
    // neighbour event.
    loopback.reset(*killed);
    Report r(1, "switch", "port1");
    EXPECT_EQ(arrived(r), 0);
    EXPECT_NE(ClientSessionInfo::getClientSessionInfo(id), nullptr) << "the client goes on a later turn";
    EXPECT_EQ(client->events.size(), 1u);
    EXPECT_EQ(later.events.size(), 1u);
    // waitGone returns once the session has been removed. Only then does the last push lose the
    // killed client's needs.
    ASSERT_TRUE(kivtest::LoopbackClients::waitGone(id));
    EXPECT_TRUE(adapter->infos.back().nullName) << "the killed client's needs are no longer advertised";
    EXPECT_EQ(departed(r), 0);
    EXPECT_EQ(later.events.size(), 2u);
}

TEST_F(NeighborServiceTest, ProtocolStartPushesOnlyForLayer2Protocols)
{
    adapter = std::make_unique<StandInAdapter>(*protocols);
    struct Case {
        const char* protocol;
        size_t pushes;
    };
    // A session tagged RSVP triggers no push. A session tagged LLDP, or one without ProtoInfo,
    // triggers one info push and one TLV push.
    for (const Case& c : {Case{"RSVP", 0}, Case{"LLDP", 1}, Case{nullptr, 1}}) {
        SCOPED_TRACE(c.protocol ? c.protocol : "none");
        ClientSessionInfo session(true);
        if (c.protocol)
            session.setData(ProtoInfo::clientDataKey, new ProtoInfo(QString::fromLatin1(c.protocol)));
        adapter->infos.clear();
        adapter->tlvLists.clear();
        ASSERT_EQ(serviceDispatcher().broadcast(session, fid::service::ProtocolStarted), 0);
        EXPECT_EQ(adapter->infos.size(), c.pushes);
        EXPECT_EQ(adapter->tlvLists.size(), c.pushes);
    }
}

// All 1100 neighbours are cached, but only 1024 are listed, and only the listed ones raise arrival
// events. The listed ones are all 1000 of protocol 7 plus odp-0 to odp-23, so index 1023 is
// odp-23.
TEST_F(NeighborServiceTest, ListAnswerCarriesACrowdedTable)
{
    // 1000 neighbours of one protocol and 100 of another on one interface: each protocol within
    // its own cap, together more than one answer's list holds.
    std::vector<std::unique_ptr<Report>> first, second;
    for (int i = 0; i < 1000; ++i) {
        first.push_back(std::make_unique<Report>(3, QByteArray("lldp-" + QByteArray::number(i)).constData(), "p1", 7));
        ASSERT_EQ(arrived(*first.back()), 0);
    }
    for (int i = 0; i < 100; ++i) {
        second.push_back(std::make_unique<Report>(3, QByteArray("odp-" + QByteArray::number(i)).constData(), "p1", 8));
        ASSERT_EQ(arrived(*second.back()), 0);
    }
    EXPECT_EQ(neighbors->cachedNeighbors(), 1100u);
    EXPECT_EQ(neighbors->listedNeighbors(), 1024u);
    EXPECT_EQ(client->events.size(), 1024u) << "no arrival event for a neighbour held back";

    XdrRecord<kiv_nghbr_list_t> all;
    // answer goes through the client call path. Both the full list and the interface 3 list carry
    // the 1024 listed neighbours.
    ASSERT_EQ(answer(fid::NeighborGetNeighbors, QByteArray(), all), 0);
    ASSERT_EQ(all.value.num_nghbrs, 1024u);
    EXPECT_EQ(text(all.value.nghbrs[1023].chassis_name), QStringLiteral("odp-23"));
    XdrRecord<kiv_nghbr_list_t> byIf;
    ASSERT_EQ(answer(fid::NeighborGetNeighborByIf, encodeXdr(uint64_t(3)), byIf), 0);
    EXPECT_EQ(byIf.value.num_nghbrs, 1024u);

    // Room frees: the waiting neighbours are listed in arrival order, each as an arrival.
    client->events.clear();
    // 50 departures free 50 places. odp-24 to odp-73 become listed, each as an arrival event,
    // which makes 100 events with the departures.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(departed(*first[size_t(i)]), 0);
    ASSERT_EQ(client->events.size(), 100u);
    size_t departures = 0;
    std::vector<QString> listedNow;
    for (const auto& e : client->events) {
        if (e.code == uint32_t(KIV_EVENT_NGHBR_DEPARTED))
            ++departures;
        else if (e.code == uint32_t(KIV_EVENT_NGHBR_ARRIVED))
            listedNow.push_back(e.chassis);
    }
    EXPECT_EQ(departures, 50u);
    ASSERT_EQ(listedNow.size(), 50u);
    EXPECT_EQ(listedNow.front(), QStringLiteral("odp-24"));
    EXPECT_EQ(listedNow.back(), QStringLiteral("odp-73"));
    EXPECT_EQ(neighbors->listedNeighbors(), 1024u);

    // A waiting neighbour's change and departure are no news: clients never saw it.
    client->events.clear();
    // odp-99 and odp-98 are still waiting, so their change and departure raise nothing. The cache
    // falls from 1100 to 1049 after the 50 departures and the 1 departure here.
    Report changedOne(3, "odp-99", "p1", 8);
    changedOne.n().mtu = 9000;
    ASSERT_EQ(changed(changedOne), 0);
    ASSERT_EQ(departed(*second[98]), 0);
    EXPECT_TRUE(client->events.empty());
    EXPECT_EQ(neighbors->cachedNeighbors(), 1049u);
    XdrRecord<kiv_nghbr_list_t> again;
    ASSERT_EQ(answer(fid::NeighborGetNeighbors, QByteArray(), again), 0);
    EXPECT_EQ(again.value.num_nghbrs, 1024u);
}

// 400 neighbours is below the 1024 cap, so the limit here comes from size alone. Between 200 and
// 260 of them fit.
TEST_F(NeighborServiceTest, ListAnswerStaysWithinOneMessage)
{
    // Neighbours of about 4 KiB each: the message limit decides how many one answer carries.
    const std::string name(4000, 'n');
    std::vector<std::unique_ptr<Report>> reports;
    for (int i = 0; i < 400; ++i) {
        reports.push_back(std::make_unique<Report>(3, QByteArray("big-" + QByteArray::number(i)).constData(), "p1"));
        reports.back()->n().device_info.sysname = kivDup(utf8(name.c_str()));
        ASSERT_EQ(arrived(*reports.back()), 0);
    }
    const size_t listed = neighbors->listedNeighbors();
    EXPECT_GT(listed, 200u);
    EXPECT_LT(listed, 260u);
    XdrRecord<kiv_nghbr_list_t> all;
    qsizetype bytes = 0;
    ASSERT_EQ(answer(fid::NeighborGetNeighbors, QByteArray(), all, &bytes), 0);
    EXPECT_EQ(all.value.num_nghbrs, listed);
    // The answer's encoded size plus a 1024-byte margin stays within
    // IpcLimits::DefaultMaxMessageSize.
    EXPECT_LE(uint64_t(bytes) + 1024, IpcLimits::DefaultMaxMessageSize);

    // A listed neighbour that grows past the room left leaves the list, and a waiting one that
    // fits takes its place.
    client->events.clear();
    // big-0 grows to 40000 bytes and leaves the list. big-0 to big-(listed-1) were listed, so the
    // first waiting one is big-<listed>, and it arrives in its place. The listed count stays the
    // same.
    const std::string bigger(40000, 'g');
    Report grown(3, "big-0", "p1");
    grown.n().device_info.sysname = kivDup(utf8(bigger.c_str()));
    ASSERT_EQ(changed(grown), 0);
    ASSERT_EQ(client->events.size(), 2u);
    EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_NGHBR_DEPARTED));
    EXPECT_EQ(client->events[0].chassis, QStringLiteral("big-0"));
    EXPECT_EQ(client->events[1].code, uint32_t(KIV_EVENT_NGHBR_ARRIVED));
    EXPECT_EQ(client->events[1].chassis, QStringLiteral("big-") + QString::number(listed));
    XdrRecord<kiv_nghbr_list_t> after;
    ASSERT_EQ(answer(fid::NeighborGetNeighbors, QByteArray(), after, &bytes), 0);
    EXPECT_EQ(after.value.num_nghbrs, listed);
    EXPECT_LE(uint64_t(bytes) + 1024, IpcLimits::DefaultMaxMessageSize);
}
