#pragma once

#include "pathtrace/SessionConfiguration.h"

#include "yang/HopscanBase.h"
#include "kiv.h"

#include <QVariant>
#include <QVariantList>

namespace kiv {

// A trace's timing as the management plane shows it.
void sessionConfToYang(const kiv_hs_session_conf_t& session, hsbase::HsSessionParamGrouping& grouping);
// The profile as its choice case (VM-RTP with its clock-rate pairs); false for a profile type
// without a case or a clock-rate text that does not read as pairs.
bool profileConfToYang(const kiv_hs_profile_conf_t& profile, hsbase::HsProfileConfGrouping& grouping);
// The reverse choice: the proxy's address or the discovery time-out; nothing for a forward trace.
bool reverseConfToYang(const ReverseConf& reverse, hsbase::HsReverseConfGrouping& grouping);

// The profile a station asks for: kind 6 (hop discovery) without a choice; for VM-RTP the clock
// rates as "pt:rate,pt:rate" (null without entries). Release the record with freeXdrRecord.
void yangToProfileConf(const hsbase::HsProfileConfGrouping::HsProfileConf& conf, kiv_hs_profile_conf_t& profile);

// The rows of a stored report. The rows hold what the hops answered and may be short: a statistic
// past a row's end is "NOT COLLECTED", the metrics status Fail; the address leaves (the hop's own,
// an application-health initiator) have no such form and stay unset, which leaves the report
// unwritable. A statistic cell of the integer type is a reason (-1 not supported, anything else
// not collected), any other cell the value.
void requestReportToYang(const QVariantList& row, hsbase::HsRequestReportGrouping& report);
void hopReportToYang(const QVariantList& row, hsbase::HsHopReportGrouping& hop);
// The metrics of profile kind 0 to 5 as their case of the hop's choice; false for another kind.
bool hopMetricsToYang(int profileType, const QVariantList& row, hsbase::HsHopReportGrouping::ProfileType& choice);

// One statistic cell as its leaf value.
kiv::Union<QString, hsbase::HsCollectFailEnum> toCollectText(const QVariant& cell);
kiv::Union<bool, hsbase::HsCollectFailEnum, hsbase::Hsbase1Enum> toCollectBool(const QVariant& cell);
template <class T>
kiv::Union<T, hsbase::HsCollectFailEnum> toCollectUnion(const QVariant& cell)
{
    if (cell.userType() == QMetaType::Int)
        return kiv::Union<T, hsbase::HsCollectFailEnum>(
            cell.toInt() == -1 ? hsbase::HsCollectFailEnum::NotSupported : hsbase::HsCollectFailEnum::NotCollected);
    return kiv::Union<T, hsbase::HsCollectFailEnum>(T(cell.toULongLong()));
}

} // namespace kiv
