// Layer-2 neighbours, the endpoint's own identity and its applications' needs.

#include "ApiHelpers.h"
#include "PayloadHandler.h"
#include "kiv/NeighborInterface.h"

#include <cstdlib>
#include <cstring>

using namespace kiv;

namespace {

// Pointer check first, then the started client; the messages are each function's own.
template <class Op>
kiv_err_t call(bool argumentOk, const char* nullMessage, const char* notStarted, Op op)
{
    // When nullMessage is null, the result is a bare KIV_ERR_INVALID_PARAMETER and refuse is not
    // called. notStarted is passed to startedClient as given, null included.
    if (!argumentOk)
        return nullMessage ? refuse(nullMessage) : KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient(notStarted);
    if (!client)
        return KIV_ERR_NO_INIT;
    return op(*client->getNeighbor(), client->getClientSession());
}

// The out-pointer is the argument checked by call. The record is filled through getInto, with the
// neighbor interface and session bound in.
template <class T, class Get>
kiv_err_t getCall(T** out, const char* nullMessage, const char* notStarted, Get get)
{
    return call(out != nullptr, nullMessage, notStarted, [out, &get](NeighborInterface& n, ClientSessionInfo& c) {
        return getInto(out, [&](T& record) { return get(n, c, record); });
    });
}

// Logs the field and the rejected value, and always returns KIV_ERR_VALUE_RANGE. For example,
// vlan_id 4095 logs "invalid vlan_id: 4095".
kiv_err_t subAppRange(const char* what, unsigned value)
{
    log_error(QStringLiteral("kiv_nghbr_app_info_add_sub_app: invalid %1: %2").arg(QLatin1String(what)).arg(value));
    return KIV_ERR_VALUE_RANGE;
}

} // namespace

kiv_err_t kiv_app_info_create(const unsigned char* app_name, kiv_app_info** app_info)
{
    if (!app_name)
        return refuse("NULL app_name in kiv_app_info_create");
    if (!app_info)
        return refuse("NULL app_info in kiv_app_info_create");
    *app_info = nullptr;
    kiv_app_info* record = allocRecord<kiv_app_info>();
    if (!record)
        return KIV_ERR_NO_MEMORY;
    // The name is duplicated, so the caller's buffer need not outlive the record.
    record->app_name = reinterpret_cast<unsigned char*>(strdup(reinterpret_cast<const char*>(app_name)));
    if (!record->app_name) {
        // The partly built record is released here and *app_info stays null.
        std::free(record);
        return KIV_ERR_NO_MEMORY;
    }
    *app_info = record;
    return KIV_OK;
}

// Each free function hands its record to freeRecord.
void kiv_app_info_free(kiv_app_info* app_info) { freeRecord(app_info); }
void kiv_app_spec_tlv_list_free(kiv_app_spec_tlv_list_t* list) { freeRecord(list); }
void kiv_endpoint_info_free(kiv_endpoint_info_t* info) { freeRecord(info); }
void kiv_nghbr_free(kiv_nghbr_t* nghbr) { freeRecord(nghbr); }
void kiv_nghbr_list_free(kiv_nghbr_list_t* list) { freeRecord(list); }

kiv_err_t kiv_endpoint_info_create(kiv_endpoint_info_t** ep_info)
{
    if (!ep_info)
        return refuse("kiv_endpoint_info_create() cannot be called with a NULL ep_info");
    *ep_info = allocRecord<kiv_endpoint_info_t>();
    return *ep_info ? KIV_OK : KIV_ERR_NO_MEMORY;
}

kiv_err_t kiv_nghbr_app_info_add_sub_app(kiv_app_info* app_info, uint8_t app_type, bool unknown_flag, bool tagged_flag,
                                         uint16_t vlan_id, uint8_t l2_priority, uint8_t dscp)
{
    if (!app_info)
        return refuse("kiv_nghbr_app_info_add_sub_app: app_info cannot be NULL");
    // Accepted ranges are app_type 1..254, vlan_id 0..4094, l2_priority 0..7 (3 bits) and dscp
    // 0..63 (6 bits). Each field is checked in turn and the first bad one is reported.
    if (app_type == 0 || app_type == 255)
        return subAppRange("app_type", app_type);
    if (vlan_id > 4094)
        return subAppRange("vlan_id", vlan_id);
    if (l2_priority > 7)
        return subAppRange("l2_priority", l2_priority);
    if (dscp > 63)
        return subAppRange("dscp", dscp);
    kiv_sub_app_list_t& apps = app_info->sub_apps;
    // Each app_type may appear at most once per record. A duplicate gives
    // KIV_ERR_INVALID_PARAMETER, not VALUE_RANGE.
    for (size_t i = 0; i < apps.num_sub_apps; ++i)
        if (apps.sub_apps[i].app_type == app_type) {
            log_error(QStringLiteral("kiv_nghbr_app_info_add_sub_app: app_type already present: %1").arg(app_type));
            return KIV_ERR_INVALID_PARAMETER;
        }

    // A new array, so a failure leaves the record as it was.
    const size_t count = apps.num_sub_apps;
    auto* grown = static_cast<kiv_sub_app_t*>(std::calloc(count + 1, sizeof(kiv_sub_app_t)));
    if (!grown)
        return KIV_ERR_NO_MEMORY;
    kiv_sub_app_t added;
    std::memset(&added, 0, sizeof added);
    added.app_type = app_type;
    added.unknown_flag = unknown_flag;
    added.tagged_flag = tagged_flag;
    added.vlan_id = vlan_id;
    added.l2_priority = l2_priority;
    added.dscp = dscp;
    // The existing entries are copied first and the new one goes last. For example, with 2
    // present, grown[0] and grown[1] are copies and grown[2] is added.
    for (size_t i = 0; i <= count; ++i) {
        const int rc = copyRecord(grown[i], i < count ? apps.sub_apps[i] : added);
        // On a copy failure, the old array and num_sub_apps are left untouched.
        if (rc != KIV_OK) {
            std::free(grown);
            return rc;
        }
    }
    // The old array is replaced only after every copy has succeeded.
    std::free(apps.sub_apps);
    apps.sub_apps = grown;
    apps.num_sub_apps = count + 1;
    return KIV_OK;
}

