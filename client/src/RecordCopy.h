#pragma once

// Copies and releases of C-API records. A copy goes through the record codec (encode, then
// decode into a zero-filled target), so it is deep, keeps null and empty texts apart and obeys
// the codec's limits.

#include "CppXdrDtor.h"
#include "CppXdrReader.h"
#include "CppXdrWriter.h"
#include "kiv.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

// The record's encoding; empty when the codec refuses it.
template <class T>
QByteArray encodeRecord(const T& record)
{
    try {
        CppXdrWriter writer;
        writer.handle(CppXdr::PRINT_TYPENAME, const_cast<T&>(record));
        return writer.getOutput();
    } catch (const CppXdrError&) {
        return QByteArray();
    }
}

// Decodes into the zero-filled target; on a codec error the target is released again.
template <class T>
bool decodeRecord(const QByteArray& bytes, T& target)
{
    std::memset(static_cast<void*>(&target), 0, sizeof(T));
    try {
        CppXdrReader reader(bytes, false);
        reader.handle(CppXdr::PRINT_TYPENAME, target);
        return true;
    } catch (const CppXdrError&) {
        freeXdrRecord(target);
        return false;
    }
}

// 0, or -1 when the codec refuses the source (the target is then empty).
template <class T>
int copyRecord(T& target, const T& source)
{
    std::memset(static_cast<void*>(&target), 0, sizeof(T));
    const QByteArray bytes = encodeRecord(source);
    if (bytes.isEmpty())
        return KIV_ERR_FAILED;
    return decodeRecord(bytes, target) ? KIV_OK : KIV_ERR_FAILED;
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
