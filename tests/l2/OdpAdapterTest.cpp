// The ODP adapter without interfaces: its configuration checks and write-backs, the packet
// template, the applications' needs, the group address and OUI settings, and the records a
// neighbour's packet gives the services.
#include "L2ServiceFixture.h"
#include "OutputCapture.h"

#include "l2/odp/OdpAdapter.h"
#include "l2/odp/OdpNeighborRecord.h"
#include "l2/odp/OdpSettings.h"
#include "l2/odp/OdpTlvs.h"

#include <arpa/inet.h>

using namespace l2test;
using kivtest::OutputCapture;

namespace {

// Looks up the TLV by the type a default-constructed T reports, then casts it to T. The result is
// null when the packet has no TLV of that type or when the one found is another class.
template <class T>
const T* tlvOf(const OdpPacket& p)
{
    return dynamic_cast<const T*>(p.findTlv(T().getType()));
}

class OdpAdapterTest : public L2ServiceFixture {
protected:
    // Left empty so that nothing is started before a test; each case loads its own configuration
    // through make() or start().
    void SetUp() override {}
    // The configuration must be loaded before the adapter is built, because the adapter is
    // constructed on the dispatchers of the services that start() brings up.
    std::unique_ptr<OdpAdapter> make(const char* ini)
    {
        start(ini);
        return std::make_unique<OdpAdapter>(protocols->getServiceDispatcher(), protocols->getProtocolDispatcher());
    }
    // Reads a key back from the [ODP] section so the tests can see the values the adapter wrote
    // back.
    QString odp(const char* key) { return DynConf::instance().getString("ODP", key); }
};

TEST_F(OdpAdapterTest, HoldAndConfigTimesAreCorrectedAndWrittenBack)
{
    struct Case {
        const char* ini;
        int hold;
        int period;
    };
    // Expected results: the default hold time is 180 and the default period 60. A hold time of 300
    // is lowered to 255 and one of 5 is raised to 10. A config_time of 0 is raised to 5. The
    // period is kept below the hold time: with hold 10 it is 9, and with hold 180 a config_time of
    // 200 or 255 becomes 179.
    const std::vector<Case> cases = {
        {"", 180, 60},
        {"hold_time=300\n", 255, 60},
        {"hold_time=5\n", 10, 9},
        {"hold_time=180\nconfig_time=200\n", 180, 179},
        {"config_time=0\n", 180, 5},
        {"config_time=255\n", 180, 179},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        auto adapter = make((QByteArray("[ODP]\n") + c.ini).constData());
        EXPECT_EQ(adapter->controller().period(), c.period);
        EXPECT_EQ(OdpAdapter::readHoldTime(), c.hold);
        // The hold time is only checked as written back when the case set it.
        if (QByteArray(c.ini).contains("hold_time")) {
            EXPECT_EQ(odp("hold_time").toInt(), c.hold);
        }
        // A period that differs from the default 60 is expected to be written back as config_time.
        if (c.period != 60) {
            EXPECT_EQ(odp("config_time").toInt(), c.period);
        }
        // The adapter goes before TearDown because it was built on the fixture's dispatchers; each
        // case then starts from a fresh configuration.
        adapter.reset();
        TearDown();
    }
}

TEST_F(OdpAdapterTest, TemplateFromConfigurationAndApplications)
{
    // Every interface is disabled, so start() builds the template without any agent. The middle
    // management address cannot be parsed, so two of the three are expected to remain.
    auto adapter = make("[ODP]\ninterface[*].enabled=false\n[Neighbor]\nsys_object_id=1.3.6.1.4.1.9\n"
                        "mgnt_addrs=\"192.0.2.1;nonsense;2001:db8::1\"\n");
    ClientSessionInfo client(true);
    // Needs that arrive before the first start find a template.
    kiv_sub_app_t voice{3, false, true, 100, 5, 46};
    kiv_app_info_impl_t info{utf8("phone"), {1, &voice}};
    EXPECT_EQ(adapter->appInfoSet(client, info), 0);
    ASSERT_NE(adapter->packetTemplate(), nullptr);
    EXPECT_EQ(tlvOf<CapabilitiesTlv>(*adapter->packetTemplate())->val, 144u);

    // Starting the adapter rebuilds the template from the configuration.
    ASSERT_EQ(adapter->start(), 0);
    const OdpPacket& t = *adapter->packetTemplate();
    // The time to live follows the default hold time of 180.
    EXPECT_EQ(t.timeToLive, 180);
    EXPECT_EQ(tlvOf<DeviceIdTlv>(t)->val, Layer2Adapter::systemName());
    EXPECT_EQ(tlvOf<PlatformTlv>(t)->val, QStringLiteral("KIV on Linux"));
    EXPECT_EQ(tlvOf<VersionTlv>(t)->val, Layer2Adapter::osDescription());
    // The dotted sys_object_id is compared in its encoded form, as hex.
    EXPECT_EQ(tlvOf<SysObjectIdTlv>(t)->val.toHex(), QByteArray("06062b0601040109"));
    ASSERT_NE(tlvOf<ManagementAddressTlv>(t), nullptr);
    EXPECT_EQ(tlvOf<ManagementAddressTlv>(t)->addresses.size(), 2u);
    // The applications' capabilities outlast a rebuild of the template from the configuration.
    EXPECT_EQ(tlvOf<CapabilitiesTlv>(t)->val, 144u);
    // Changing a [Neighbor] key updates the template at once, with no further call.
    DynConf::instance().setValue("Neighbor", "model_name", "desk", false);
    EXPECT_EQ(tlvOf<PlatformTlv>(*adapter->packetTemplate())->val, QStringLiteral("desk"));
    EXPECT_EQ(tlvOf<CapabilitiesTlv>(*adapter->packetTemplate())->val, 144u);
    kiv_app_info_impl_t none{utf8("phone"), {0, nullptr}};
    EXPECT_EQ(adapter->appInfoSet(client, none), 0);
    EXPECT_EQ(tlvOf<CapabilitiesTlv>(*adapter->packetTemplate())->val, 16u);

    // v2 is 81 bytes long and is used as an oversized value below.
    QByteArray v1("abc"), v2(81, 'x');
    kiv_app_spec_tlv_t good{0, 1500, 3, reinterpret_cast<unsigned char*>(v1.data())};
    kiv_app_spec_tlv_list_t list{1, &good};
    EXPECT_EQ(adapter->appTlvsSet(client, list), 0);
    // The controller's template and the adapter's template show the same list.
    EXPECT_EQ(adapter->controller().packetTemplate().appTlvs().size(), 1);
    for (kiv_app_spec_tlv_t bad : {kiv_app_spec_tlv_t{0, 999, 3, reinterpret_cast<unsigned char*>(v1.data())},
                                   kiv_app_spec_tlv_t{0, 1600, 81, reinterpret_cast<unsigned char*>(v2.data())}}) {
        // A bad entry, whether it has tag 999 or an 81-byte value, makes the whole list fail with
        // -3. The list set earlier stays in place, holding only tag 1500.
        kiv_app_spec_tlv_t pair[] = {good, bad};
        kiv_app_spec_tlv_list_t badList{2, pair};
        EXPECT_EQ(adapter->appTlvsSet(client, badList), -3);
        ASSERT_EQ(adapter->packetTemplate()->appTlvs().size(), 1);
        EXPECT_EQ(adapter->packetTemplate()->appTlvs()[0]->getType(), 1500);
    }

    // A changed identity reaches the template through the section's notification; a hold time
    // written back while the template is built does not re-enter.
    DynConf::instance().setValue("Neighbor", "chassis_name", "renamed", false);
    EXPECT_EQ(tlvOf<DeviceIdTlv>(*adapter->packetTemplate())->val, QStringLiteral("renamed"));
    DynConf::instance().setValue("ODP", "hold_time", 400, false);
    EXPECT_EQ(adapter->packetTemplate()->timeToLive, 255);
    EXPECT_EQ(odp("hold_time").toInt(), 255);
    // Stopping returns 0 and leaves the adapter not running.
    ASSERT_EQ(adapter->stop(), 0);
    EXPECT_FALSE(adapter->isRunning());
}

TEST(OdpSettings, GroupAddressAndOuiMustBeLocallyAdministered)
{
    struct Case {
        const char* text;
        bool group;
        bool oui;
    };
    // The group address must be six bytes, written with or without colons, and its first byte must
    // have both the group bit (0x01) and the local bit (0x02) set. So 03 passes, while 01 (group
    // only), 02 (local only) and a five-byte value fail. The OUI must have the local bit set and
    // the group bit clear: 0a passes with or without dashes, while 00, 0b and non-hex text fail.
    const std::vector<Case> cases = {
        {"03:4b:49:56:00:01", true, false}, {"034b49560001", true, false},  {"01:80:c2:00:00:0e", false, false},
        {"02:00:00:00:00:01", false, false}, {"03:4b:49:56:00", false, false}, {"0a4b49", false, true},
        {"0a-4b-49", false, true},            {"00000c", false, false},       {"0b4b49", false, false},
        {"zz4b49", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QByteArray address;
        // Both outputs start fresh in each case; only the return values are checked.
        uint32_t oui = 0;
        EXPECT_EQ(parseOdpGroupAddress(QString::fromLatin1(c.text), address), c.group);
        EXPECT_EQ(parseOdpSnapOui(QString::fromLatin1(c.text), oui), c.oui);
    }
}

class OdpSettingsConfigured : public L2ServiceFixture {
protected:
    void SetUp() override {}
};

TEST_F(OdpSettingsConfigured, InvalidValuesFallBackToTheDefaultsWithALine)
{
    // Both values break the local-bit rule, so the getters below fall back to the defaults.
    start("[ODP]\ngroup_address=01:80:c2:00:00:0e\nsnap_oui=00000c\n");
    // The capture starts after start(), so the two warning lines are printed by the reads below.
    OutputCapture capture;
    EXPECT_EQ(odpGroupAddress().toHex(), QByteArray("034b49560001"));
    EXPECT_EQ(odpSnapOui(), 0x0a4b49u);
    EXPECT_TRUE(capture.contains("Invalid [ODP] group_address"));
    EXPECT_TRUE(capture.contains("Invalid [ODP] snap_oui"));
    // The second configuration needs a fresh start. Here 0x03 and 0x0e both have the local bit set
    // and meet the rules, so they are taken as written.
    TearDown();
    start("[ODP]\ngroup_address=03:00:00:00:00:07\nsnap_oui=0e0000\n");
    EXPECT_EQ(odpGroupAddress().toHex(), QByteArray("030000000007"));
    EXPECT_EQ(odpSnapOui(), 0x0e0000u);
}

OdpAddressEntry* entry(const char* ip)
{
    // A new address entry on the heap, which the caller hands to an AddressTlv.
    return new OdpAddressEntry(QHostAddress(QString::fromLatin1(ip)));
}

TEST(OdpNeighborRecord, FieldsFromTheNeighboursPacket)
{
    OdpPacket p;
    p.senderAddress = QByteArray::fromHex("0a0000000002");
    p.addTlv(new DeviceIdTlv(QStringLiteral("sw")));
    p.addTlv(new PortIdTlv(QStringLiteral("Gi0/1")));
    p.addTlv(new CapabilitiesTlv(0x29));
    auto* a1 = new AddressTlv;
    a1->addAddress(entry("192.0.2.1"));
    a1->addAddress(entry("2001:db8::1"));
    auto* a2 = new AddressTlv;
    auto* bad = entry("192.0.2.9");
    bad->address.append('\0'); // five bytes marked IPv4
    a2->addAddress(bad);
    p.addTlv(a1);
    p.addTlv(a2);
    auto* vlans = new ApplianceVlanIdTlv;
    vlans->entries = {{1, 100}, {2, 200}};
    p.addTlv(vlans);
    p.addTlv(new NativeVlanTlv(10));
    p.addTlv(new ExtendedTrustTlv(0));
    p.addTlv(new CosForUntrustedPortsTlv(5));
    p.addTlv(new SysObjectIdTlv(QByteArray::fromHex("06022b81")));
    p.addTlv(new PlatformTlv(QStringLiteral("switch")));
    p.addTlv(new AppTlv(1500, QByteArray("abc")));
    p.addTlv(new SecondPortStatusTlv(7));

    XdrRecord<kiv_psb_nghbr_t> r;
    // The capture has to begin before the fill to catch the line about the five-byte address.
    OutputCapture capture;
    ASSERT_TRUE(fillOdpNeighbor(r.value, QStringLiteral("lo"), p, 42));
    const kiv_nghbr_t& n = r.value.nghbr;
    EXPECT_EQ(text(n.chassis_name), QStringLiteral("sw"));
    EXPECT_EQ(text(n.remote_if_name), QStringLiteral("Gi0/1"));
    EXPECT_EQ(n.proto_id, 42u);
    // Capability bits 0x29 in the packet come out as 0x85, both as capabilities and as enabled.
    EXPECT_EQ(n.sys_cap.capabilities, 0x85u);
    EXPECT_EQ(n.sys_cap.enabled, 0x85u);
    // The last byte of the sender address 0a0000000002.
    EXPECT_EQ(n.physical_addr.u.mac6[5], 2);
    // a1 contributes two addresses. The only entry in a2 has five bytes while marked IPv4, so it
    // is dropped with a log line.
    ASSERT_EQ(n.addresses.num_addrs, 2u);
    EXPECT_TRUE(capture.contains("ODP: Received a badly sized IPv4 addr: 5"));
    // The first address kept, the IPv4 one, also becomes the record's network address.
    EXPECT_EQ(n.net_addr.ss_family, AF_INET);
    EXPECT_EQ(n.addresses.addrs[1].ss_family, AF_INET6);
    // The two appliance VLAN entries are followed by the native VLAN 10, which is tagged with
    // app_type 255.
    ASSERT_EQ(n.vlan_info_tags.num_tags, 3u);
    EXPECT_EQ(n.vlan_info_tags.tags[0].app_type, 1);
    EXPECT_EQ(n.vlan_info_tags.tags[1].app_type, 0);
    EXPECT_EQ(n.vlan_info_tags.tags[1].vlan_id, 200);
    EXPECT_EQ(n.vlan_info_tags.tags[2].app_type, 255);
    EXPECT_EQ(n.vlan_info_tags.tags[2].vlan_id, 10);
    EXPECT_FALSE(n.ext_trust_support);
    EXPECT_EQ(n.cos, 5);
    // This SysObjectId value leaves the sysobject pointer null.
    EXPECT_EQ(n.device_info.sysobject, nullptr);
    EXPECT_EQ(text(n.device_info.model_name), QStringLiteral("switch"));
    ASSERT_EQ(n.spec_tlvs.num_tlvs, 1u);
    EXPECT_EQ(n.spec_tlvs.tlvs[0].tag, 1500);
    EXPECT_EQ(n.spec_tlvs.tlvs[0].value_len, 3u);
    // The protocol id given to the fill is copied onto each application TLV.
    EXPECT_EQ(n.spec_tlvs.tlvs[0].protocol_id, 42u);
    EXPECT_EQ(n.second_port_status, 7u);

    p.removeTlvs(0x12);
    p.addTlv(new ExtendedTrustTlv(1));
    XdrRecord<kiv_psb_nghbr_t> trusted;
    // With extended trust set to 1, the record reports trust support and a cos of 0.
    ASSERT_TRUE(fillOdpNeighbor(trusted.value, QStringLiteral("lo"), p, 42));
    EXPECT_TRUE(trusted.value.nghbr.ext_trust_support);
    EXPECT_EQ(trusted.value.nghbr.cos, 0);
}

TEST(OdpNeighborRecord, LocationPartsLaterTlvsReplaceEarlierOnes)
{
    OdpPacket p;
    p.addTlv(new DeviceIdTlv(QStringLiteral("sw")));
    p.addTlv(new PortIdTlv(QStringLiteral("p")));
    auto* first = new LocationTlv;
    first->elin = QStringLiteral("111");
    first->custom = std::make_unique<QMap<QString, QString>>();
    first->custom->insert(QStringLiteral("room"), QStringLiteral("1"));
    first->geo = std::make_unique<Geo>();
    first->geo->latUncertainty = 1;
    first->geo->lonUncertainty = 3;
    auto* second = new LocationTlv;
    second->elin = QStringLiteral("222");
    second->custom = std::make_unique<QMap<QString, QString>>();
    second->custom->insert(QStringLiteral("floor"), QStringLiteral("2"));
    second->geo = std::make_unique<Geo>();
    p.addTlv(first);
    p.addTlv(second);
    // The parts of the first TLV are released as the second replaces them (checked by the
    // sanitizer's leak check).
    XdrRecord<kiv_psb_loc_t> r;
    // Only the second TLV's parts survive: its elin, its single custom pair and its geo. civic
    // stays null because neither TLV set it.
    ASSERT_TRUE(fillOdpLocation(r.value, QStringLiteral("lo"), p, 42));
    const kiv_location_t& l = r.value.location;
    EXPECT_EQ(text(l.elin), QStringLiteral("222"));
    EXPECT_EQ(l.civic, nullptr);
    ASSERT_NE(l.custom, nullptr);
    ASSERT_EQ(l.custom->num_pairs, 1u);
    EXPECT_EQ(text(l.custom->pairs[0].name), QStringLiteral("floor"));
    ASSERT_NE(l.geospatial, nullptr);
    EXPECT_EQ(l.proto_id, 42u);

    // A packet whose only TLV is a location with just an ELIN still fills a record; every other
    // part stays null.
    OdpPacket elinOnly;
    auto* only = new LocationTlv;
    only->elin = QStringLiteral("5551234");
    elinOnly.addTlv(only);
    XdrRecord<kiv_psb_loc_t> e;
    ASSERT_TRUE(fillOdpLocation(e.value, QStringLiteral("lo"), elinOnly, 42));
    EXPECT_EQ(text(e.value.location.elin), QStringLiteral("5551234"));
    EXPECT_EQ(e.value.location.civic, nullptr);
    EXPECT_EQ(e.value.location.geospatial, nullptr);
    EXPECT_EQ(e.value.location.custom, nullptr);
}

} // namespace
