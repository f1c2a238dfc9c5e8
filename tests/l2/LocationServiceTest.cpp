// The Location service over reports of a stand-in protocol: change masks with their civic bits,
// the best location's order, stripped removal events and empty locations.
#include "L2ServiceFixture.h"

#include <functional>

using namespace l2test;

namespace {

// Builds one protocol report for the service. The builder methods return *this so calls can be
// chained, and every string is duplicated with kivDup into memory the record holds.
struct Loc {
    XdrRecord<kiv_psb_loc_t> r;
    Loc(uint64_t proto, uint64_t netif, const char* id)
    {
        r.value.netif = netif;
        // A null id stays null; the service treats it as the same key as an empty id.
        r.value.id = id ? kivDup(id) : nullptr;
        r.value.location.proto_id = proto;
        r.value.location.netif_id = netif;
    }
    kiv_location_t& l() { return r.value.location; }
    Loc& string(const char* s)
    {
        l().string = kivDup(utf8(s));
        return *this;
    }
    Loc& elin(const char* s)
    {
        l().elin = kivDup(utf8(s));
        return *this;
    }
    Loc& civic(const char* cc, std::vector<std::pair<uint8_t, const char*>> elements)
    {
        // calloc zeroes the civic block, and the catypes array gets one extra zeroed entry beyond
        // the count.
        auto* c = static_cast<kiv_loc_civic_t*>(std::calloc(1, sizeof(kiv_loc_civic_t)));
        std::memcpy(c->country_code, cc, 2);
        c->num_catypes = uint16_t(elements.size());
        c->catypes = static_cast<kiv_loc_catype_t*>(std::calloc(elements.size() + 1, sizeof(kiv_loc_catype_t)));
        for (size_t i = 0; i < elements.size(); ++i) {
            c->catypes[i].catype = elements[i].first;
            c->catypes[i].datatype = kiv_data_type_t(0);
            c->catypes[i].u.strvalue = kivDup(utf8(elements[i].second));
            // len is the byte length of the C string, not a count of characters.
            c->catypes[i].len = uint16_t(std::strlen(elements[i].second));
        }
        l().civic = c;
        return *this;
    }
};

class LocationServiceTest : public L2ServiceFixture {
protected:
    // Broadcasts the report on the service dispatcher as a protocol would, and returns the
    // dispatcher's return code.
    int send(uint16_t id, Loc& loc) { return serviceDispatcher().broadcast(proto, id, loc.r.value); }
    int arrived(Loc& loc) { return send(fid::service::LocationArrived, loc); }
    int changed(Loc& loc) { return send(fid::service::LocationChanged, loc); }
    int departed(Loc& loc) { return send(fid::service::LocationDeparted, loc); }
    uint64_t bestNetif()
    {
        XdrRecord<kiv_location_t> best;
        const int rc = clientDispatcher().callOut(proto, fid::LocationGetBest, best.value);
        // A failed call shows up as its return code cast to uint64_t; the tests expect -16 cast
        // this way when nothing is stored.
        return rc == 0 ? best.value.netif_id : uint64_t(rc);
    }
};

} // namespace

TEST_F(LocationServiceTest, ChangeMasksWithCivicBits)
{
    struct Case {
        const char* name;
        std::function<void(Loc&)> next;
        uint64_t mask;
    };
    const std::vector<Case> cases = {
        {"CA type 3 changed", [](Loc& n) { n.civic("US", {{1, "CA"}, {3, "Oakland"}}); }, 0x604},
        {"country only", [](Loc& n) { n.civic("DE", {{1, "CA"}, {3, "Berkeley"}}); }, 0x0010000000000004ull},
        {"CA type 200 added", [](Loc& n) { n.civic("US", {{1, "CA"}, {3, "Berkeley"}, {200, "x"}}); }, 0x0000200000000004ull},
        {"CA type 7 added", [](Loc& n) { n.civic("US", {{1, "CA"}, {3, "Berkeley"}, {7, "x"}}); }, 0x4},
        {"civic gone, elin", [](Loc& n) { n.elin("5551234"); }, 0x6},
    };
    // Each case arrives with the same key and the same base location, and only the civic or ELIN
    // part of the change differs. The key departs at the end so the next case starts empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loc first(1, 3, "a");
        first.civic("US", {{1, "CA"}, {3, "Berkeley"}}).string("desk");
        ASSERT_EQ(arrived(first), 0);
        Loc next(1, 3, "a");
        next.string("desk");
        c.next(next);
        // Cleared after the arrival, so events[0] is the change event itself.
        client->events.clear();
        ASSERT_EQ(changed(next), 0);
        ASSERT_GE(client->events.size(), 1u);
        EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_LOCATION_CHANGED));
        EXPECT_EQ(client->events[0].mask, c.mask);
        ASSERT_EQ(departed(next), 0);
    }
    // A first arrival's mask is taken against an empty location.
    client->events.clear();
    Loc fresh(1, 3, nullptr);
    fresh.civic("US", {{1, "CA"}}).string("desk");
    ASSERT_EQ(arrived(fresh), 0);
    // A first arrival raises two events: the location change and then the best-location change.
    ASSERT_EQ(client->events.size(), 2u);
    EXPECT_EQ(client->events[0].mask, 0x5u);
    EXPECT_EQ(client->events[1].code, uint32_t(KIV_EVENT_BEST_LOCATION_CHANGED));
}

