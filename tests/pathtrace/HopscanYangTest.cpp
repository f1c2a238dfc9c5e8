// The converters that describe a trace's configuration in the hopscan-created notification.
#include "pathtrace/HopscanYang.h"

#include "capi/NetAddr.h"

#include <gtest/gtest.h>

using namespace kiv;
using ProfileType = hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType;

namespace {

// Reads the profile-type choice out of a converted grouping. It fails the test non-fatally if the
// grouping carries no profile type, then returns the selected case and fills cases with that
// case's data.
ProfileType::ProfileTypeEnum caseOf(const hsbase::HsProfileConfGrouping& grouping, ProfileType::ProfileTypeUnion& cases)
{
    ProfileType type;
    EXPECT_TRUE(grouping.getHsProfileConf().getProfileType(type));
    ProfileType::ProfileTypeEnum selector{};
    type.getProfileType(selector, cases);
    return selector;
}

// Every listed profile must convert and select its own case, and a profile value outside the list
// must be refused.
TEST(HopscanYang, EveryProfileHasItsCase)
{
    const struct {
        kiv_hs_profile profile;
        ProfileType::ProfileTypeEnum expected;
    } cases[] = {
        {KIV_HS_PROFILE_VM_TCP, ProfileType::ProfileTypeEnum::VmTcp},
        {KIV_HS_PROFILE_SYSTEM_INTERFACE, ProfileType::ProfileTypeEnum::SysIntf},
        {KIV_HS_PROFILE_SYSTEM_CPU, ProfileType::ProfileTypeEnum::SysCpu},
        {KIV_HS_PROFILE_SYSTEM_MEMORY, ProfileType::ProfileTypeEnum::SysMem},
        {KIV_HS_PROFILE_APPLICATION_HEALTH, ProfileType::ProfileTypeEnum::AppHealth},
        {KIV_HS_PROFILE_HOP_DISCOVERY, ProfileType::ProfileTypeEnum::HopDiscovery},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.profile));
        kiv_hs_profile_conf_t profile{};
        profile.profile_type = c.profile;
        profile.u.vm_tcp.monitoring_interval_s = 10;
        hsbase::HsProfileConfGrouping grouping;
        ASSERT_TRUE(profileConfToYang(profile, grouping));
        ProfileType::ProfileTypeUnion union_;
        EXPECT_EQ(caseOf(grouping, union_), c.expected);
    }
    // Profile 9 is not one the converter accepts, so it returns false.
    kiv_hs_profile_conf_t unknown{};
    unknown.profile_type = kiv_hs_profile(9);
    hsbase::HsProfileConfGrouping grouping;
    EXPECT_FALSE(profileConfToYang(unknown, grouping));
}

// Clock frequencies are written as payload:frequency pairs separated by commas.
TEST(HopscanYang, RtpClockPairsAndTheReverseChoices)
{
    kiv_hs_profile_conf_t profile{};
    profile.profile_type = KIV_HS_PROFILE_VM_RTP;
    profile.u.vm_rtp.monitoring_interval_s = 20;
    // Two pairs give two clock-rate maps in order: payload 96 at 90000 and payload 0 at 8000. The
    // first map's payload and the second map's frequency are checked.
    profile.u.vm_rtp.clock_freq = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("96:90000,0:8000"));
    profile.u.vm_rtp.max_dropout = 5;
    profile.u.vm_rtp.max_reorder = 5;
    profile.u.vm_rtp.min_sequence = 2;
    hsbase::HsProfileConfGrouping grouping;
    ASSERT_TRUE(profileConfToYang(profile, grouping));
    ProfileType::ProfileTypeUnion cases;
    ASSERT_EQ(caseOf(grouping, cases), ProfileType::ProfileTypeEnum::VmRtp);
    const ProfileType::VmRtp* rtp = cases.getPtr<ProfileType::VmRtp>();
    ASSERT_NE(rtp, nullptr);
    ASSERT_EQ(rtp->getClockRateMaps().size(), 2);
    EXPECT_EQ(rtp->getClockRateMaps()[0].getPayloadType(), 96u);
    EXPECT_EQ(rtp->getClockRateMaps()[1].getClockFrequency(), 8000u);
    // A pair without the colon makes the whole conversion fail, not just that pair.
    profile.u.vm_rtp.clock_freq = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("96-90000"));
    EXPECT_FALSE(profileConfToYang(profile, grouping));

    using ReverseType = hsbase::HsReverseConfGrouping::ReverseType;
    ReverseConf target;
    target.type = ReverseConf::Target;
    target.proxy = NetAddr(0, QStringLiteral("10.1.2.3")).storage();
    hsbase::HsReverseConfGrouping reverse;
    ASSERT_TRUE(reverseConfToYang(target, reverse));
    ReverseType type;
    ASSERT_TRUE(reverse.getReverseType(type));
    ReverseType::ReverseTypeEnum selector{};
    ReverseType::ReverseTypeUnion chosen;
    type.getReverseType(selector, chosen);
    EXPECT_EQ(selector, ReverseType::ReverseTypeEnum::Targeted);

    ReverseConf discovery;
    discovery.type = ReverseConf::Discovery;
    // The discovery time-out is carried into the Discovery case unchanged: 7 in, 7 out.
    discovery.discoveryTimeoutS = 7;
    hsbase::HsReverseConfGrouping auto_;
    ASSERT_TRUE(reverseConfToYang(discovery, auto_));
    ASSERT_TRUE(auto_.getReverseType(type));
    type.getReverseType(selector, chosen);
    ASSERT_EQ(selector, ReverseType::ReverseTypeEnum::Discovery);
    EXPECT_EQ(chosen.getPtr<ReverseType::HsReverseConfDiscovery>()->getDiscoveryTimeout(), 7u);

    hsbase::HsReverseConfGrouping none;
    // A default ReverseConf converts successfully but sets no reverse type, so reading one back
    // fails.
    EXPECT_TRUE(reverseConfToYang(ReverseConf(), none));
    EXPECT_FALSE(none.getReverseType(type));
}

} // namespace
