/*
 * Encodes LLDP frames with the project's own encoder, writes them to a pcap file and has tshark
 * dissect them. A first tshark run filters for malformed frames or expert warnings and must print
 * nothing. A second, verbose run must show each listed field value. The fixture skips every test
 * when tshark is not on the PATH.
 */
#include "LldpTestPackets.h"

#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kiv;
using l2test::hex;

namespace {

// The four mandatory TLVs in wire order, ending with the end TLV, with the time to live as given.
std::unique_ptr<LldpPacket> basic(unsigned short ttl)
{
    auto p = std::make_unique<LldpPacket>();
    p->mandatoryTlvs.emplace_back(new ChassisIdLldpTlv(4, hex("020000aabbcc")));
    p->mandatoryTlvs.emplace_back(new PortIdLldpTlv(3, hex("020000aabbcc")));
    p->mandatoryTlvs.emplace_back(new TimeToLiveLldpTlv(ttl));
    p->mandatoryTlvs.emplace_back(new EndOfLldpTlv);
    return p;
}

// An endpoint of class I: capabilities, MAC/PHY and inventory, no policy.
std::unique_ptr<LldpPacket> classOne()
{
    auto p = basic(120);
    // The MED capability TLV goes with the mandatory TLVs, as with SysCap and MAC/PHY.
    p->mandatoryTlvs.emplace_back(new SysCapLldpTlv(0x0080, 0x0080));
    p->mandatoryTlvs.emplace_back(new MacPhyConfStatusLldpTlv(false, false, 0, 0));
    p->mandatoryTlvs.emplace_back(new LldpMedCapTlv(0x0021, 1));
    p->optionalTlvs.emplace_back(new SysNameLldpTlv(QStringLiteral("class-one")));
    p->optionalTlvs.emplace_back(new SoftwareRevLldpTlv(QStringLiteral("4.2.0")));
    return p;
}

// Management addresses with long OIDs up to an LLDPDU of exactly 1500 bytes.
std::unique_ptr<LldpPacket> fullSize()
{
    auto p = basic(300);
    PacketSizer sizer;
    // Starts from the encoded size of the basic packet, so the loop only counts the TLVs it adds.
    p->encode(sizer);
    int size = sizer.getSize();
    for (uint8_t host = 1; size < 1500; ++host) {
        const int room = 1500 - size;
        // A TLV of 2 + 8 + 4 + OID bytes; the OID is 1.3.6.1.4.1 and a run of arcs of 1.
        int oidSize = std::min(128, room - 14);
        // Shrinks the OID by 15 when the room left after this TLV would be 1 to 14 bytes, too
        // little for one more TLV. Example: room 150 gives an OID of 128 with 8 bytes left, so 113
        // is used, leaving 23; the next pass then takes an OID of 9 and ends at exactly 1500.
        if (room - (14 + oidSize) > 0 && room - (14 + oidSize) < 15)
            oidSize -= 15;
        const QByteArray oid = hex("2b06010401") + QByteArray(oidSize - 5, '\x01');
        // The host number makes each address and interface number differ between TLVs.
        p->optionalTlvs.emplace_back(new MgmtAddrLldpTlv(1, QByteArray::fromHex("c00002") + char(host), 2, host, oid));
        // Size is tracked by arithmetic instead of resizing the packet on each pass.
        size += 14 + oidSize;
    }
    return p;
}

class TsharkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
        // GTEST_SKIP in SetUp skips the test body.
        if (tshark.isEmpty())
            GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(dir.isValid());
    }

    QString tshark;
    // The temporary directory and the pcap in it are removed when the fixture ends.
    QTemporaryDir dir;
};

TEST_F(TsharkTest, ShowsEveryValueOfOurFramesAndNoWarning)
{
    const QList<QByteArray> frames = {l2test::lldpFrame(*l2test::everyClass()), l2test::lldpFrame(*classOne()),
                                      l2test::lldpFrame(*basic(120)), l2test::lldpFrame(*fullSize())};
    // The bare packet makes the smallest frame, expected at 60 bytes.
    EXPECT_EQ(frames[2].size(), 60);
    EXPECT_EQ(frames[3].size(), 14 + 1500);
    const QString pcap = dir.filePath(QStringLiteral("ours.pcap"));
    ASSERT_TRUE(l2test::writePcap(pcap, frames));
    // Setting KIV_L2_KEEP_PCAP to a path keeps a copy of the capture for inspection.
    if (qEnvironmentVariableIsSet("KIV_L2_KEEP_PCAP"))
        QFile::copy(pcap, qEnvironmentVariable("KIV_L2_KEEP_PCAP"));

    QString out;
    QString err;
    // The display filter selects only frames marked malformed or carrying an expert note of
    // warning or worse, so any output names a problem frame.
    ASSERT_EQ(l2test::runTool(tshark, {QStringLiteral("-r"), pcap, QStringLiteral("-Y"),
                                       QStringLiteral("_ws.malformed || _ws.expert.severity >= warning")},
                              &out, &err),
              0)
        << err.toStdString();
    EXPECT_TRUE(out.trimmed().isEmpty()) << out.toStdString();

    // -V prints the full dissection tree, whose lines the list below is searched for.
    ASSERT_EQ(l2test::runTool(tshark, {QStringLiteral("-r"), pcap, QStringLiteral("-V")}, &out, &err), 0);
    const char* const shown[] = {
        // chassis, port, TTL 0 and 300
        "Chassis Id: ATRONele_3d:4e:5f (00:1b:2c:3d:4e:5f)", "Port Id: eth0", "Seconds: 0", "Seconds: 300",
        "System Name = phone-7", "Port Description = uplink", "System Description = Kivora endpoint",
        // management addresses with their interface numbers and OID
        "Management Address: 192.0.2.9", "Interface Number: 7", "Management Address: 2001:db8::9", "Interface Number: 8",
        "Object Identifier: 1.3.6.1.4.1",
        // MAC/PHY, frame size, port VLAN
        "Operational MAU Type: 100BaseTXFD - 2 pair category 5 UTP, full duplex mode (0x0010)", "Maximum Frame Size: 1522", "Port VLAN Identifier: 42 (0x002a)",
        // LLDP-MED: classes, policies, locations, inventory
        "Class III", "Class I", "Application Type: Voice (1)", "Tagged: Yes", "VLAN Id: 100", "L2 Priority: 5",
        "DSCP Priority: 46", "Application Type: Voice Signaling (2)", "Policy: Unknown",
        "Latitude Resolution: 2", "(0x004B000000)", "Longitude Resolution: 1", "degrees West (0x030B800000)", "Datum: 1", "Country: US", "CA Value: San Jose", "ELIN: 4085551212",
        "Hardware Revision: hw1", "Firmware Revision: fw2", "Software Revision: sw3", "Serial Number: sn4",
        "Manufacturer Name: mfr5", "Model Name: model6", "Asset ID: asset7", "Software Revision: 4.2.0",
    };
    // Each expected line is looked for anywhere in the output of all four frames, and a miss
    // reports the text.
    for (const char* text : shown)
        EXPECT_TRUE(out.contains(QString::fromUtf8(text))) << text;
}

} // namespace