TEST_F(LocationServiceTest, AHandedOverReportIsKeptWhileAnotherReaderSeesItWhole)
{
    // The reader is created while no service exists and the service after it. The test relies on
    // this order for the reader to see the report before the service takes parts of it.
    locations.reset();
    ReportReader<kiv_psb_loc> reader(serviceDispatcher(), fid::service::LocationArrived);
    locations = std::make_unique<LocationService>(*clients, *protocols);
    Loc a(7, 2, "sw1@Gi0/1");
    a.civic("DE", {{1, "Bayern"}, {3, "Munich"}}).elin("911");
    // Both strings are taken before broadcastTaking, because it moves the civic part out of a.
    const QString whole = xdrToString(a.r.value);
    const QString stored = xdrToString(a.l());
    ASSERT_EQ(serviceDispatcher().broadcastTaking(proto, fid::service::LocationArrived, a.r.value), 0);
    EXPECT_EQ(a.l().civic, nullptr) << "taken, not copied";
    EXPECT_EQ(reader.seen, (std::vector<QString>{whole}));
    XdrRecord<kiv_location_list_t> all;
    ASSERT_EQ(clientDispatcher().callOut(proto, fid::LocationGetAll, all.value), 0);
    ASSERT_EQ(all.value.num_locs, 1u);
    EXPECT_EQ(xdrToString(all.value.locs[0]), stored);
    // The event carries the kept location, with the bits of what it has.
    ASSERT_EQ(client->events.size(), 2u);
    EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_LOCATION_CHANGED));
    EXPECT_TRUE(client->events[0].hasCivic && client->events[0].hasElin);
    EXPECT_NE(client->events[0].mask, 0u);
    EXPECT_EQ(bestNetif(), 2u);
    Loc gone(7, 2, "sw1@Gi0/1");
    ASSERT_EQ(departed(gone), 0);
    EXPECT_EQ(locations->storedLocations(), 0u);
}

TEST_F(LocationServiceTest, BestLocationOrderAndStrippedRemovals)
{
    Loc lldp(9, 1, "x"), odpHigh(2, 12, "x"), odpLow(2, 3, "x");
    lldp.elin("1");
    odpHigh.elin("12");
    odpLow.elin("3");
    ASSERT_EQ(arrived(lldp), 0);
    // Trace of the best location: only proto 9 gives netif 1; proto 2 on netif 12 then wins over
    // proto 9; and proto 2 on netif 3 wins over netif 12.
    EXPECT_EQ(bestNetif(), 1u);
    ASSERT_EQ(arrived(odpHigh), 0);
    EXPECT_EQ(bestNetif(), 12u);
    ASSERT_EQ(arrived(odpLow), 0);
    EXPECT_EQ(bestNetif(), 3u);

    XdrRecord<kiv_location_list_t> all;
    ASSERT_EQ(clientDispatcher().callOut(proto, fid::LocationGetAll, all.value), 0);
    ASSERT_EQ(all.value.num_locs, 3u);
    EXPECT_EQ(all.value.locs[0].netif_id, 3u);
    EXPECT_EQ(all.value.locs[2].proto_id, 9u);

    client->events.clear();
    ASSERT_EQ(departed(odpLow), 0);
    ASSERT_EQ(client->events.size(), 2u);
    // The removal's change event carries the location stripped of its ELIN, and the best location
    // falls back to netif 12.
    EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_LOCATION_CHANGED));
    EXPECT_FALSE(client->events[0].hasElin);
    EXPECT_EQ(client->events[1].code, uint32_t(KIV_EVENT_BEST_LOCATION_CHANGED));
    EXPECT_EQ(client->events[1].netifId, 12u);
    EXPECT_EQ(client->events[1].mask, 0x2u);

    ASSERT_EQ(departed(odpHigh), 0);
    client->events.clear();
    ASSERT_EQ(departed(lldp), 0);
    ASSERT_EQ(client->events.size(), 2u);
    EXPECT_EQ(client->events[1].code, uint32_t(KIV_EVENT_BEST_LOCATION_CHANGED));
    EXPECT_FALSE(client->events[1].hasElin);
    // With every report gone, getting the best location fails.
    EXPECT_EQ(bestNetif(), uint64_t(int64_t(-16)));
    // A departure never seen changes nothing.
    client->events.clear();
    ASSERT_EQ(departed(lldp), 0);
    EXPECT_TRUE(client->events.empty());
}

