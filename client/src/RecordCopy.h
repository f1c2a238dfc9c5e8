#pragma once

// Copies and releases of C-API records. A copy goes through the record codec (encode, then
// decode into a zero-filled target), so it is deep, keeps null and empty texts apart and obeys
// the codec's limits.

#include "xdr/XdrRecord.h"
#include "kiv.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

// 0, or -1 when the codec refuses the source (the target is then empty).
template <class T>
int copyRecord(T& target, const T& source)
{
    return copyXdrRecord(source, target) ? KIV_OK : KIV_ERR_FAILED;
}

// A new zero-filled record from the C allocator, or null.
template <class T>
T* allocRecord()
{
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// A new copy from the C allocator; null for a null source or a failed copy.
template <class T>
T* cloneRecord(const T* source)
{
    if (!source)
        return nullptr;
    T* target = allocRecord<T>();
    if (!target)
        return nullptr;
    if (copyRecord(*target, *source) != KIV_OK) {
        std::free(target);
        return nullptr;
    }
    return target;
}

// Releases the members of the record and zero-fills it; the record itself stays.
template <class T>
void releaseRecord(T& record)
{
    freeXdrRecord(record);
}

// Releases the members and frees a record from the C allocator; null is ignored.
template <class T>
void freeRecord(T* record)
{
    if (!record)
        return;
    freeXdrRecord(*record);
    std::free(record);
}

} // namespace kiv
