#pragma once

#include "flowrecord/ByteReader.h"

#include <QByteArray>

#include <cstdint>

namespace kiv {

// Result codes of the flow-record codec; 0 is success.
enum FlowRecordResult : int {
    FR_OK = 0,
    FR_DECODE_FAILED = 1,
    FR_NO_TEMPLATE = 2,    // empty template record added, or a data record without template
    FR_EMPTY_DATA = 3,     // empty data record added
    FR_NOT_FOUND = 4,      // index out of range, no value (or not of the asked size) for a type
    FR_TOO_LARGE = 5,      // a length past its 16-bit field, or an element id past 15 bits
    FR_DUPLICATE = 6,      // field or value already present
    FR_UNSUPPORTED = 7,    // data type or NetFlow v9 field type unknown
    FR_MISMATCH = 8,       // no template field for a value, or values not matching the template
};

// How a field's value is held in memory and written.
enum FieldKind : uint8_t {
    HOST_ORDER_NUMBER = 0,      // host order in memory, big-endian on the wire
    VARIABLE_LENGTH_STRING = 1, // length prefix (1 or 3 bytes), then the text's bytes
    NETWORK_ORDER_BYTES = 2,    // bytes as on the wire (addresses)
};

// The NetFlow v9 field types the system knows: 0 (length and kind filled) or 7 (logged).
int getNFv9FieldInfo(uint16_t fieldType, uint16_t& length, FieldKind& kind);

// The next NetFlow v9 template id: 270 to 65534, then 270 again.
uint16_t nextNFv9TemplateId();

// Logs "<where>: <what> would pass 65535 bytes"; false.
bool refuseLength16(const char* where, const char* what);

// Below the 16-bit limit of a length field; else the line of refuseLength16. Checked per field,
// so only the refusal is out of line.
inline bool fitsLength16(int64_t length, const char* where, const char* what)
{
    return length <= 0xFFFF || refuseLength16(where, what);
}

namespace NFv9 {

// One NetFlow v9 field specifier: type and length on the wire.
class TemplateField {
public:
    TemplateField() = default;
    // Length and kind from the field table; error is the lookup's result.
    TemplateField(uint16_t fieldType, bool key);

    void clear() { *this = TemplateField(); }
    int decodeTemplateField(ByteReader& reader);
    // Decodes `count` specifiers from the 4 * count bytes at `bytes` into `out` as
    // decodeTemplateField does, with its lines; true when every type is in the field table and
    // none repeats, false when that is not known.
    static bool decodeTemplateFields(const char* bytes, int count, TemplateField* out);
    void encodeTemplateField(ByteWriter& writer) const;
    static constexpr int getSize() { return 4; }

    uint16_t type() const { return _type; }
    uint16_t length() const { return _length; }
    FieldKind kind() const { return _kind; }
    bool isKey() const { return _key; }
    int error() const { return _error; }

private:
    template <class Io, class Self>
    static bool layout(Io& io, Self& field)
    {
        return io.number(field._type) && io.number(field._length);
    }
    // Kind and error of a decoded type and length, with the lines of an unknown type or an
    // unexpected length; the field table's row, or -1 for an unknown type.
    int resolveDecoded();

    uint16_t _type = 0;
    uint16_t _length = 0;
    FieldKind _kind = HOST_ORDER_NUMBER;
    bool _key = false;
    int _error = 0;
};

} // namespace NFv9

namespace IPFIX {

// One IPFIX field specifier: element id (top bit: an enterprise number follows), length
// (65535: variable), enterprise number.
class TemplateField {
public:
    // dataType: the kiv_variant data type of the values; error 5 for an enterprise element id
    // past 15 bits, 7 for an unsupported data type.
    TemplateField(uint16_t elementId, int dataType, bool enterprise, uint32_t enterpriseNumber);
    // An empty specifier: room in a template's list before one is copied in.
    TemplateField()
        : _elementId(0)
        , _enterprise(false)
        , _enterpriseNumber(0)
    {
    }

    void encodeTemplateField(ByteWriter& writer) const
    {
        encodeSpecifier(writer, _elementId, _kind == VARIABLE_LENGTH_STRING, _length, _enterprise, _enterpriseNumber);
    }
    // A specifier's wire form: the id (top bit set before an enterprise number), the length
    // (65535 for a variable length), then the enterprise number if any.
    static void encodeSpecifier(ByteWriter& writer, uint16_t elementId, bool variable, uint16_t length,
                                bool enterprise, uint32_t enterpriseNumber)
    {
        writer.number(uint16_t(enterprise ? (elementId | 0x8000) : elementId));
        writer.number(variable ? uint16_t(0xFFFF) : length);
        if (enterprise)
            writer.number(enterpriseNumber);
    }
    int getSize() const { return _enterprise ? 8 : 4; }

    uint16_t type() const { return _elementId; }
    // 0 for a variable-length field: each value carries its own.
    uint16_t length() const { return _length; }
    FieldKind kind() const { return _kind; }
    bool isKey() const { return false; }
    int error() const { return _error; }

private:
    uint16_t _elementId;
    uint16_t _length = 0;
    FieldKind _kind = HOST_ORDER_NUMBER;
    bool _enterprise;
    uint32_t _enterpriseNumber;
    int _error = 0;
};

} // namespace IPFIX

namespace flowrecord {
// Where a data record holds the value of one type: its length and offset in the record's bytes.
struct StoredValue {
    uint16_t type;
    uint16_t length;
    int offset;
};
} // namespace flowrecord

} // namespace kiv

// Copied as bytes; a list of NetFlow v9 specifiers grown by resize is filled by its caller.
Q_DECLARE_TYPEINFO(kiv::NFv9::TemplateField, Q_PRIMITIVE_TYPE);
// Moved as bytes when a template's list grows.
Q_DECLARE_TYPEINFO(kiv::IPFIX::TemplateField, Q_MOVABLE_TYPE);
Q_DECLARE_TYPEINFO(kiv::flowrecord::StoredValue, Q_PRIMITIVE_TYPE);
