#pragma once

// A description of every catalogue record, generated from the same table as
// the records and their visits: field kinds, places and widths, union arms.
// Tests walk it to fill and compare whole records; the threshold variables
// read statistics fields through it.

#include "runtime/KivInfraExport.h"

#include <cstddef>
#include <cstdint>

namespace kiv {

class CppXdr;
class CppXdrReader;
class CppXdrWriter;
struct XdrRecordInfo;

enum class XdrKind : std::uint8_t {
    U8,
    I8,
    U16,
    I16,
    U32,
    I32,
    U64,
    I64,
    Bool,
    Double,
    Enum,
    Str8,
    Utf8,
    Opaque,
    Bytes,
    NetAddr,
    Record,
    List,
    Optional,
    Reserved,
    NoWire,
};

struct XdrFieldInfo {
    const char* name;
    XdrKind kind;
    std::size_t offset; // of the value (opaque: its data pointer; list: its element pointer)
    std::size_t size;   // of the value in the record (bytes: the array's length)
    // List count or opaque length: where the record holds it and how wide it is.
    std::size_t auxOffset;
    std::size_t auxSize;
    XdrKind elementKind;               // of a list's or an optional member's values
    std::size_t elementSize;           // of one such value
    const XdrRecordInfo* record;       // the record of a Record field, or of the elements
    bool secret;
    int discriminator;                 // index of the union's discriminator field, -1 outside a union
    const std::uint32_t* armValues;    // discriminator values that select this arm
    std::size_t numArmValues;
};

struct XdrRecordInfo {
    const char* name;     // C name
    const char* typeName; // type name text
    std::size_t size;
    const XdrFieldInfo* fields;
    std::size_t numFields;
    // Any visitor, through the virtual steps.
    void (*visit)(CppXdr& xdr, const char* name, void* record);
    // Every discriminator value the record's union knows (arms and values without one).
    const std::uint32_t* unionValues;
    std::size_t numUnionValues;
    // The writer's and the reader's own record paths, as encodeXdr and decodeXdr take them.
    void (*write)(CppXdrWriter& writer, const char* name, void* record);
    void (*read)(CppXdrReader& reader, const char* name, void* record);
    // The copy pass's deep copy, as copyXdrRecord takes it (xdrDeepCopy).
    bool (*copy)(const void* source, void* destination, std::uint64_t* encodedBytes);
};

// The unsigned value of a scalar field of up to 8 bytes, read where the record holds it.
inline std::uint64_t loadXdrField(const void* record, const XdrFieldInfo& field)
{
    const char* place = static_cast<const char*>(record) + field.offset;
    switch (field.size) {
    case 1: return *reinterpret_cast<const std::uint8_t*>(place);
    case 2: return *reinterpret_cast<const std::uint16_t*>(place);
    case 4: return *reinterpret_cast<const std::uint32_t*>(place);
    default: return *reinterpret_cast<const std::uint64_t*>(place);
    }
}

// Stores the low bytes of the value that such a field holds.
inline void storeXdrField(void* record, const XdrFieldInfo& field, std::uint64_t value)
{
    char* place = static_cast<char*>(record) + field.offset;
    switch (field.size) {
    case 1: *reinterpret_cast<std::uint8_t*>(place) = std::uint8_t(value); break;
    case 2: *reinterpret_cast<std::uint16_t*>(place) = std::uint16_t(value); break;
    case 4: *reinterpret_cast<std::uint32_t*>(place) = std::uint32_t(value); break;
    default: *reinterpret_cast<std::uint64_t*>(place) = value; break;
    }
}

// Every record of the catalogue, in table order.
KIV_INFRA_EXPORT const XdrRecordInfo* const* xdrCatalogue(std::size_t* count);
KIV_INFRA_EXPORT const XdrRecordInfo* xdrRecordInfo(const char* name);
// The name of an enumeration's constant (the first one with that value); null when the
// enumeration or the value is unknown.
KIV_INFRA_EXPORT const char* xdrEnumConstantName(const char* enumName, std::uint32_t value);

} // namespace kiv
