// Metadata attributes of flows: the attribute list built locally and the daemon calls that set,
// read and clear a flow's attributes, in the current and the older list format.

#include "ApiHelpers.h"
#include "capi/KivUtil.h"
#include "kiv/MetadataInterface.h"

#include <cstdlib>
#include <cstring>

using namespace kiv;

namespace {

// The metadata calls need a client that finished its start and has not begun to stop.
KivClient* runningClient(const QString& message)
{
    // A client that exists but is not running counts as absent here. A null result is what makes
    // each caller return KIV_ERR_NO_INIT, and the message is logged only in that case.
    KivClient* client = KivClient::isRunning() ? KivClient::get() : nullptr;
    if (!client)
        log_error(message);
    return client;
}

// name: the exported function, for its log lines.
template <class List, class Set>
kiv_err_t setAttrs(const char* name, const List* attrs, Set set)
{
    // The NULL list is checked before the client, so a NULL list yields KIV_ERR_INVALID_PARAMETER
    // even before kiv_init.
    if (!attrs) {
        log_error(QString::fromLatin1(name) + QStringLiteral(": attrs is NULL"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    KivClient* client = runningClient(QString::fromLatin1(name) + QStringLiteral(" called before kiv_init"));
    if (!client)
        return KIV_ERR_NO_INIT;
    // set receives the client's metadata interface and session, and its return code is passed back
    // unchanged. The callers' lambdas dereference attrs only here, after the NULL check above.
    return set(*client->getMetadata(), client->getClientSession());
}

// Same order of checks as setAttrs, applied to the out-pointer. The record itself is produced by
// getInto.
template <class List, class Get>
kiv_err_t getAttrs(const char* name, List** attrs, Get get)
{
    if (!attrs) {
        log_error(QString::fromLatin1(name) + QStringLiteral(" called with NULL attributes list pointer"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    KivClient* client = runningClient(QString::fromLatin1(name) + QStringLiteral(" called before kiv_init"));
    if (!client)
        return KIV_ERR_NO_INIT;
    // Adapts get to the one-argument shape getInto calls, binding the client's metadata interface
    // and session.
    return getInto(attrs, [client, &get](List& list) { return get(*client->getMetadata(), client->getClientSession(), list); });
}

} // namespace

// When the allocation fails, *list is left null and KIV_ERR_NO_MEMORY is returned. The add and
// remove functions treat attrs and num_attrs as one realloc-managed array.
kiv_err_t kiv_md_attribute_list_create(kiv_md_attribute_list_t** list)
{
    if (!list)
        return refuse("kiv_md_attribute_list_create: list is NULL");
    *list = allocRecord<kiv_md_attribute_list_t>();
    return *list ? KIV_OK : KIV_ERR_NO_MEMORY;
}

// The value is checked for a supported metadata type before any memory is touched. The array then
// grows by exactly one entry. For example, with 2 entries the block becomes 3 entries, slot 2 is
// zeroed and filled, and num_attrs becomes 3.
kiv_err_t kiv_md_attribute_list_add(kiv_md_attribute_list_t* list, uint32_t id, const kiv_variant_t* value, bool signal)
{
    if (!list || !value)
        return refuse("kiv_md_attribute_list_add: list/value is NULL");
    if (!kiv::isSupportedMetadataType(value->datatype))
        return refuse("kiv_md_attribute_list_add: value contains unsupported variant type");
    const size_t count = list->num_attrs;
    // On failure realloc leaves the old block valid. That is why the result goes to grown and
    // list->attrs is replaced only on success.
    auto* grown = static_cast<kiv_md_attribute_t*>(std::realloc(list->attrs, (count + 1) * sizeof(kiv_md_attribute_t)));
    if (!grown) {
        log_error(QStringLiteral("kiv_md_attribute_list_add: could not allocate memory for a new attribute"));
        return KIV_ERR_NO_MEMORY;
    }
    list->attrs = grown;
    kiv_md_attribute_t& item = grown[count];
    std::memset(&item, 0, sizeof item);
    item.id = id;
    item.signal = signal;
    // If the copy fails, num_attrs stays at count. The enlarged slot then lies outside the list's
    // counted range.
    if (copyRecord(item.value, *value) != KIV_OK)
        return KIV_ERR_INVALID_PARAMETER;
    list->num_attrs = count + 1;
    return KIV_OK;
}

// The result is num_attrs, 0 for an empty list.
kiv_err_t kiv_md_attribute_list_size(const kiv_md_attribute_list_t* list, uint64_t* size)
{
    if (!list || !size)
        return refuse("kiv_md_attribute_list_size: list/size is NULL");
    *size = list->num_attrs;
    return KIV_OK;
}

kiv_err_t kiv_md_attribute_list_get_id(const kiv_md_attribute_list_t* list, uint64_t index, uint32_t* id)
{
    if (!list || !id)
        return refuse("kiv_md_attribute_list_get_id: list/id is NULL");
    // Indexes are zero-based. With 3 attributes, indexes 0 to 2 are valid and index 3 gives
    // KIV_ERR_VALUE_RANGE, as in the other accessors.
    if (index >= list->num_attrs) {
        log_error(QStringLiteral("kiv_md_attribute_list_get_id: index is out of range"));
        return KIV_ERR_VALUE_RANGE;
    }
    *id = list->attrs[index].id;
    return KIV_OK;
}

kiv_err_t kiv_md_attribute_list_get_signal(const kiv_md_attribute_list_t* list, uint64_t index, bool* signal)
{
    if (!list || !signal)
        return refuse("kiv_md_attribute_list_get_signal: list/signal is NULL");
    if (index >= list->num_attrs) {
        log_error(QStringLiteral("kiv_md_attribute_list_get_signal: index is out of range"));
        return KIV_ERR_VALUE_RANGE;
    }
    *signal = list->attrs[index].signal;
    return KIV_OK;
}

kiv_err_t kiv_md_attribute_list_get_value(const kiv_md_attribute_list_t* list, uint64_t index, kiv_variant_t** value)
{
    if (!list || !value)
        return refuse("kiv_md_attribute_list_get_value: list/value is NULL");
    if (index >= list->num_attrs) {
        log_error(QStringLiteral("kiv_md_attribute_list_get_value: index is out of range"));
        return KIV_ERR_VALUE_RANGE;
    }
    *value = cloneRecord(&list->attrs[index].value);
    return *value ? KIV_OK : KIV_ERR_FAILED;
}

kiv_err_t kiv_md_attribute_list_remove(kiv_md_attribute_list_t* list, uint64_t index)
{
    if (!list)
        return refuse("kiv_md_attribute_list_remove: list is NULL");
    if (index >= list->num_attrs) {
        log_error(QStringLiteral("kiv_md_attribute_list_remove: index is out of range"));
        return KIV_ERR_VALUE_RANGE;
    }
    // Removing the only entry releases the whole list record through releaseRecord, instead of
    // shrinking the array to zero bytes.
    if (list->num_attrs == 1) {
        releaseRecord(*list);
        return KIV_OK;
    }
    releaseRecord(list->attrs[index].value);
    const size_t count = list->num_attrs - 1;
    // The entries after index move down one slot. For example, with num_attrs 5 and index 1, count
    // is 4 and count - index = 3 entries (old 2..4) move into slots 1..3.
    std::memmove(&list->attrs[index], &list->attrs[index + 1], (count - index) * sizeof(kiv_md_attribute_t));
    list->num_attrs = count;
    // A failed shrink is not an error: the old, larger block stays valid. The slot past the new
    // count is zeroed so it no longer duplicates the last entry.
    auto* shrunk = static_cast<kiv_md_attribute_t*>(std::realloc(list->attrs, count * sizeof(kiv_md_attribute_t)));
    if (!shrunk) {
        log_error(QStringLiteral("kiv_md_attribute_list_remove: could not shrink allocated memory"));
        std::memset(&list->attrs[count], 0, sizeof(kiv_md_attribute_t));
        return KIV_OK;
    }
    list->attrs = shrunk;
    return KIV_OK;
}

// Frees a current-format list. The older format has its own free below.
void kiv_md_attribute_list_free(kiv_md_attribute_list_t* list) { freeRecord(list); }

void kiv_md_attr_list_free(kiv_md_attr_list_t* list) { freeRecord(list); }

// Sends the current-format list; the older format goes through kiv_md_set_attr.
kiv_err_t kiv_md_set_attributes(kiv_handle_t flow, const kiv_md_attribute_list_t* attrs)
{
    return setAttrs("kiv_md_set_attributes", attrs, [flow, attrs](MetadataInterface& m, ClientSessionInfo& c) {
        return m.setFlowAttributes(c, MetadataInterface::SetAttrsParams(flow, *attrs));
    });
}

// Sends the older list format through setFlowAttrsOld, with the same checks as
// kiv_md_set_attributes.
kiv_err_t kiv_md_set_attr(kiv_handle_t flow, const kiv_md_attr_list_t* attrs)
{
    return setAttrs("kiv_md_set_attr", attrs, [flow, attrs](MetadataInterface& m, ClientSessionInfo& c) {
        return m.setFlowAttrsOld(c, MetadataInterface::SetAttrsOldParams(flow, *attrs));
    });
}

kiv_err_t kiv_md_get_attributes(kiv_handle_t flow, kiv_md_attribute_list_t** attrs)
{
    // Only flow is captured; the list to fill is supplied by getInto.
    return getAttrs("kiv_md_get_attributes", attrs, [flow](MetadataInterface& m, ClientSessionInfo& c, kiv_md_attribute_list_t& list) {
        return m.getFlowAttributes(c, flow, list);
    });
}

kiv_err_t kiv_md_get_attr(kiv_handle_t flow, kiv_md_attr_list_t** attrs)
{
    return getAttrs("kiv_md_get_attr", attrs, [flow](MetadataInterface& m, ClientSessionInfo& c, kiv_md_attr_list_t& list) {
        return m.getFlowAttrsOld(c, flow, list);
    });
}

// Takes no list, so only the running-client check applies before the flow is passed on.
kiv_err_t kiv_md_clear_attr(kiv_handle_t flow)
{
    KivClient* client = runningClient(QStringLiteral("kiv_md_clear_attr called before kiv_init"));
    if (!client)
        return KIV_ERR_NO_INIT;
    return client->getMetadata()->clearFlowAttributes(client->getClientSession(), flow);
}
