/*
 * Translates path-trace data between the C structures and the generated hsbase groupings. Session,
 * profile and reverse settings go to their groupings, and YANG profile configuration comes back
 * into kiv_hs_profile_conf_t. Report rows, which are QVariantLists addressed by fixed cell
 * indexes, are filled into request, hop and per-profile metric groupings. A missing cell either
 * leaves its leaf unset (withCell) or becomes a not-collected marker (statCell). The stat
 * overloads pick a converter from the type of the setter's union, so each metric line only names
 * its cell and its setter.
 */
#include "pathtrace/HopscanYang.h"

#include "capi/KivUtil.h"
#include "capi/NetAddr.h"
#include "xdr/CppXdr.h"

#include <QStringList>

#include <utility>

namespace kiv {

namespace {

using ProfileType = hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType;

// Parses comma-separated "payload:rate" pairs and skips empty entries. For example, "96:90000,
// 97:8000" gives the maps (96, 90000) and (97, 8000). A null text counts as success with no maps.
// A pair without exactly one colon, or with a side that is not an unsigned number (such as "96" or
// "x:8000"), fails the whole list.
bool clockRateMaps(const unsigned char* text, QList<ProfileType::VmRtp::ClockRateMap>& maps)
{
    if (!text)
        return true;
    for (const QString& pair : QString::fromUtf8(reinterpret_cast<const char*>(text)).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = pair.split(QLatin1Char(':'));
        bool okType = false, okRate = false;
        // Must come before parts[0] and parts[1] are indexed, because a pair like "96" splits into
        // a single part.
        if (parts.size() != 2)
            return false;
        ProfileType::VmRtp::ClockRateMap map;
        map.setPayloadType(parts[0].trimmed().toUInt(&okType));
        map.setClockFrequency(parts[1].trimmed().toUInt(&okRate));
        // Both setters have already run on the local map, but a failed parse returns before the
        // map is appended.
        if (!okType || !okRate)
            return false;
        maps.append(map);
    }
    return true;
}

} // namespace

// Copies the five session fields as they are; nothing is range-checked here and nothing can fail.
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

// Builds the choice case that matches profile_type and stores it in the grouping only when every
// setter has succeeded. An unknown type or any false setter returns false and leaves the grouping
// untouched.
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
        // A malformed clock-rate list rejects the whole profile, not just the maps.
        if (!clockRateMaps(profile.u.vm_rtp.clock_freq, maps))
            return false;
        rtp.setClockRateMaps(maps);
        // The && chain stops at the first setter that returns false, so the case is not placed
        // into type once any limit has been rejected.
        ok = rtp.setMaxDropout(profile.u.vm_rtp.max_dropout) && rtp.setMaxReorder(profile.u.vm_rtp.max_reorder)
            && rtp.setMinSequence(profile.u.vm_rtp.min_sequence)
            && type.setProfileType(ProfileType::ProfileTypeEnum::VmRtp, ProfileType::ProfileTypeUnion(rtp));
        break;
    }
    case KIV_HS_PROFILE_SYSTEM_INTERFACE: {
        ProfileType::SysIntf c;
        // The system, health and discovery cases carry no parameters; a single true leaf marks
        // which case is chosen.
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
    // Reached only on success, so a failed conversion never writes a partial profile into the
    // grouping.
    hsbase::HsProfileConfGrouping::HsProfileConf conf;
    conf.setProfileType(type);
    grouping.setHsProfileConf(conf);
    return true;
}

// A Target reverse carries the proxy address as text, and a Discovery reverse carries its timeout.
// Any other reverse type returns true without touching the grouping, so the grouping holds no
// reverse type. False comes only from a rejected setter.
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

