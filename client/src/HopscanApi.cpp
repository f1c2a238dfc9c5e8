// Path trace: the configuration records of a session and its profile, the sessions in the
// daemon and their reports.

#include "ApiHelpers.h"
#include "PayloadHandler.h"
#include "kiv/HopscanInterface.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace kiv;

namespace {

template <class T>
kiv_err_t createConf(T** conf, const char* function, void (*init)(T&))
{
    // Rejects a null out pointer before anything is allocated, naming the calling function in the
    // log.
    if (!conf) {
        log_error(QLatin1String(function) + QStringLiteral(": Cannot create the requested structure, parameter provided is invalid"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    T* record = allocRecord<T>();
    if (!record)
        return KIV_ERR_NO_MEMORY;
    // The defaults are set only on a record that was allocated, and *conf is written only on
    // success.
    init(*record);
    *conf = record;
    return KIV_OK;
}

// Shared by the five session setters: field selects the member to write, and every value is
// accepted without range checks.
kiv_err_t setSessionValue(kiv_hs_session_conf_t* conf, uint32_t kiv_hs_session_conf_t::*field, uint32_t value,
                          const char* name)
{
    if (!conf) {
        log_error(QLatin1String(name) + QStringLiteral(": session_conf cannot be NULL"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    conf->*field = value;
    return KIV_OK;
}

// A null profile counts as not RTP, so callers need no separate null test.
bool isRtp(const kiv_hs_profile_conf_t* profile) { return profile && profile->profile_type == KIV_HS_PROFILE_VM_RTP; }

// The three limits of an RTP profile: the profile is tested before the value.
kiv_err_t setRtpLimit(kiv_hs_profile_conf_t* profile, uint32_t kiv_hs_vm_rtp_conf_t::*field, uint32_t value,
                      uint32_t low, uint32_t high, const char* function)
{
    // A non-RTP or null profile is refused without a log line; only an out-of-range value is
    // logged.
    if (!isRtp(profile))
        return KIV_ERR_INVALID_PARAMETER;
    if (value < low || value > high) {
        log_error(QLatin1String(function) + QStringLiteral(": invalid value %1").arg(value));
        return KIV_ERR_INVALID_PARAMETER;
    }
    profile->u.vm_rtp.*field = value;
    return KIV_OK;
}

// Lets a unique_ptr release a record through freeRecord rather than delete.
struct FreeProfile {
    void operator()(kiv_hs_profile_conf_t* p) const { freeRecord(p); }
};
using ProfileHolder = std::unique_ptr<kiv_hs_profile_conf_t, FreeProfile>;

// The profile to send: the caller's, or a hop-discovery one held by holder until the call ends.
const kiv_hs_profile_conf_t* profileOrDefault(const kiv_hs_profile_conf_t* given, ProfileHolder& holder)
{
    if (given)
        return given;
    // When the caller gave no profile, a hop-discovery one is allocated here; if allocation fails
    // the null result makes the caller return KIV_ERR_NO_MEMORY.
    holder.reset(allocRecord<kiv_hs_profile_conf_t>());
    if (holder)
        holder->profile_type = KIV_HS_PROFILE_HOP_DISCOVERY;
    return holder.get();
}

// The steps both reverse sessions share; params builds the request from the profile to use.
template <class Params, class Create>
kiv_err_t createReverse(const kiv_hs_session_conf_t* session_conf, const kiv_hs_profile_conf_t* profile_conf,
                        const void* target, kiv_handle_t* hs_handle, const char* function, Params params, Create create)
{
    // target is the discovery or target record that params dereferences, so it is checked here
    // with the others.
    if (!session_conf || !target || !hs_handle)
        return KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    // Checked before each session is created, with the public function's name for the message.
    client->checkEventSubscription(KIV_EVENT_HS_REPORT_READY, function);
    ProfileHolder holder;
    // holder frees a default profile when this function returns, after the request has been sent.
    const kiv_hs_profile_conf_t* profile = profileOrDefault(profile_conf, holder);
    if (!profile)
        return KIV_ERR_NO_MEMORY;
    uint64_t handle = 0;
    const int rc = create(*client->getHopscan(), client->getClientSession(), params(*profile), handle);
    // The caller's handle is written only on success; on failure it is left untouched.
    if (rc >= 0)
        *hs_handle = handle;
    return rc;
}

} // namespace

kiv_err_t kiv_hs_session_conf_create(kiv_hs_session_conf_t** conf)
{
    // Defaults: a 14 s response timeout, 50 s inactivity, 120 s duration, 15 s collection period
    // and a cache of 2 reports.
    return createConf<kiv_hs_session_conf_t>(conf, "kiv_hs_session_conf_create", [](kiv_hs_session_conf_t& c) {
        c.response_timeout_s = 14;
        c.inactivity_timeout_s = 50;
        c.session_duration_s = 120;
        c.collect_period_s = 15;
        c.hs_report_cache_size = 2;
    });
}

void kiv_hs_session_conf_init(kiv_hs_session_conf_t* conf)
{
    // Zeroes every field, unlike kiv_hs_session_conf_create, which sets the non-zero defaults.
    if (conf)
        std::memset(conf, 0, sizeof *conf);
}

void kiv_hs_session_conf_free(kiv_hs_session_conf_t* conf) { freeRecord(conf); }

kiv_err_t kiv_hs_set_response_timeout_s(kiv_hs_session_conf_t* conf, uint32_t seconds)
{
    // The logged name differs from this function's name; any seconds value, including 0, is
    // stored.
    return setSessionValue(conf, &kiv_hs_session_conf_t::response_timeout_s, seconds, "kiv_hs_session_conf_set_response_timeout_s");
}

kiv_err_t kiv_hs_set_inactivity_timeout_s(kiv_hs_session_conf_t* conf, uint32_t seconds)
{
    return setSessionValue(conf, &kiv_hs_session_conf_t::inactivity_timeout_s, seconds, "kiv_hs_session_conf_set_inactivity_timeout_s");
}

kiv_err_t kiv_hs_set_session_duration_s(kiv_hs_session_conf_t* conf, uint32_t seconds)
{
    return setSessionValue(conf, &kiv_hs_session_conf_t::session_duration_s, seconds, "kiv_hs_session_conf_set_session_duration_s");
}

kiv_err_t kiv_hs_set_collect_period_s(kiv_hs_session_conf_t* conf, uint32_t seconds)
{
    return setSessionValue(conf, &kiv_hs_session_conf_t::collect_period_s, seconds, "kiv_hs_session_conf_set_collect_period_s");
}

kiv_err_t kiv_hs_set_hs_report_cache_size(kiv_hs_session_conf_t* conf, uint32_t size)
{
    return setSessionValue(conf, &kiv_hs_session_conf_t::hs_report_cache_size, size, "kiv_hs_session_conf_set_hs_report_cache_size");
}

kiv_err_t kiv_hs_profile_conf_create(kiv_hs_profile_conf_t** conf)
{
    // A new profile is hop discovery, the same type profileOrDefault supplies when none is given.
    return createConf<kiv_hs_profile_conf_t>(conf, "kiv_hs_profile_conf_create",
                                             [](kiv_hs_profile_conf_t& c) { c.profile_type = KIV_HS_PROFILE_HOP_DISCOVERY; });
}

void kiv_hs_profile_conf_init(kiv_hs_profile_conf_t* conf)
{
    if (conf)
        std::memset(conf, 0, sizeof *conf);
}

void kiv_hs_profile_conf_free(kiv_hs_profile_conf_t* conf) { freeRecord(conf); }

kiv_err_t kiv_hs_set_profile_type(kiv_hs_profile_conf_t* profile, kiv_hs_profile type)
{
    if (!profile)
        return KIV_ERR_INVALID_PARAMETER;
    // The record's contents are released before the type is set, and nothing else is filled in, so
    // the settings of the new type must be set again afterwards.
    releaseRecord(*profile);
    profile->profile_type = type;
    return KIV_OK;
}

kiv_err_t kiv_hs_set_monitoring_interval_s(kiv_hs_profile_conf_t* profile, uint32_t seconds)
{
    if (!profile)
        return KIV_ERR_INVALID_PARAMETER;
    // Allows 10 to 120 seconds in steps of 5: 15 and 120 pass, 12 fails on the step and 125 on the
    // range.
    if (seconds < 10 || seconds > 120 || seconds % 5 != 0) {
        log_error(QStringLiteral("kiv_hs_set_monitoring_interval_s: invalid value %1").arg(seconds));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Both variants keep the interval in their first member.
    if (profile->profile_type == KIV_HS_PROFILE_VM_TCP)
        profile->u.vm_tcp.monitoring_interval_s = seconds;
    else if (profile->profile_type == KIV_HS_PROFILE_VM_RTP)
        profile->u.vm_rtp.monitoring_interval_s = seconds;
    else
        return KIV_ERR_INVALID_PARAMETER;
    return KIV_OK;
}

kiv_err_t kiv_hs_set_max_dropout(kiv_hs_profile_conf_t* profile, uint32_t value)
{
    // 1 to 20 inclusive: 0 and 21 are refused.
    return setRtpLimit(profile, &kiv_hs_vm_rtp_conf_t::max_dropout, value, 1, 20, "kiv_hs_set_max_dropout");
}

kiv_err_t kiv_hs_set_max_reorder(kiv_hs_profile_conf_t* profile, uint32_t value)
{
    return setRtpLimit(profile, &kiv_hs_vm_rtp_conf_t::max_reorder, value, 1, 20, "kiv_hs_set_max_reorder");
}

kiv_err_t kiv_hs_set_min_sequence(kiv_hs_profile_conf_t* profile, uint32_t value)
{
    // 2 to 10 inclusive, so a minimum of 1 is refused.
    return setRtpLimit(profile, &kiv_hs_vm_rtp_conf_t::min_sequence, value, 2, 10, "kiv_hs_set_min_sequence");
}

kiv_err_t kiv_hs_set_rtp_clock_freq(kiv_hs_profile_conf_t* profile, const unsigned char* clock_freq)
{
    if (!isRtp(profile))
        return KIV_ERR_INVALID_PARAMETER;
    // The previous string is freed before the new copy is stored; a null clock_freq leaves the
    // field null.
    std::free(profile->u.vm_rtp.clock_freq);
    profile->u.vm_rtp.clock_freq =
        clock_freq ? reinterpret_cast<unsigned char*>(strdup(reinterpret_cast<const char*>(clock_freq))) : nullptr;
    return KIV_OK;
}

kiv_err_t kiv_hs_reverse_discovery_conf_create(kiv_hs_reverse_discovery_conf_t** conf)
{
    // A new record waits 10 seconds for discovery.
    return createConf<kiv_hs_reverse_discovery_conf_t>(conf, "kiv_hs_reverse_discovery_conf_create",
                                                       [](kiv_hs_reverse_discovery_conf_t& c) { c.discovery_timeout_s = 10; });
}

void kiv_hs_reverse_discovery_conf_free(kiv_hs_reverse_discovery_conf_t* conf) { freeRecord(conf); }

kiv_err_t kiv_hs_set_discovery_timeout_s(kiv_hs_reverse_discovery_conf_t* conf, uint32_t seconds)
{
    if (!conf)
        return KIV_ERR_INVALID_PARAMETER;
    conf->discovery_timeout_s = seconds;
    return KIV_OK;
}

kiv_err_t kiv_hs_reverse_target_conf_create(kiv_hs_reverse_target_conf_t** conf, const kiv_netaddr_t* proxy_addr)
{
    // Checked before allocation, so a null address allocates nothing.
    if (!proxy_addr)
        return KIV_ERR_INVALID_PARAMETER;
    const int rc = createConf<kiv_hs_reverse_target_conf_t>(conf, "kiv_hs_reverse_target_conf_create", [](kiv_hs_reverse_target_conf_t&) {});
    // An address the codec refuses stays zero-filled.
    if (rc == KIV_OK && copyRecord((*conf)->proxy_addr, *proxy_addr) != KIV_OK)
        std::memset(&(*conf)->proxy_addr, 0, sizeof(kiv_netaddr_t));
    // The result is createConf's, so a refused address still returns KIV_OK with the address
    // zeroed.
    return rc;
}

void kiv_hs_reverse_target_conf_free(kiv_hs_reverse_target_conf_t* conf) { freeRecord(conf); }

void kiv_hs_remote_initiator_conf_init(kiv_hs_remote_initiator_conf_t* conf)
{
    if (conf)
        std::memset(conf, 0, sizeof *conf);
}

void kiv_hs_remote_initiator_conf_free(kiv_hs_remote_initiator_conf_t* conf) { freeRecord(conf); }

// Remote initiators and report upload are not offered.
kiv_err_t kiv_hs_remote_initiator_conf_create(kiv_hs_remote_initiator_conf_t**) { return KIV_ERR_SERVICE_UNAVAILABLE; }
// The remote-initiator setters refuse every input, while create and report upload answer
// KIV_ERR_SERVICE_UNAVAILABLE.
kiv_err_t kiv_hs_set_remote_initiator_host(kiv_hs_remote_initiator_conf_t*, const unsigned char*) { return KIV_ERR_INVALID_PARAMETER; }
kiv_err_t kiv_hs_set_remote_initiator_description(kiv_hs_remote_initiator_conf_t*, const unsigned char*)
{
    return KIV_ERR_INVALID_PARAMETER;
}
kiv_err_t kiv_hs_set_remote_initiator_userid(kiv_hs_remote_initiator_conf_t*, const unsigned char*) { return KIV_ERR_INVALID_PARAMETER; }
kiv_err_t kiv_hs_set_remote_initiator_passwd(kiv_hs_remote_initiator_conf_t*, const unsigned char*) { return KIV_ERR_INVALID_PARAMETER; }
kiv_err_t kiv_hs_report_credentials_create(kiv_hs_report_credentials_t**) { return KIV_ERR_SERVICE_UNAVAILABLE; }
kiv_err_t kiv_hs_report_credentials_set_username(kiv_hs_report_credentials_t*, const unsigned char*) { return KIV_ERR_SERVICE_UNAVAILABLE; }
kiv_err_t kiv_hs_report_credentials_set_password(kiv_hs_report_credentials_t*, const unsigned char*) { return KIV_ERR_SERVICE_UNAVAILABLE; }
// There is never a record to free, since the matching create never allocates one.
void kiv_hs_report_credentials_free(kiv_hs_report_credentials_t*) {}
kiv_err_t kiv_hs_report_upload(kiv_handle_t, uint32_t, const unsigned char*, const kiv_hs_report_credentials_t*)
{
    return KIV_ERR_SERVICE_UNAVAILABLE;
}
kiv_err_t kiv_event_attr_hs_report_upload_handler_set(kiv_event_attr_t*, kiv_event_hs_report_upload_handler)
{
    return KIV_ERR_SERVICE_UNAVAILABLE;
}

kiv_err_t kiv_hs_create_session(kiv_handle_t flow_handle, const kiv_hs_session_conf_t* session_conf,
                                const kiv_hs_profile_conf_t* profile_conf,
                                const kiv_hs_remote_initiator_conf_t* remote_initiator_conf, kiv_handle_t* hs_handle)
{
    if (!session_conf || !hs_handle)
        return KIV_ERR_INVALID_PARAMETER;
    // Any remote-initiator record is refused, after the argument checks and before the client is
    // looked up.
    if (remote_initiator_conf)
        return KIV_ERR_SERVICE_UNAVAILABLE;
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    client->checkEventSubscription(KIV_EVENT_HS_REPORT_READY, "kiv_hs_create_session");
    ProfileHolder holder;
    const kiv_hs_profile_conf_t* profile = profileOrDefault(profile_conf, holder);
    if (!profile)
        return KIV_ERR_NO_MEMORY;
    // The request only lends the caller's records to the encoder.
    kiv_hs_creation_tuple_t tuple;
    // Zeroing first leaves every member not set below at zero.
    std::memset(&tuple, 0, sizeof tuple);
    tuple.flow_handle = flow_handle;
    tuple.session_conf = *session_conf;
    tuple.profile_conf = *profile;
    // Sessions created here never mark this side as the requestor.
    tuple.is_requestor = false;
    uint64_t handle = 0;
    const int rc = client->getHopscan()->createSession(client->getClientSession(), tuple, handle);
    if (rc >= 0)
        *hs_handle = handle;
    return rc;
}

kiv_err_t kiv_hs_create_reverse_session_auto(kiv_handle_t flow_handle, const kiv_hs_session_conf_t* session_conf,
                                             const kiv_hs_profile_conf_t* profile_conf,
                                             const kiv_hs_reverse_discovery_conf_t* discovery_conf, kiv_handle_t* hs_handle)
{
    using Params = HopscanInterface::ReverseAutoParams;
    // The first lambda builds the request from the profile createReverse settles on; the second
    // sends it through the auto-discovery call.
    return createReverse(
        session_conf, profile_conf, discovery_conf, hs_handle, "kiv_hs_create_reverse_session_auto",
        [&](const kiv_hs_profile_conf_t& profile) { return Params(flow_handle, *session_conf, profile, *discovery_conf); },
        [](HopscanInterface& h, ClientSessionInfo& c, const Params& p, uint64_t& out) { return h.createReverseSessionAuto(c, p, out); });
}

kiv_err_t kiv_hs_create_reverse_session_targeted(kiv_handle_t flow_handle, const kiv_hs_session_conf_t* session_conf,
                                                 const kiv_hs_profile_conf_t* profile_conf,
                                                 const kiv_hs_reverse_target_conf_t* target_conf, kiv_handle_t* hs_handle)
{
    using Params = HopscanInterface::ReverseTargetedParams;
    // Same steps as the auto variant, with the target record in the request and the targeted call.
    return createReverse(
        session_conf, profile_conf, target_conf, hs_handle, "kiv_hs_create_reverse_session_targeted",
        [&](const kiv_hs_profile_conf_t& profile) { return Params(flow_handle, *session_conf, profile, *target_conf); },
        [](HopscanInterface& h, ClientSessionInfo& c, const Params& p, uint64_t& out) {
            return h.createReverseSessionTargeted(c, p, out);
        });
}

kiv_err_t kiv_hs_destroy_session(kiv_handle_t hs_handle)
{
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    // The handle is passed on as given; checking it is left to the daemon's answer.
    return client->getHopscan()->destroySession(client->getClientSession(), hs_handle);
}

kiv_err_t kiv_hs_get_flow(kiv_handle_t hs_handle, kiv_handle_t* flow_handle)
{
    if (!flow_handle)
        return KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    uint64_t flow = 0;
    const int rc = client->getHopscan()->getFlow(client->getClientSession(), hs_handle, flow);
    // The flow handle is written only on success.
    if (rc >= 0)
        *flow_handle = flow;
    return rc;
}

kiv_err_t kiv_hs_get_session_status(kiv_handle_t hs_handle, kiv_hs_status_t* status)
{
    if (!status)
        return KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    // The status record is filled by the call; this function does not clear it first.
    return client->getHopscan()->getSessionStatus(client->getClientSession(), hs_handle, *status);
}

kiv_err_t kiv_hs_get_report(kiv_handle_t hs_handle, uint32_t seq_number, unsigned char** report)
{
    if (!report)
        return KIV_ERR_INVALID_PARAMETER;
    *report = nullptr;
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    kiv_hs_report_info_t info;
    std::memset(&info, 0, sizeof info);
    info.hs_handle = hs_handle;
    info.seq_number = seq_number;
    kiv_hs_report_tuple_t answer;
    std::memset(&answer, 0, sizeof answer);
    const int rc = client->getHopscan()->getReport(client->getClientSession(), info, answer);
    // On success the report string is handed to the caller and answer is not released here; on
    // failure whatever the answer holds is released.
    if (rc >= 0)
        *report = answer.report;
    else
        releaseRecord(answer);
    return rc;
}

kiv_err_t kiv_event_attr_hs_report_handler_set(kiv_event_attr_t* attr, kiv_event_hs_report_handler handler)
{
    if (!attr)
        return KIV_ERR_INVALID_PARAMETER;
    // The handler is stored under the event code that goes with the report-info type.
    setTypedHandler<kiv_hs_report_info_t>(*attr, handler);
    return KIV_OK;
}

kiv_err_t kiv_event_attr_hs_status_handler_set(kiv_event_attr_t* attr, kiv_event_hs_status_handler handler)
{
    if (!attr)
        return KIV_ERR_INVALID_PARAMETER;
    setTypedHandler<kiv_hs_statusevent_t>(*attr, handler);
    return KIV_OK;
}
