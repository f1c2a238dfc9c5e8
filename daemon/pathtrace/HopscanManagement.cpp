/*
 * Exposes path-trace sessions through the management registry: two execute handlers create and
 * delete sessions, and five get handlers render the session list, one session, its configuration,
 * one cached report and its status. Creation first builds a view flow in the station's media
 * session for the flow the request names, then calls a create function through the client
 * dispatcher. The configuration chooses a plain session, a reverse session with discovery, or a
 * targeted reverse session, and the view flow is destroyed again if creation fails. The get
 * handlers resolve the session from the name's second element through sessionFromCommonName, which
 * searches every client's table. Report links and report reads are limited to the window of
 * reports the session's ring cache still holds.
 */
#include "pathtrace/HopscanManagement.h"

#include "pathtrace/HSSession.h"
#include "pathtrace/HopscanYang.h"

#include "core/CallDispatcher.h"
#include "core/FiveTuple.h"
#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/ManagementRegistry.h"
#include "core/NMSSessionHandle.h"

#include "capi/KivUtil.h"
#include "kiv/FunctionIds.h"
#include "kiv/HopscanInterface.h"
#include "kiv/SessionInterface.h"
#include "log/Logger.h"
#include "xdr/XdrRecord.h"
#include "yang/YangUtils.h"

#include <cstdlib>

