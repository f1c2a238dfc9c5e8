// Thresholds on a monitor's statistics variables: the attribute record, creation and the
// triggered and cleared events.

#include "ApiHelpers.h"
#include "EventAttr.h"
#include "capi/KivUtil.h"
#include "xdr/ThreshVariables.h"
#include "kiv/EventTable.h"
#include "kiv/ThresholdInterface.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace kiv;

// Checks run in order: out pointer, non-empty variable name, then isThreshVariableOk. Only after
// all three pass is the record allocated and the name copied into it.
kiv_err_t kiv_threshold_attr_create(const char* threshold_variable, kiv_threshold_attr_t** thres_attr)
{
    if (!thres_attr)
        return refuse("kiv_threshold_attr_create: threshold attribute is NULL");
    if (!threshold_variable || !*threshold_variable)
        return refuse("kiv_threshold_attr_create: threshold variable is NULL or empty");
    if (!isThreshVariableOk(threshold_variable)) {
        log_error(QStringLiteral("kiv_threshold_attr_create: invalid variable ") + QString::fromLocal8Bit(threshold_variable));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // The out pointer is set before the null check, so on allocation failure the caller gets null
    // as well as KIV_ERR_NO_MEMORY.
    kiv_threshold_attr_t* record = allocRecord<kiv_threshold_attr_t>();
    *thres_attr = record;
    if (!record)
        return KIV_ERR_NO_MEMORY;
    record->threshold_variable = strdup(threshold_variable);
    // If copying the name fails, the record is freed and the out pointer reset, so no half-built
    // record reaches the caller.
    if (!record->threshold_variable) {
        std::free(record);
        *thres_attr = nullptr;
        return KIV_ERR_NO_MEMORY;
    }
    return KIV_OK;
}

void kiv_threshold_attr_free(kiv_threshold_attr_t* thres_attr) { freeRecord(thres_attr); }

// first_value is the edge, and second_value sits one step away from it. For example, with value
// 100, direction 0 stores 100 and 99, and any other direction stores 100 and 101.
kiv_err_t kiv_threshold_set_edge(kiv_threshold_attr_t* thres_attr, uint64_t value, kiv_threshold_direction direction)
{
    if (!thres_attr)
        return refuse("kiv_threshold_set_edge: thres_attr is NULL");
    // The daemon reads the direction from the order of the two values: a clearing value that
    // wrapped around would turn the edge the other way.
    const bool falling = uint32_t(direction) != 0;
    // The refused values are the ones whose neighbour would wrap. With direction 0, value 0 would
    // give UINT64_MAX; with a nonzero direction, UINT64_MAX would give 0.
    if ((falling && value == UINT64_MAX) || (!falling && value == 0)) {
        log_error(QStringLiteral("kiv_threshold_set_edge: value %1 out of range for the direction").arg(value));
        return KIV_ERR_VALUE_RANGE;
    }
    thres_attr->threshold_type = KIV_THRESHOLD_TYPE_SINGLE_EDGE;
    thres_attr->first_value = value;
    thres_attr->second_value = falling ? value + 1 : value - 1;
    return KIV_OK;
}

kiv_err_t kiv_threshold_set_range(kiv_threshold_attr_t* thres_attr, uint64_t low, uint64_t high)
{
    if (!thres_attr)
        return refuse("kiv_threshold_set_range: thres_attr is NULL");
    // Refused values leave the whole record as it was, type included.
    if (high <= low)
        return refuse("kiv_threshold_set_range: threshold low value >= high value.");
    // Low must be strictly below high. For example, low 10 with high 10 is refused, while low 10
    // with high 11 is stored as given.
    thres_attr->threshold_type = KIV_THRESHOLD_TYPE_RANGE;
    thres_attr->first_value = low;
    thres_attr->second_value = high;
    return KIV_OK;
}

kiv_err_t kiv_threshold_set_hysteresis(kiv_threshold_attr_t* thres_attr, uint64_t value, uint64_t clear_value)
{
    if (!thres_attr)
        return refuse("kiv_threshold_set_hysteresis: thres_attr is NULL");
    // The two values only have to differ, and either may be the larger: 80 with clear 60 and 60
    // with clear 80 are both accepted.
    if (value == clear_value)
        return refuse("kiv_threshold_set_hysteresis: threshold value and its clearing value cannot be equal.");
    thres_attr->threshold_type = KIV_THRESHOLD_TYPE_HYSTERESIS;
    thres_attr->first_value = value;
    thres_attr->second_value = clear_value;
    return KIV_OK;
}

kiv_err_t kiv_threshold_create(kiv_vm_handle_t monitor, const kiv_threshold_attr_t* thres_attr, kiv_handle_t* threshold)
{
    // The client is checked before the arguments, so without kiv_init() even null arguments give
    // KIV_ERR_NO_INIT. A record whose type is still undefined is refused.
    KivClient* client = startedClient("kiv_threshold_create: cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    if (!thres_attr || !threshold)
        return refuse("kiv_threshold_create: Either threshold attribute or threshold handle pointer is NULL (or both)");
    if (thres_attr->threshold_type == KIV_THRESHOLD_TYPE_UNDEFINED)
        return refuse("kiv_threshold_create: Threshold type undefined, one of the kiv_threshold_set functions "
                      "must be called before creating the threshold");
    // The tuple only lends the record to the encoder.
    kiv_thresh_creation_tuple_t tuple;
    std::memset(&tuple, 0, sizeof tuple);
    tuple.vmHandle = monitor;
    tuple.threshAttr = *thres_attr;
    uint64_t handle = 0;
    const int rc = client->getThreshold()->createThreshold(client->getClientSession(), tuple, handle);
    // The new handle is written only on a non-negative result; otherwise the caller's variable is
    // left untouched.
    if (rc >= 0)
        *threshold = handle;
    return rc;
}

kiv_err_t kiv_threshold_destroy(kiv_handle_t threshold)
{
    KivClient* client = startedClient("kiv_threshold_destroy: cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // Needs a started client; the handle is passed to the threshold interface without any check
    // here.
    return client->getThreshold()->destroyThreshold(client->getClientSession(), threshold);
}

kiv_err_t kiv_event_attr_threshold_handler_set(kiv_event_attr_t* attr, kiv_event_threshold_handler handler)
{
    if (!attr)
        return refuse("kiv_event_attr_threshold_handler_set called with NULL attr");
    EventHandler* wrapped = nullptr;
    if (handler)
        wrapped = makeEventHandler([handler](const kiv_event_notification& n, kiv_event_ctx ctx) {
            // A notification without a threshold payload is logged and dropped, so the handler
            // never sees it.
            const kiv_threshold_event_t* event = EventRow<kiv_threshold_event_t>::payload(n);
            if (!event) {
                log_error(QStringLiteral("Received threshold event with empty payload"));
                return;
            }
            // The copy and the text it points to live for the call only.
            kiv_threshold_data_t data = event->thres_data;
            handler(n.event, event->thres_handle, &data, ctx);
        });
    // With a null handler, setSubscription receives a null wrapper together with the threshold
    // event code.
    attr->setSubscription(wrapped, EventRow<kiv_threshold_event_t>::code);
    return KIV_OK;
}