namespace kiv {

namespace {

using HopProfile = hsbase::HsHopReportGrouping::ProfileType;

// Calls set with the cell when the row has it.
template <class Set>
void withCell(const QVariantList& row, int index, Set set)
{
    // A negative index or one past the row's end skips the setter, so that leaf stays unset.
    if (index >= 0 && index < row.size())
        set(row.at(index));
}

// A statistic past the row's end was not collected: an integer cell other than -1 says so. An
// unset statistic leaf would make the whole report unwritable.
QVariant statCell(const QVariantList& row, int index)
{
    // For example, reading cell 17 of a 10-cell row gives Int 0, which the converters turn into
    // NotCollected.
    return index >= 0 && index < row.size() ? row.at(index) : QVariant(0);
}

// This overload handles typed numeric leaves through toCollectUnion<T>; the two below handle text
// and bool leaves. The setter's bool result is ignored, so a rejected value only leaves that leaf
// as the setter left it.
template <class Node, class T>
void stat(const QVariantList& row, int index, Node& node,
          bool (Node::*setter)(kiv::Union<T, hsbase::HsCollectFailEnum>&&))
{
    (node.*setter)(toCollectUnion<T>(statCell(row, index)));
}

template <class Node>
void stat(const QVariantList& row, int index, Node& node,
          bool (Node::*setter)(kiv::Union<QString, hsbase::HsCollectFailEnum>&&))
{
    (node.*setter)(toCollectText(statCell(row, index)));
}

template <class Node>
void stat(const QVariantList& row, int index, Node& node,
          bool (Node::*setter)(kiv::Union<bool, hsbase::HsCollectFailEnum, hsbase::Hsbase1Enum>&&))
{
    (node.*setter)(toCollectBool(statCell(row, index)));
}

// Cells 4 to 16, the same in both video-monitoring kinds.
template <class Node>
void vmCommonToYang(const QVariantList& row, Node& n)
{
    // Cells 0 to 3 of a video-monitoring row are not read here; the kind-specific metrics follow
    // from cell 17.
    stat(row, 4, n, &Node::setFlowSamplingStartTimestamp);
    stat(row, 5, n, &Node::setLossofMeasurementConfidence);
    stat(row, 6, n, &Node::setMediaStopEventOccurred);
    stat(row, 7, n, &Node::setIPPacketDropCount);
    stat(row, 8, n, &Node::setIPByteCount);
    stat(row, 9, n, &Node::setIPPacketCount);
    stat(row, 10, n, &Node::setIPByteRate);
    stat(row, 11, n, &Node::setPacketDropReason);
    stat(row, 12, n, &Node::setIPDSCP);
    stat(row, 13, n, &Node::setIPTTL);
    stat(row, 14, n, &Node::setFlowCounter);
    stat(row, 15, n, &Node::setFlowDirection);
    stat(row, 16, n, &Node::setIPProtocol);
}

// Fills the case where the choice will hold it, and moves it there: a report is built once per
// read, and copying its unions would clone every leaf again.
template <class Case, class Fill>
bool selectCase(HopProfile& choice, HopProfile::ProfileTypeEnum selector, Fill fill)
{
    // The union is constructed already holding a default Case, filled in place through getPtr,
    // then moved into choice. The result is what setProfileType returns.
    HopProfile::ProfileTypeUnion cases{Case()};
    fill(*cases.template getPtr<Case>());
    return choice.setProfileType(selector, std::move(cases));
}

// The cell must be stored as an Int: a text "-3" or a 64-bit -3 does not match.
bool isInteger(const QVariant& cell, int value)
{
    return cell.userType() == QMetaType::Int && cell.toInt() == value;
}

} // namespace

// Any Int cell is a marker, not a value: -1 becomes NotSupported and every other integer,
// including statCell's 0, becomes NotCollected. Cells of any other type, numeric text included,
// are passed on as text.
kiv::Union<QString, hsbase::HsCollectFailEnum> toCollectText(const QVariant& cell)
{
    using U = kiv::Union<QString, hsbase::HsCollectFailEnum>;
    if (cell.userType() == QMetaType::Int)
        return U(cell.toInt() == -1 ? hsbase::HsCollectFailEnum::NotSupported : hsbase::HsCollectFailEnum::NotCollected);
    return U(cell.toString());
}

// Same marker rule as toCollectText; the Hsbase1Enum alternative is never produced here.
kiv::Union<bool, hsbase::HsCollectFailEnum, hsbase::Hsbase1Enum> toCollectBool(const QVariant& cell)
{
    using U = kiv::Union<bool, hsbase::HsCollectFailEnum, hsbase::Hsbase1Enum>;
    if (cell.userType() == QMetaType::Int)
        return U(cell.toInt() == -1 ? hsbase::HsCollectFailEnum::NotSupported : hsbase::HsCollectFailEnum::NotCollected);
    return U(cell.toBool());
}

// Clears the whole structure and starts from hop discovery, which is also the result when the
// choice is absent or holds the discovery case, because no branch below matches that case.
void yangToProfileConf(const hsbase::HsProfileConfGrouping::HsProfileConf& conf, kiv_hs_profile_conf_t& profile)
{
    using ProfileType = hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType;
    xdrZero(profile);
    profile.profile_type = KIV_HS_PROFILE_HOP_DISCOVERY;
    ProfileType choice;
    if (!conf.getProfileType(choice))
        return;
    ProfileType::ProfileTypeEnum selector;
    ProfileType::ProfileTypeUnion cases;
    choice.getProfileType(selector, cases);
    if (const ProfileType::VmTcp* tcp = cases.getPtr<ProfileType::VmTcp>()) {
        profile.profile_type = KIV_HS_PROFILE_VM_TCP;
        profile.u.vm_tcp.monitoring_interval_s = tcp->getMonitoringInterval();
    } else if (const ProfileType::VmRtp* rtp = cases.getPtr<ProfileType::VmRtp>()) {
        profile.profile_type = KIV_HS_PROFILE_VM_RTP;
        profile.u.vm_rtp.monitoring_interval_s = rtp->getMonitoringInterval();
        rtp->getMaxDropout(profile.u.vm_rtp.max_dropout);
        rtp->getMaxReorder(profile.u.vm_rtp.max_reorder);
        rtp->getMinSequence(profile.u.vm_rtp.min_sequence);
        QString rates;
        // Rebuilds the "payload:rate" list that clockRateMaps parses, ending each pair with a
        // comma and chopping the last one. For example, (96, 90000) and (0, 8000) give
        // "96:90000,0:8000"; no maps give an empty text.
        for (const ProfileType::VmRtp::ClockRateMap& map : rtp->getClockRateMaps())
            rates += QStringLiteral("%1:%2,").arg(map.getPayloadType()).arg(map.getClockFrequency());
        rates.chop(1);
        profile.u.vm_rtp.clock_freq = cppstrduputf8(rates);
    } else if (cases.getPtr<ProfileType::SysIntf>()) {
        profile.profile_type = KIV_HS_PROFILE_SYSTEM_INTERFACE;
    } else if (cases.getPtr<ProfileType::SysCpu>()) {
        profile.profile_type = KIV_HS_PROFILE_SYSTEM_CPU;
    } else if (cases.getPtr<ProfileType::SysMem>()) {
        profile.profile_type = KIV_HS_PROFILE_SYSTEM_MEMORY;
    } else if (cases.getPtr<ProfileType::AppHealth>()) {
        profile.profile_type = KIV_HS_PROFILE_APPLICATION_HEALTH;
    }
}

// The request status is always Completed. Cell 0 is the request timestamp, cell 1 is not read,
// cells 2 to 6 are hop counts, and cells 7 and 8 are the last route change and its route index.
void requestReportToYang(const QVariantList& row, hsbase::HsRequestReportGrouping& report)
{
    report.setRequestStatus(hsbase::HsRequestReportGrouping::HsRequestReportGrouping1Enum::Completed);
    stat(row, 0, report, &hsbase::HsRequestReportGrouping::setRequestTimestamp);
    withCell(row, 2, [&](const QVariant& c) { report.setTotalHopResponded(c.toUInt()); });
    withCell(row, 3, [&](const QVariant& c) { report.setHopsWithValidReport(c.toUInt()); });
    withCell(row, 4, [&](const QVariant& c) { report.setHopsWithErrorReport(c.toUInt()); });
    withCell(row, 5, [&](const QVariant& c) { report.setHopsWithNoDataRecord(c.toUInt()); });
    withCell(row, 6, [&](const QVariant& c) { report.setTotalHopscanHops(c.toUInt()); });
    // toInt also accepts text, so both an integer -5 and the text "-5" suppress the route-change
    // timestamp and the route index.
    withCell(row, 7, [&](const QVariant& changed) {
        bool number = false;
        // -5: the route never changed.
        if (changed.toInt(&number) == -5 && number)
            return;
        report.setLastRouteChangeTimestamp(kiv::Union<QString, hsbase::HsCollectFailEnum>(changed.toString()));
        // The route index is read only when a route change was reported, so it never appears
        // without its timestamp.
        withCell(row, 8, [&](const QVariant& c) { report.setRouteIndex(c.toUInt()); });
    });
}

// Cells 0 to 2 identify the hop, cell 3 holds the collection marker, and cells 4 to 6 hold the
// addresses and interfaces; each missing cell leaves its leaf unset.
void hopReportToYang(const QVariantList& row, hsbase::HsHopReportGrouping& hop)
{
    withCell(row, 0, [&](const QVariant& c) { hop.setHopNum(c.toUInt()); });
    withCell(row, 1, [&](const QVariant& c) { hop.setHopName(c.toString()); });
    withCell(row, 2, [&](const QVariant& c) { hop.setTTL(quint8(c.toUInt())); });
    // Only the collected marker means success; a row that stops short of it did not collect.
    hop.setMetricsCollectionStatus(row.size() > 3 && isInteger(row.at(3), -3) ? hsbase::HsCollectStatusEnum::Success
                                                                               : hsbase::HsCollectStatusEnum::Fail);
    withCell(row, 4, [&](const QVariant& c) { hop.setReachabilityAddress(kiv::Union<QString, QString>(c.toString())); });
    withCell(row, 5, [&](const QVariant& c) { hop.setIngressInterface(c.toString()); });
    withCell(row, 6, [&](const QVariant& c) { hop.setEgressInterface(c.toString()); });
}

// The row layout depends on the profile type: video-monitoring metrics start at cell 4, and system
// and health metrics start at cell 0. Hop discovery and unknown types return false and leave
// choice unchanged.
bool hopMetricsToYang(int profileType, const QVariantList& row, HopProfile& choice)
{
    switch (profileType) {
    case KIV_HS_PROFILE_VM_TCP: {
        using Node = hsbase::VmTcpMetricsGrouping::VMTCPMetrics;
        // The node is filled first and then moved into the case inside selectCase's fill, so it
        // must not be read after that call.
        Node n;
        vmCommonToYang(row, n);
        stat(row, 17, n, &Node::setMediaByteCount);
        stat(row, 18, n, &Node::setTCPConnectRoundTripDelay);
        stat(row, 19, n, &Node::setTCPLostEventCount);
        return selectCase<HopProfile::VmTcp>(choice, HopProfile::ProfileTypeEnum::VmTcp,
                                           [&](HopProfile::VmTcp& c) { c.getVmTcpMetricsGrouping().setVMTCPMetrics(std::move(n)); });
    }
    case KIV_HS_PROFILE_VM_RTP: {
        using Node = hsbase::VmRtpMetricsGrouping::VMRTPMetrics;
        Node n;
        vmCommonToYang(row, n);
        stat(row, 17, n, &Node::setMediaByteRateAverage);
        stat(row, 18, n, &Node::setMediaByteCount);
        stat(row, 19, n, &Node::setMediaPacketCount);
        stat(row, 20, n, &Node::setRTPInterarrivalJitterAverage);
        stat(row, 21, n, &Node::setRTPPacketsLost);
        stat(row, 22, n, &Node::setRTPPacketsExpected);
        stat(row, 23, n, &Node::setRTPPacketLostEventCount);
        stat(row, 24, n, &Node::setRTPLossPercent);
        return selectCase<HopProfile::VmRtp>(choice, HopProfile::ProfileTypeEnum::VmRtp,
                                           [&](HopProfile::VmRtp& c) { c.getVmRtpMetricsGrouping().setVMRTPMetrics(std::move(n)); });
    }
    case KIV_HS_PROFILE_SYSTEM_INTERFACE: {
        using Node = hsbase::SysIntfMetricsGrouping::SYSINTFMetrics;
        Node n;
        stat(row, 0, n, &Node::setCollectionTimestamp);
        stat(row, 1, n, &Node::setOctetInputatIngress);
        stat(row, 2, n, &Node::setOctetOutputatEgress);
        stat(row, 3, n, &Node::setPktsErroredatIngress);
        stat(row, 4, n, &Node::setPktsErroredatEgress);
        stat(row, 5, n, &Node::setPktsDiscardedatIngress);
        stat(row, 6, n, &Node::setPktsDiscardedatEgress);
        stat(row, 7, n, &Node::setIngressIfSpeed);
        stat(row, 8, n, &Node::setEgressIfSpeed);
        return selectCase<HopProfile::SysIntf>(choice, HopProfile::ProfileTypeEnum::SysIntf,
                                           [&](HopProfile::SysIntf& c) { c.getSysIntfMetricsGrouping().setSYSINTFMetrics(std::move(n)); });
    }
    case KIV_HS_PROFILE_SYSTEM_CPU: {
        using Node = hsbase::SysCpuMetricsGrouping::SYSCPUMetrics;
        Node n;
        stat(row, 0, n, &Node::setCollectionTimestamp);
        stat(row, 1, n, &Node::setOneMinCPUUtilization);
        stat(row, 2, n, &Node::setFiveMinCPUUtilization);
        return selectCase<HopProfile::SysCpu>(choice, HopProfile::ProfileTypeEnum::SysCpu,
                                           [&](HopProfile::SysCpu& c) { c.getSysCpuMetricsGrouping().setSYSCPUMetrics(std::move(n)); });
    }
    case KIV_HS_PROFILE_SYSTEM_MEMORY: {
        using Node = hsbase::SysMemMetricsGrouping::SYSMEMMetrics;
        Node n;
        stat(row, 0, n, &Node::setCollectionTimestamp);
        stat(row, 1, n, &Node::setProcessorMemoryUtilization);
        return selectCase<HopProfile::SysMem>(choice, HopProfile::ProfileTypeEnum::SysMem,
                                           [&](HopProfile::SysMem& c) { c.getSysMemMetricsGrouping().setSYSMEMMetrics(std::move(n)); });
    }
    case KIV_HS_PROFILE_APPLICATION_HEALTH: {
        using Node = hsbase::AppHealthMetricsGrouping::AppHealthMetrics;
        Node n;
        stat(row, 0, n, &Node::setRequestsReceived);
        stat(row, 1, n, &Node::setTimeLastRequestReceived);
        // A plain address text: this leaf has no not-collected form.
        withCell(row, 2, [&](const QVariant& c) { n.setInitiatorofLastRequest(kiv::Union<QString, QString>(c.toString())); });
        stat(row, 3, n, &Node::setRequestsDropped);
        stat(row, 4, n, &Node::setMaxConcurrentSessionsSupported);
        stat(row, 5, n, &Node::setSessionsCurrentlyActive);
        stat(row, 6, n, &Node::setSessionsTornDown);
        stat(row, 7, n, &Node::setSessionsTimedout);
        stat(row, 8, n, &Node::setHopInfoRequestsReceived);
        stat(row, 9, n, &Node::setVMRequestsReceived);
        stat(row, 10, n, &Node::setVMRequestsFailed);
        stat(row, 11, n, &Node::setStaticPolicyRequestsReceived);
        stat(row, 12, n, &Node::setStaticPolicyRequestsFailed);
        stat(row, 13, n, &Node::setSystemDataRequestsReceived);
        stat(row, 14, n, &Node::setSystemDataRequestsFailed);
        stat(row, 15, n, &Node::setApplicationHealthRequestsReceived);
        stat(row, 16, n, &Node::setLocalRouteChangeEvents);
        stat(row, 17, n, &Node::setTimeOfLastRouteChangeEvent);
        stat(row, 18, n, &Node::setNumberOfUnknownRequestsReceived);
        return selectCase<HopProfile::AppHealth>(choice, HopProfile::ProfileTypeEnum::AppHealth,
                                           [&](HopProfile::AppHealth& c) { c.getAppHealthMetricsGrouping().setAppHealthMetrics(std::move(n)); });
    }
    // Includes KIV_HS_PROFILE_HOP_DISCOVERY, which has no metric case here.
    default:
        return false;
    }
}

} // namespace kiv
