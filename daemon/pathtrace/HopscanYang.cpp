#include "pathtrace/HopscanYang.h"

#include "capi/NetAddr.h"

#include <QStringList>

namespace kiv {

namespace {

using ProfileType = hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType;

bool clockRateMaps(const unsigned char* text, QList<ProfileType::VmRtp::ClockRateMap>& maps)
{
    if (!text)
        return true;
    for (const QString& pair : QString::fromUtf8(reinterpret_cast<const char*>(text)).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = pair.split(QLatin1Char(':'));
        bool okType = false, okRate = false;
        if (parts.size() != 2)
            return false;
        ProfileType::VmRtp::ClockRateMap map;
        map.setPayloadType(parts[0].trimmed().toUInt(&okType));
        map.setClockFrequency(parts[1].trimmed().toUInt(&okRate));
        if (!okType || !okRate)
            return false;
        maps.append(map);
    }
    return true;
}

} // namespace

void sessionConfToYang(const kiv_hs_session_conf_t& session, hsbase::HsSessionParamGrouping& grouping)
{
    hsbase::HsSessionParamGrouping::HsSessionParam param;
    param.setResponseTimeout(session.response_timeout_s);
    param.setInactivityTimeout(session.inactivity_timeout_s);
    param.setCollectPeriod(session.collect_period_s);
    param.setSessionDuration(session.session_duration_s);
    param.setHsReportCacheSize(session.hs_report_cache_size);
    grouping.setHsSessionParam(param);
}

bool profileConfToYang(const kiv_hs_profile_conf_t& profile, hsbase::HsProfileConfGrouping& grouping)
{
    ProfileType type;
    bool ok = false;
    switch (profile.profile_type) {
    case KIV_HS_PROFILE_VM_TCP: {
        ProfileType::VmTcp tcp;
        tcp.setMonitoringInterval(profile.u.vm_tcp.monitoring_interval_s);
        ok = type.setProfileType(ProfileType::ProfileTypeEnum::VmTcp, ProfileType::ProfileTypeUnion(tcp));
        break;
    }
    case KIV_HS_PROFILE_VM_RTP: {
        ProfileType::VmRtp rtp;
        rtp.setMonitoringInterval(profile.u.vm_rtp.monitoring_interval_s);
        QList<ProfileType::VmRtp::ClockRateMap> maps;
        if (!clockRateMaps(profile.u.vm_rtp.clock_freq, maps))
            return false;
        rtp.setClockRateMaps(maps);
        ok = rtp.setMaxDropout(profile.u.vm_rtp.max_dropout) && rtp.setMaxReorder(profile.u.vm_rtp.max_reorder)
            && rtp.setMinSequence(profile.u.vm_rtp.min_sequence)
            && type.setProfileType(ProfileType::ProfileTypeEnum::VmRtp, ProfileType::ProfileTypeUnion(rtp));
        break;
    }
    case KIV_HS_PROFILE_SYSTEM_INTERFACE: {
        ProfileType::SysIntf c;
        c.setSysIntf(true);
        ok = type.setProfileType(ProfileType::ProfileTypeEnum::SysIntf, ProfileType::ProfileTypeUnion(c));
        break;
    }
    case KIV_HS_PROFILE_SYSTEM_CPU: {
        ProfileType::SysCpu c;
        c.setSysCpu(true);
        ok = type.setProfileType(ProfileType::ProfileTypeEnum::SysCpu, ProfileType::ProfileTypeUnion(c));
        break;
    }
    case KIV_HS_PROFILE_SYSTEM_MEMORY: {
        ProfileType::SysMem c;
        c.setSysMem(true);
        ok = type.setProfileType(ProfileType::ProfileTypeEnum::SysMem, ProfileType::ProfileTypeUnion(c));
        break;
    }
    case KIV_HS_PROFILE_APPLICATION_HEALTH: {
        ProfileType::AppHealth c;
        c.setAppHealth(true);
        ok = type.setProfileType(ProfileType::ProfileTypeEnum::AppHealth, ProfileType::ProfileTypeUnion(c));
        break;
    }
    case KIV_HS_PROFILE_HOP_DISCOVERY: {
        ProfileType::HopDiscovery c;
        c.setHopDiscovery(true);
        ok = type.setProfileType(ProfileType::ProfileTypeEnum::HopDiscovery, ProfileType::ProfileTypeUnion(c));
        break;
    }
    default:
        return false;
    }
    if (!ok)
        return false;
    hsbase::HsProfileConfGrouping::HsProfileConf conf;
    conf.setProfileType(type);
    grouping.setHsProfileConf(conf);
    return true;
}

bool reverseConfToYang(const ReverseConf& reverse, hsbase::HsReverseConfGrouping& grouping)
{
    using ReverseType = hsbase::HsReverseConfGrouping::ReverseType;
    ReverseType type;
    if (reverse.type == ReverseConf::Target) {
        ReverseType::HsReverseConfTarget target;
        if (!target.setTargetAddress(kiv::Union<QString, QString>(NetAddr(reverse.proxy).toString())))
            return false;
        if (!type.setReverseType(ReverseType::ReverseTypeEnum::Targeted, ReverseType::ReverseTypeUnion(target)))
            return false;
    } else if (reverse.type == ReverseConf::Discovery) {
        ReverseType::HsReverseConfDiscovery discovery;
        discovery.setDiscoveryTimeout(reverse.discoveryTimeoutS);
        if (!type.setReverseType(ReverseType::ReverseTypeEnum::Discovery, ReverseType::ReverseTypeUnion(discovery)))
            return false;
    } else {
        return true;
    }
    return grouping.setReverseType(type);
}

} // namespace kiv
