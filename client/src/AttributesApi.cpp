// Attribute records of sessions and flows, edited locally.

#include "ApiHelpers.h"

using namespace kiv;

namespace {

template <class Attr>
kiv_err_t createAttr(Attr** attr)
{
    if (!attr)
        return refuse("kiv_attr_create: attr is NULL");
    *attr = allocRecord<Attr>();
    return *attr ? KIV_OK : KIV_ERR_NO_MEMORY;
}

} // namespace

kiv_err_t kiv_session_attr_create(kiv_session_attr_t** attr) { return createAttr(attr); }
void kiv_session_attr_free(kiv_session_attr_t* attr) { freeRecord(attr); }
kiv_err_t kiv_session_attr_get_properties(const kiv_session_attr_t* attr, kiv_map_t** properties)
{
    return getProperties(attr, properties);
}
kiv_err_t kiv_session_attr_set_properties(kiv_session_attr_t* attr, const kiv_map_t* properties)
{
    return setProperties(attr, properties);
}

kiv_err_t kiv_flow_attr_create(kiv_flow_attr_t** attr) { return createAttr(attr); }
void kiv_flow_attr_free(kiv_flow_attr_t* attr) { freeRecord(attr); }
kiv_err_t kiv_flow_attr_get_properties(const kiv_flow_attr_t* attr, kiv_map_t** properties) { return getProperties(attr, properties); }
kiv_err_t kiv_flow_attr_set_properties(kiv_flow_attr_t* attr, const kiv_map_t* properties) { return setProperties(attr, properties); }

kiv_err_t kiv_flow_set_status(kiv_flow_attr_t* attr, kiv_flow_status status)
{
    if (!attr)
        return refuse("kiv_flow_set_status: flow_attr is NULL");
    if (uint32_t(status) >= 7)
        return refuse("kiv_flow_set_status: invalid flow_status");
    attr->status = status;
    return KIV_OK;
}

kiv_err_t kiv_flow_get_status(const kiv_flow_attr_t* attr, kiv_flow_status* status)
{
    if (!attr || !status)
        return refuse("kiv_flow_get_status: flow_attr or flow_status is NULL");
    *status = attr->status;
    return KIV_OK;
}

kiv_err_t kiv_flow_set_attr_tcp_raw(kiv_flow_attr_t* attr)
{
    if (!attr)
        return refuse("kiv_flow_set_attr_tcp_raw: flow_attr is NULL");
    attr->vm_type = KIV_FLOW_TCP_RAW;
    return KIV_OK;
}

kiv_err_t kiv_flow_set_attr_rtp_raw(kiv_flow_attr_t* attr)
{
    if (!attr)
        return refuse("kiv_flow_set_attr_rtp_raw: flow_attr is NULL");
    attr->vm_type = KIV_FLOW_RTP_RAW;
    return KIV_OK;
}

kiv_err_t kiv_flow_set_attr_rtp_cooked(kiv_flow_attr_t* attr, uint16_t interval)
{
    if (!attr)
        return refuse("kiv_flow_set_attr_rtp_cooked: flow_attr is NULL");
    if (interval != 1 && interval != 5 && interval != 10)
        return refuse("kiv_flow_set_attr_rtp_cooked: invalid interval (only 1, 5 and 10 are allowed)");
    attr->vm_type = KIV_FLOW_RTP_COOKED;
    attr->rtp_cooked_interval = interval;
    return KIV_OK;
}

kiv_flow_stats_acquisition_type kiv_flow_get_attr_acquisition_type(const kiv_flow_attr_t* attr)
{
    if (!attr) {
        log_error(QStringLiteral("kiv_flow_get_attr_acquisition_type: flow_attr is NULL"));
        return KIV_FLOW_NONE;
    }
    return attr->vm_type;
}

kiv_err_t kiv_flow_get_attr_acquisition_interval(const kiv_flow_attr_t* attr, uint16_t* interval)
{
    if (!attr || !interval)
        return refuse("kiv_flow_get_attr_acquisition_interval: flow_attr or interval are NULL");
    if (attr->vm_type != KIV_FLOW_RTP_COOKED)
        return refuse("kiv_flow_get_attr_acquisition_interval: not applicable");
    *interval = attr->rtp_cooked_interval;
    return KIV_OK;
}