namespace kiv {

namespace {

using FlowType = hsbase::HsFlowSpecifierGrouping::FlowType;
using ReverseType = hsbase::HsReverseConfGrouping::ReverseType;

// Shared by deleteSession and sessionFromCommonName; both return KIV_ERR_RESOURCE_NOT_FOUND right
// after logging.
void logUnknownSession(Handle handle)
{
    log_error(QStringLiteral("Invalid hopscan handle %1, cannot resolve corresponding session.").arg(handle));
}

// Copies the five timing and cache fields one to one, with no range checks. Any field of the C
// struct not set here stays zero from the value-initialisation.
kiv_hs_session_conf_t toSessionConf(const hsbase::HsSessionParamGrouping::HsSessionParam& param)
{
    // Checked by the path-trace service, which refuses an inconsistent set.
    kiv_hs_session_conf_t conf{};
    conf.response_timeout_s = param.getResponseTimeout();
    conf.inactivity_timeout_s = param.getInactivityTimeout();
    conf.session_duration_s = param.getSessionDuration();
    conf.collect_period_s = param.getCollectPeriod();
    conf.hs_report_cache_size = param.getHsReportCacheSize();
    return conf;
}

} // namespace

// In each path, the elements written with [0] carry the keys that the handlers read back:
// name.at(1) for the session and name.at(2) for the report.
HopscanManagement::HopscanManagement(ManagementRegistry& registry, CallDispatcher& clientDispatcher)
    : ManagementHelper(QStringLiteral("HOPSCAN_SERVICE"), registry)
    , _clientDispatcher(clientDispatcher)
{
    registry.registerExecute(QStringLiteral("hopscan/session/create"), CommonName::SameShape, this,
                             &HopscanManagement::createSession);
    registry.registerExecute(QStringLiteral("hopscan/session/delete"), CommonName::SameShape, this,
                             &HopscanManagement::deleteSession);
    registry.registerGet(QStringLiteral("hopscan"), CommonName::SameShape, this, &HopscanManagement::getHopscan);
    registry.registerGet(QStringLiteral("hopscan/session[0]"), CommonName::SameShape, this,
                         &HopscanManagement::getSession);
    registry.registerGet(QStringLiteral("hopscan/session[0]/hs-config"), CommonName::SameShape, this,
                         &HopscanManagement::getConfig);
    registry.registerGet(QStringLiteral("hopscan/session[0]/hs-report[0]"), CommonName::SameShape, this,
                         &HopscanManagement::getReport);
    registry.registerGet(QStringLiteral("hopscan/session[0]/hs-status"), CommonName::SameShape, this,
                         &HopscanManagement::getStatus);
}

// Turns the specifier's choice into a source, destination and protocol, then creates a flow with
// those values in the station's media session. Callers must make sure the station has a media
// session handle, because it is dereferenced at the FlowCreateParams line; createSession checks
// this first.
kiv_err_t HopscanManagement::createViewFlow(ClientSessionInfo& station, const hsbase::HsFlowSpecifierGrouping& specifier,
                                            Handle& flow)
{
    // flow stays 0 on every error path, and createSession relies on that before it destroys
    // anything.
    flow = 0;
    FlowType::FlowTypeEnum selector;
    FlowType::FlowTypeUnion cases;
    specifier.getFlowType().getFlowType(selector, cases);
    sockaddr_storage source{}, destination{};
    // Only a default: both accepted branches overwrite it.
    kiv_ip_protocol protocol = KIV_IP_PROTOCOL_TCP;
    // Tuple case: the YANG flow descriptor supplies the addresses and the protocol directly.
    if (const FlowType::HsFlowSpecifier* tuple = cases.getPtr<FlowType::HsFlowSpecifier>()) {
        yangFlowDescriptorToTuple(tuple->getFlowDescriptorGrouping(), source, destination, protocol);
    } else if (const FlowType::FlowId* id = cases.getPtr<FlowType::FlowId>()) {
        // Id case: findAnywhere looks beyond the station's own table, so the flow may belong to
        // another client. Only its five-tuple is copied; the new view flow is separate from it.
        const Flow* named = HandleManager<Flow>::findAnywhere(id->getFlowIdGrouping().getFlowId());
        if (!named)
            return KIV_ERR_INVALID_HANDLE;
        source = named->getFiveTuple().getSource();
        destination = named->getFiveTuple().getDestination();
        protocol = named->getFiveTuple().getProtocol();
    } else {
        // Neither case of the choice is set.
        return KIV_ERR_INVALID_PARAMETER;
    }
    const kiv_flow_attr_t attributes{};
    const SessionInterface::FlowCreateParams params(getNMSSessionHandle(station)->getHandle(), source, destination,
                                                    protocol, attributes, false);
    uint64_t handle = 0;
    // A negative result is an error code and is returned unchanged. The new handle is copied out
    // only when the call succeeds.
    const int result = _clientDispatcher.call(station, fid::SessionFlowCreate, params, handle);
    if (result >= 0)
        flow = handle;
    return result;
}

kiv_err_t HopscanManagement::createSession(ClientSessionInfo& station, const CommonName&,
                                           const hsep::RpcCreateHopscanSession::Input& input,
                                           hsep::RpcCreateHopscanSession::Output& output)
{
    // The view flow and the trace both live under this media session, so without a nonzero handle
    // nothing can be created.
    const NMSSessionHandle* media = getNMSSessionHandle(station);
    if (!media || media->getHandle() == 0) {
        log_error(QStringLiteral("Connection-specific session ID missing"));
        return KIV_ERR_NO_RESOURCES;
    }
    const auto& config = input.getEpHsSessionConfGrouping().getHsConfig();
    Handle flow = 0;
    // No cleanup is needed on this error path, because a failed createViewFlow leaves flow at 0.
    if (const kiv_err_t made = createViewFlow(station, config.getHsFlowSpecifierGrouping(), flow); made < 0) {
        log_error(QStringLiteral("HS Management failed to create a view mode flow: ")
                  + QString::fromUtf8(kiv_get_strerror(made)));
        return made;
    }
    // The tuples below borrow the profile's clock-rate text; this record frees it once.
    XdrRecord<kiv_hs_profile_conf_t> profile;
    yangToProfileConf(config.getHsProfileConfGrouping().getHsProfileConf(), profile.value);
    const kiv_hs_session_conf_t session = toSessionConf(config.getHsSessionParamGrouping().getHsSessionParam());

    uint64_t handle = 0;
    int result;
    ReverseType reverse;
    // Whether reverse configuration is present decides between the two reverse create functions
    // and the plain one.
    if (config.getHsReverseConfGrouping().getReverseType(reverse)) {
        ReverseType::ReverseTypeEnum selector;
        ReverseType::ReverseTypeUnion cases;
        reverse.getReverseType(selector, cases);
        if (const ReverseType::HsReverseConfDiscovery* discovery = cases.getPtr<ReverseType::HsReverseConfDiscovery>()) {
            kiv_hs_reverse_discovery_conf_t conf{};
            conf.discovery_timeout_s = discovery->getDiscoveryTimeout();
            const HopscanInterface::ReverseAutoParams params(flow, session, profile.value, conf);
            result = _clientDispatcher.call(station, fid::HopscanCreateReverseSessionAuto, params, handle);
        } else if (const ReverseType::HsReverseConfTarget* target = cases.getPtr<ReverseType::HsReverseConfTarget>()) {
            kiv_hs_reverse_target_conf_t conf{};
            // The target address is converted with port 0.
            conf.proxy_addr = yangutils::yangIpAddressToNetaddr(target->getTargetAddress(), 0);
            const HopscanInterface::ReverseTargetedParams params(flow, session, profile.value, conf);
            result = _clientDispatcher.call(station, fid::HopscanCreateReverseSessionTargeted, params, handle);
        } else {
            // The reverse configuration is present but neither of its cases is set. This still
            // falls through to the cleanup below.
            result = KIV_ERR_INVALID_PARAMETER;
        }
    } else {
        // is_requestor must stay false: HopscanService::createSession refuses a requestor tuple
        // with KIV_ERR_SERVICE_UNAVAILABLE.
        kiv_hs_creation_tuple_t tuple{};
        tuple.flow_handle = flow;
        tuple.session_conf = session;
        tuple.profile_conf = profile.value;
        tuple.is_requestor = false;
        result = _clientDispatcher.call(station, fid::HopscanCreateSession, tuple, handle);
    }
    // Covers every failed branch above, including an invalid reverse choice. The view flow made
    // for this request is destroyed so none is left behind. The result of that destroy call is
    // ignored.
    if (result < 0) {
        if (flow != 0) {
            const uint64_t view = flow;
            _clientDispatcher.call(station, fid::SessionFlowDestroy, view);
        }
        // The code is appended straight after "session" with no separator; for example, -5 gives
        // "...hs session-5".
        log_error(QStringLiteral("HS Management failed to create a hs session%1").arg(result));
        return result;
    }
    // The session index is the session's handle, the same key that deleteSession and the get paths
    // accept.
    output.setSessionIndex(handle);
    return result;
}

// Looks the handle up only in the station's own table, so a station can delete only its own
// traces, although the gets can read any client's. An invalid handle becomes
// KIV_ERR_RESOURCE_NOT_FOUND; other lookup errors pass through as they are.
kiv_err_t HopscanManagement::deleteSession(ClientSessionInfo& station, const CommonName&,
                                           const hsep::RpcDeleteHopscanSession::Input& input)
{
    const Handle handle = input.getSessionIndex();
    HSSession* session = nullptr;
    const int found = HandleManager<HSSession>::of(station).lookup(handle, session);
    if (found == KIV_ERR_INVALID_HANDLE) {
        logUnknownSession(handle);
        return KIV_ERR_RESOURCE_NOT_FOUND;
    }
    if (found < 0)
        return found;
    // Destroying the view flow ends every trace on it.
    const uint64_t flow = session->getFlowHandle();
    // The result of destroying the flow is the RPC's result.
    return _clientDispatcher.call(station, fid::SessionFlowDestroy, flow);
}

// The key is taken from the name's second element only when that element has exactly one key, for
// example "hopscan/session[7]" gives 7. A missing key, or text that is not a number, yields handle
// 0, which is looked up like any other. handle keeps the parsed value even when no session is
// found.
kiv_err_t HopscanManagement::sessionFromCommonName(const CommonName& name, HSSession*& session, Handle& handle)
{
    session = nullptr;
    handle = name.size() > 1 && name.at(1).size() == 1 ? name.at(1).first().toULongLong(nullptr, 10) : 0;
    session = HandleManager<HSSession>::findAnywhere(handle);
    if (!session) {
        logUnknownSession(handle);
        return KIV_ERR_RESOURCE_NOT_FOUND;
    }
    return KIV_OK;
}

// Builds one link for each session that allObjects returns, whichever client holds it. Each link
// is the request path plus "/session[<handle>]".
kiv_err_t HopscanManagement::getHopscan(ClientSessionInfo&, const CommonName& name, hsep::Hopscan& hopscan)
{
    // Links are built from the path as it was requested, so they extend the caller's own
    // addressing.
    const QString text = name.toString();
    QList<YangLink> links;
    for (const HSSession* session : HandleManager<HSSession>::allObjects(false))
        links.append(YangLink(text + QStringLiteral("/session[%1]").arg(session->getHandle())));
    hopscan.setSessionLinks(links);
    return KIV_OK;
}

kiv_err_t HopscanManagement::getSession(ClientSessionInfo&, const CommonName& name, hsep::Hopscan::Session& element)
{
    HSSession* session = nullptr;
    Handle handle = 0;
    if (const kiv_err_t found = sessionFromCommonName(name, session, handle))
        return found;
    const QString text = name.toString();
    element.setSessionIndex(handle);
    element.setHsConfigLink(YangLink(text + QStringLiteral("/hs-config")));
    // The cache keeps only the last capacity reports. Links cover indices max(0, count - capacity)
    // up to count - 1: with count 13 and capacity 10 they are 3 to 12, and with count 4 they are 0
    // to 3.
    const uint64_t count = session->getReportCount();
    const uint64_t capacity = session->getReportCacheSize();
    QList<YangLink> reports;
    for (uint64_t i = count > capacity ? count - capacity : 0; i < count; ++i)
        reports.append(YangLink(text + QStringLiteral("/hs-report[%1]").arg(i)));
    element.getEpHsSessionReportListGrouping().setHsReportLinks(reports);
    element.getEpHsSessionStatusGrouping().setHsStatusLink(YangLink(text + QStringLiteral("/hs-status")));
    return KIV_OK;
}

kiv_err_t HopscanManagement::getConfig(ClientSessionInfo&, const CommonName& name,
                                       hsep::Hopscan::Session::HsConfig& config)
{
    HSSession* session = nullptr;
    Handle handle = 0;
    if (const kiv_err_t found = sessionFromCommonName(name, session, handle))
        return found;
    FlowType::HsFlowSpecifier specifier;
    FlowType flowType;
    if (!session->getFiveTuple().toYangFlowDescriptor(specifier.getFlowDescriptorGrouping())
        || !flowType.setFlowType(FlowType::FlowTypeEnum::FlowTuple, FlowType::FlowTypeUnion(specifier))) {
        log_error(QStringLiteral("Cannot convert the flow of hopscan session %1").arg(handle));
        return KIV_ERR_FAILED;
    }
    config.getHsFlowSpecifierGrouping().setFlowType(flowType);
    sessionConfToYang(session->getSessionConf(), config.getHsSessionParamGrouping());
    if (!profileConfToYang(session->getProfileConf(), config.getHsProfileConfGrouping())
        || !reverseConfToYang(session->getReverseConf(), config.getHsReverseConfGrouping())) {
        log_error(QStringLiteral("Cannot convert the configuration of hopscan session %1").arg(handle));
        return KIV_ERR_FAILED;
    }
    return KIV_OK;
}

kiv_err_t HopscanManagement::getReport(ClientSessionInfo&, const CommonName& name,
                                       hsep::EpHsSessionReportListGrouping::HsReport& report)
{
    HSSession* session = nullptr;
    Handle handle = 0;
    if (const kiv_err_t found = sessionFromCommonName(name, session, handle))
        return found;
    bool ok = false;
    // ok stays false when the third element is missing, has more than one key, or is not an
    // unsigned number. Each of these becomes KIV_ERR_INVALID_PARAMETER.
    const uint index = name.size() > 2 && name.at(2).size() == 1 ? name.at(2).first().toUInt(&ok, 10) : 0;
    if (!ok) {
        log_error(QStringLiteral("Invalid common name: can not resolve hopscan report index."));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const uint64_t count = session->getReportCount();
    const uint64_t capacity = session->getReportCacheSize();
    // Uses the same window as getSession. With count 13 and capacity 10, index 2 is refused and
    // the log shows "[3,13)".
    const uint64_t first = count > capacity ? count - capacity : 0;
    // Indices outside the window are rejected before getReportData is called. A null result from
    // getReportData inside the window is also reported as not found.
    const HSReportData* data = index < first || index >= count ? nullptr : session->getReportData(index);
    if (!data) {
        log_error(QStringLiteral("Invalid report index: report index %1 is out of range [%2,%3)")
                      .arg(index)
                      .arg(first)
                      .arg(count));
        return KIV_ERR_RESOURCE_NOT_FOUND;
    }
    hsbase::HsRequestReportSingleGrouping::HSReportPerRequest perRequest;
    hsbase::HsRequestReportGrouping& request = perRequest.getHsRequestReportGrouping();
    requestReportToYang(data->request, request);
    // Read once here and used for every hop to decide whether metrics are attached and how
    // hopMetricsToYang converts them.
    const int profile = int(session->getProfileConf().profile_type);
    QList<hsbase::HsHopReportListGrouping::HopscanHop> hops;
    hops.reserve(int(data->hops.size()));
    // In each row, first holds the hop fields and second holds that hop's metrics.
    for (const auto& row : data->hops) {
        // Filled where the list keeps it.
        hops.append(hsbase::HsHopReportListGrouping::HopscanHop());
        hsbase::HsHopReportGrouping& grouping = hops.last().getHsHopReportGrouping();
        hopReportToYang(row.first, grouping);
        // Metrics are attached only when the hop's fourth field is an int equal to -3 and the
        // profile is not hop discovery. Otherwise the hop carries only its hop fields.
        const bool collected = row.first.size() > 3 && row.first.at(3).userType() == QMetaType::Int
                               && row.first.at(3).toInt() == -3;
        if (profile != KIV_HS_PROFILE_HOP_DISCOVERY && collected) {
            hsbase::HsHopReportGrouping::ProfileType metrics;
            // If the metric conversion fails, the hop is left without profile data and the report
            // still succeeds.
            if (hopMetricsToYang(profile, row.second, metrics))
                grouping.setProfileType(std::move(metrics));
        }
    }
    // Moved, not copied: the report is the answer's bulk.
    request.getHsHopReportListGrouping().setHopscanHops(std::move(hops));
    report.getHsRequestReportSingleGrouping().setHSReportPerRequest(std::move(perRequest));
    report.setReportIndex(index);
    return KIV_OK;
}

kiv_err_t HopscanManagement::getStatus(ClientSessionInfo&, const CommonName& name,
                                       hsep::EpHsSessionStatusGrouping::HsStatus& status)
{
    HSSession* session = nullptr;
    Handle handle = 0;
    if (const kiv_err_t found = sessionFromCommonName(name, session, handle))
        return found;
    hsbase::HsSessionStatusGrouping& grouping = status.getHsSessionStatusGrouping();
    // The local id is the handle truncated to 32 bits.
    grouping.setLocalSessionId(quint32(handle));
    grouping.setGlobalSessionId(session->getSessionId());
    grouping.setOperationTimetoLive(session->getRemainingTime());
    kiv_hs_status_t activity{};
    // getStatus may allocate status_string. Only the activity is used here, so the string is freed
    // at once; std::free does nothing on null.
    session->getStatus(activity);
    std::free(activity.status_string);
    hsbase::HsSessionStatusEnum state;
    // NONE maps to Pending, ACTIVE to Active and TIMED_OUT to Completed. Any other activity value
    // is reported as Failed.
    switch (activity.activity) {
    case KIV_HS_ACTIVITY_STATUS_NONE:
        state = hsbase::HsSessionStatusEnum::Pending;
        break;
    case KIV_HS_ACTIVITY_STATUS_ACTIVE:
        state = hsbase::HsSessionStatusEnum::Active;
        break;
    case KIV_HS_ACTIVITY_STATUS_TIMED_OUT:
        state = hsbase::HsSessionStatusEnum::Completed;
        break;
    default:
        state = hsbase::HsSessionStatusEnum::Failed;
        break;
    }
    grouping.setSessionOperationState(state);
    return KIV_OK;
}

} // namespace kiv