kiv_err_t kiv_nghbr_get_all(kiv_nghbr_list_t** nghbrs)
{
    // A NULL out-pointer and a call before kiv_init are each logged with this function's own
    // message.
    return getCall(nghbrs, "kiv_nghbr_get_all cannot be called with NULL nghbrs", "kiv_nghbr_get_all cannot be called before kiv_init()",
                   [](NeighborInterface& n, ClientSessionInfo& c, kiv_nghbr_list_t& list) { return n.getNeighbors(c, list); });
}

kiv_err_t kiv_nghbr_get_by_if(uint64_t netif_id, kiv_nghbr_list_t** nghbrs)
{
    return getCall(nghbrs, "kiv_nghbr_get_by_if cannot be called with NULL nghbrs", "kiv_nghbr_get_by_if cannot be called before kiv_init()",
                   [netif_id](NeighborInterface& n, ClientSessionInfo& c, kiv_nghbr_list_t& list) {
                       return n.getNeighborByIf(c, netif_id, list);
                   });
}

kiv_err_t kiv_nghbr_get_endpoint_info(kiv_endpoint_info_t** ep_info)
{
    // Passing null messages means a NULL ep_info returns KIV_ERR_INVALID_PARAMETER without a log
    // line from call.
    return getCall(ep_info, nullptr, nullptr,
                   [](NeighborInterface& n, ClientSessionInfo& c, kiv_endpoint_info_t& info) { return n.getEndpointInfo(c, info); });
}

kiv_err_t kiv_nghbr_set_endpoint_info(const kiv_endpoint_info_t* ep_info)
{
    if (!ep_info)
        return KIV_ERR_INVALID_PARAMETER;
    // All three required strings are checked and every missing one is named in one log line, for
    // example "... : chassis_name sw_rev".
    if (!ep_info->chassis_name || !ep_info->device_info.model_name || !ep_info->device_info.sw_rev) {
        QString line = QStringLiteral("kiv_nghbr_set_endpoint_info() failed, missing parameters :");
        if (!ep_info->chassis_name)
            line += QStringLiteral(" chassis_name");
        if (!ep_info->device_info.model_name)
            line += QStringLiteral(" model_name");
        if (!ep_info->device_info.sw_rev)
            line += QStringLiteral(" sw_rev");
        log_error(line);
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Only chassis_name must also be non-empty; model_name and sw_rev may be empty strings.
    if (!*ep_info->chassis_name)
        return refuse("chassis_name cannot be empty");
    // The argument checks are already done, so argumentOk is true. Validation errors are therefore
    // reported before KIV_ERR_NO_INIT.
    return call(true, nullptr, nullptr, [ep_info](NeighborInterface& n, ClientSessionInfo& c) { return n.setEndpointInfo(c, *ep_info); });
}

kiv_err_t kiv_nghbr_set_app_info(const kiv_app_info* app_info)
{
    return call(app_info != nullptr, nullptr, nullptr,
                [app_info](NeighborInterface& n, ClientSessionInfo& c) { return n.setAppInfo(c, *app_info); });
}

kiv_err_t kiv_nghbr_get_appspec_tlv(kiv_app_spec_tlv_list_t** tlvs)
{
    return getCall(tlvs, nullptr, nullptr,
                   [](NeighborInterface& n, ClientSessionInfo& c, kiv_app_spec_tlv_list_t& list) { return n.getAppTlvs(c, list); });
}

kiv_err_t kiv_nghbr_set_appspec_tlv(const kiv_app_spec_tlv_list_t* tlvs)
{
    // Passing null messages means a NULL tlvs returns KIV_ERR_INVALID_PARAMETER without a log
    // line.
    return call(tlvs != nullptr, nullptr, nullptr, [tlvs](NeighborInterface& n, ClientSessionInfo& c) { return n.setAppTlvs(c, *tlvs); });
}

kiv_err_t kiv_nghbr_set_snmp_info(const kiv_nghbr_snmp_info_t* snmp_info)
{
    return call(snmp_info != nullptr, "Cannot call kiv_nghbr_set_snmp_info with a NULL snmp_info",
                "Cannot call kiv_nghbr_set_snmp_info before kiv_init",
                [snmp_info](NeighborInterface& n, ClientSessionInfo& c) { return n.setSnmpInfo(c, *snmp_info); });
}

kiv_err_t kiv_event_attr_nghbr_handler_set(kiv_event_attr_t* attr, kiv_event_nghbr_handler handler)
{
    if (!attr)
        return KIV_ERR_INVALID_PARAMETER;
    // The payload type selects the subscription code and notification arm. A null handler removes
    // the subscription.
    setTypedHandler<kiv_nghbr_t>(*attr, handler);
    return KIV_OK;
}