TEST_F(LocationServiceTest, EmptyLocationsAreNeverStored)
{
    struct Case {
        const char* name;
        uint16_t id;
    };
    // Neither an arrival nor a change for an unknown key stores a location whose only field is an
    // empty string, and neither raises an event.
    for (const Case& c : {Case{"arrival", fid::service::LocationArrived}, Case{"change of an unknown key", fid::service::LocationChanged}}) {
        SCOPED_TRACE(c.name);
        Loc empty(1, 4, "e");
        empty.string("");
        ASSERT_EQ(send(c.id, empty), 0);
        EXPECT_EQ(locations->storedLocations(), 0u);
        EXPECT_EQ(bestNetif(), uint64_t(int64_t(-16)));
        EXPECT_TRUE(client->events.empty());
    }
    // A change that empties a stored location removes it; a null and an empty id are one key.
    Loc full(1, 4, nullptr);
    full.string("room 1");
    ASSERT_EQ(arrived(full), 0);
    Loc unchanged(1, 4, "");
    unchanged.string("room 1");
    client->events.clear();
    // The arrival used a null id and this change uses an empty one; they are one key, and the
    // identical content raises no event.
    ASSERT_EQ(changed(unchanged), 0);
    EXPECT_TRUE(client->events.empty());
    Loc emptied(1, 4, "");
    // With no string at all, the change empties the stored location and removes it, raising a
    // change event and a best-location event.
    ASSERT_EQ(changed(emptied), 0);
    EXPECT_EQ(locations->storedLocations(), 0u);
    ASSERT_EQ(client->events.size(), 2u);
    EXPECT_EQ(client->events[1].code, uint32_t(KIV_EVENT_BEST_LOCATION_CHANGED));
}

TEST_F(LocationServiceTest, ListAnswerCarriesACrowdedTable)
{
    std::vector<std::unique_ptr<Loc>> all;
    for (int i = 0; i < 1100; ++i) {
        // 1100 reports under ids id-10000 to id-11099: the first 1000 use proto 1 and the last 100
        // use proto 2, all on netif 3.
        all.push_back(std::make_unique<Loc>(i < 1000 ? 1 : 2, 3, QByteArray("id-" + QByteArray::number(10000 + i)).constData()));
        all.back()->string("Building 4, floor 2");
        ASSERT_EQ(arrived(*all.back()), 0);
    }
    EXPECT_EQ(locations->storedLocations(), 1100u);
    // Only 1024 of the 1100 stored locations are listed, and the list answer carries exactly
    // those.
    EXPECT_EQ(locations->listedLocations(), 1024u);
    XdrRecord<kiv_location_list_t> list;
    ASSERT_EQ(answer(fid::LocationGetAll, QByteArray(), list), 0);
    EXPECT_EQ(list.value.num_locs, 1024u);

    // Room frees: a waiting location is listed, told as a change.
    client->events.clear();
    ASSERT_EQ(departed(*all[0]), 0);
    ASSERT_GE(client->events.size(), 2u);
    EXPECT_EQ(client->events[0].code, uint32_t(KIV_EVENT_LOCATION_CHANGED));
    EXPECT_FALSE(client->events[0].hasString) << "the removal";
    EXPECT_EQ(client->events[1].code, uint32_t(KIV_EVENT_LOCATION_CHANGED));
    EXPECT_TRUE(client->events[1].hasString) << "the arrival of a waiting one";
    EXPECT_EQ(locations->listedLocations(), 1024u);
    // The best location stays on netif 3, because every report is on that interface.
    EXPECT_EQ(bestNetif(), 3u);

    // A waiting one that leaves is no news.
    client->events.clear();
    ASSERT_EQ(departed(*all[1099]), 0);
    EXPECT_TRUE(client->events.empty());
    // Two departures, of all[0] and all[1099], leave 1100 - 2 = 1098 stored, and the list stays
    // full at 1024.
    EXPECT_EQ(locations->storedLocations(), 1098u);
    XdrRecord<kiv_location_list_t> again;
    ASSERT_EQ(answer(fid::LocationGetAll, QByteArray(), again), 0);
    EXPECT_EQ(again.value.num_locs, 1024u);
}
