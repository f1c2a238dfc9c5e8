#pragma once

// Steps the exported functions share: the started client, and get functions that hand out a
// new record only when the daemon's call succeeded.

#include "KivClient.h"
#include "log/Logger.h"
#include "RecordCopy.h"

namespace kiv {

// The started client; null after logging the message (none when it is null).
inline KivClient* startedClient(const char* message = nullptr)
{
    KivClient* client = KivClient::get();
    if (!client && message)
        log_error(QString::fromLatin1(message));
    return client;
}

inline kiv_err_t refuse(const char* message)
{
    log_error(QString::fromLatin1(message));
    return KIV_ERR_INVALID_PARAMETER;
}

// *out receives a new zero-filled record filled by call; on a negative result it is freed and
// *out is null.
template <class T, class Call>
kiv_err_t getInto(T** out, Call call)
{
    T* record = allocRecord<T>();
    *out = record;
    if (!record)
        return KIV_ERR_NO_MEMORY;
    const int rc = call(*record);
    if (rc < 0) {
        freeRecord(record);
        *out = nullptr;
    }
    return rc;
}

// The property maps of attribute records (sessions, flows, clients).
template <class Attr>
kiv_err_t getProperties(const Attr* attr, kiv_map_t** properties)
{
    if (!attr)
        return refuse("kiv_attr_get_properties: attr is NULL");
    if (!properties)
        return refuse("kiv_attr_get_properties: properties is NULL");
    *properties = cloneRecord(&attr->properties);
    return *properties ? KIV_OK : KIV_ERR_NO_MEMORY;
}

template <class Attr>
kiv_err_t setProperties(Attr* attr, const kiv_map_t* properties)
{
    if (!attr)
        return refuse("attr_set_properties: attr is NULL");
    if (!properties)
        return refuse("attr_set_properties: properties is NULL");
    // Copied before the old map goes, so the record's own map may be given.
    kiv_map_t copy;
    const int rc = copyRecord(copy, *properties);
    releaseRecord(attr->properties);
    if (rc != KIV_OK)
        return KIV_ERR_NO_MEMORY;
    attr->properties = copy;
    return KIV_OK;
}

} // namespace kiv
