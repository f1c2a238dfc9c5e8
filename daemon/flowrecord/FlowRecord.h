#pragma once

// The flow-record classes shared by NetFlow v9 (encoded and decoded) and IPFIX (encoded only):
// one family of templates over each protocol's header and field specifier.
#include "flowrecord/ByteReader.h"
#include "flowrecord/FlowRecordFields.h"
#include "flowrecord/FlowRecordHeaders.h"
#include "flowrecord/InlineList.h"

#include "log/InputLog.h"
#include "log/Logger.h"

#include <QByteArray>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kiv {

namespace flowrecord {
// Reads a set header (id, length); 1 (logged) when fewer than 4 bytes remain.
int decodeSetHeader(ByteReader& reader, uint16_t& id, uint16_t& length);
void encodeSetHeader(ByteWriter& writer, uint16_t id, uint16_t length);
void logIndexOutOfRange(const char* operation, unsigned setIndex, unsigned recordIndex);
void logDecodeFailure(int code);

// Whether no two fields share a type. Types below 256 and those of our own range (from 37000)
// are marked in two small bitmaps on the stack; any other type is compared with the fields
// before it.
template <class Fields>
bool distinctTypes(const Fields& fields)
{
    constexpr uint16_t ownRange = 37000;
    uint64_t low[4] = {};
    uint64_t own[4] = {};
    const int count = int(fields.size());
    for (int i = 0; i < count; ++i) {
        const uint16_t type = fields[i].type();
        uint64_t* map = type < 256 ? low : (type >= ownRange && type - ownRange < 256) ? own : nullptr;
        if (map) {
            const unsigned index = type < 256 ? type : unsigned(type - ownRange);
            const uint64_t bit = uint64_t(1) << (index & 63);
            if (map[index >> 6] & bit)
                return false;
            map[index >> 6] |= bit;
            continue;
        }
        for (int j = 0; j < i; ++j)
            if (fields[j].type() == type)
                return false;
    }
    return true;
}
} // namespace flowrecord

// One set: id, length (its 4 header bytes included) and its records; the first is held in the
// set itself.
template <class Record>
struct Flowset {
    // Provided, so that a new set is not zero-filled first (its record's room included).
    Flowset() {}

    uint16_t id = 0;
    uint16_t length = 4;
    InlineList<Record, 1> records;

    int decodeFlowsetHeader(ByteReader& reader) { return flowrecord::decodeSetHeader(reader, id, length); }
    void encodeFlowsetHeader(ByteWriter& writer) const { flowrecord::encodeSetHeader(writer, id, length); }
};

template <class Field>
class TemplateRecord {
public:
    // A template's specifiers live in the record itself up to this count: a message is decoded
    // or a metadata block encoded without an allocation per list.
    static constexpr int InlineFields = 32;
    using Fields = QVarLengthArray<Field, InlineFields>;

    explicit TemplateRecord(uint16_t templateId = 0)
        : _templateId(templateId)
    {
    }

    int addTemplateField(const Field& field)
    {
        if (field.error() != FR_OK) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("TemplateRecord::addTemplateField: invalid template field (error ")
                                + QString::number(field.error()) + QStringLiteral("). addTemplateField failed"));
            return field.error();
        }
        if (findField(field.type())) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("TemplateRecord::addTemplateField: template field has been added previously. "
                                               "addTemplateField failed"));
            return FR_DUPLICATE;
        }
        if (!fitsLength16(int64_t(_byteSize) + field.getSize(), "TemplateRecord::addTemplateField",
                          "the template record"))
            return FR_TOO_LARGE;
        appendField(field);
        ++_fieldCount;
        return FR_OK;
    }

    int decodeTemplateHeader(ByteReader& reader)
    {
        if (reader.remaining() < 4) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("TemplateRecord::decodeTemplateHeader: the remaining buffer (")
                                + QString::number(reader.remaining())
                                + QStringLiteral(") is smaller than template header size (4). decodeTemplateHeader fails"));
            return FR_DECODE_FAILED;
        }
        reader.number(_templateId);
        reader.number(_fieldCount);
        return FR_OK;
    }

    // Key fields first in their order, then the others by ascending length, in their order.
    void orderFields()
    {
        std::stable_sort(_fields.begin(), _fields.end(), [](const Field& a, const Field& b) {
            const int ra = a.isKey() ? -1 : a.length();
            const int rb = b.isKey() ? -1 : b.length();
            return ra < rb;
        });
    }

    void encode(ByteWriter& writer) const
    {
        encodeHeader(writer, _templateId, _fieldCount);
        for (const Field& field : _fields)
            field.encodeTemplateField(writer);
    }
    // The record's header: template id and field count; its specifiers follow.
    static void encodeHeader(ByteWriter& writer, uint16_t templateId, uint16_t fieldCount)
    {
        writer.number(templateId);
        writer.number(fieldCount);
    }
    void encode(QByteArray& array) const
    {
        appendWritten(array, _byteSize, [this](ByteWriter& writer) { encode(writer); });
    }
    void reserveFields(size_t n) { _fields.reserve(int(std::min<size_t>(n, 0xFFFF))); }

    const Field* findField(uint16_t type) const
    {
        for (const Field& field : _fields)
            if (field.type() == type)
                return &field;
        return nullptr;
    }
    uint16_t templateId() const { return _templateId; }
    uint16_t byteSize() const { return _byteSize; }
    uint16_t fieldCount() const { return _fieldCount; }
    const Fields& fields() const { return _fields; }

    // Decodes one more field specifier in place; the decoded header has counted it already.
    int decodeField(ByteReader& reader)
    {
        _fields.append(Field());
        Field& field = _fields.last();
        if (const int r = field.decodeTemplateField(reader); r != FR_OK) {
            _fields.removeLast();
            return r;
        }
        _byteSize = uint16_t(_byteSize + field.getSize());
        _typesDistinct = false;
        return FR_OK;
    }

    // Decodes the specifiers the decoded header counts, as decodeField one by one; when all of
    // them are there they are read in one pass.
    int decodeFields(ByteReader& reader)
    {
        const int count = _fieldCount;
        const int bytes = count * Field::getSize();
        if (bytes > reader.remaining()) {
            reserveFields(std::min<size_t>(size_t(count), size_t(reader.remaining() / Field::getSize())));
            for (int i = 0; i < count; ++i)
                if (const int r = decodeField(reader); r != FR_OK)
                    return r;
            return FR_OK;
        }
        const int first = _fields.size();
        _fields.resize(first + count);
        const bool distinct = Field::decodeTemplateFields(reader.readInPlace(bytes), count, _fields.data() + first);
        _typesDistinct = _typesDistinct && first == 0 && distinct;
        _byteSize = uint16_t(_byteSize + bytes);
        return FR_OK;
    }

    // Whether no two specifiers share a type: known without a look when every field was added
    // (repeats are refused) or read by decodeFields from a table of distinct known types.
    bool typesDistinct() const { return _typesDistinct || flowrecord::distinctTypes(_fields); }

private:
    void appendField(const Field& field)
    {
        _fields.append(field);
        _byteSize = uint16_t(_byteSize + field.getSize());
    }

    uint16_t _templateId;
    uint16_t _byteSize = 4;
    uint16_t _fieldCount = 0;
    bool _typesDistinct = true; // false: not known, typesDistinct looks
    Fields _fields;
};

// One data record. It keeps a read-only copy of the template it follows, shared with the other
// records decoded on that template, so neither copying a message nor its lists growing can leave
// it pointing at a template that has moved.
template <class Field>
class DataRecord {
    using Value = flowrecord::StoredValue;

public:
    using Template = TemplateRecord<Field>;

    DataRecord() = default;
    explicit DataRecord(const Template& templateRecord)
        : _template(std::make_shared<const Template>(templateRecord))
    {
    }
    explicit DataRecord(std::shared_ptr<const Template> templateRecord)
        : _template(std::move(templateRecord))
    {
    }

    // value: a number's host-order bytes of the field's length, a network-order field's bytes,
    // or a NUL-terminated text for a variable-length field (null: empty).
    int addDataField(uint16_t type, const void* value)
    {
        if (!_template) {
            log_error(QStringLiteral("DataRecord::addDataField: Data record has been initialized with invalid template "
                                     "record. AddDataField failed"));
            return FR_NO_TEMPLATE;
        }
        if (find(type)) {
            log_error(QStringLiteral("DataRecord::addDataField: add field has been added previously. AddDataField "
                                     "failed"));
            return FR_DUPLICATE;
        }
        const Field* field = _template->findField(type);
        if (!field) {
            log_error(QStringLiteral("DataRecord::addDataField: could not find the corresponding template field for "
                                     "this data field. AddDataField failed"));
            return FR_MISMATCH;
        }
        size_t length = field->length();
        size_t grows = length;
        if (field->kind() == VARIABLE_LENGTH_STRING) {
            length = value ? std::strlen(static_cast<const char*>(value)) : 0;
            if (length > 0xFFFF) {
                log_error(QStringLiteral("DataRecord::addDataField: string field too large"));
                return FR_TOO_LARGE;
            }
            grows = length + (length <= 254 ? 1 : 3);
        }
        if (!fitsLength16(int64_t(_byteSize) + int64_t(grows), "DataRecord::addDataField", "the data record"))
            return FR_TOO_LARGE;
        // No value of the type is held (checked above): its room goes at the end.
        if (_values.isEmpty())
            _values.reserve(_template->fields().size());
        char* room = append(type, int(length));
        if (length > 0)
            std::memcpy(room, value, length);
        _byteSize = uint16_t(_byteSize + grows);
        return FR_OK;
    }

    // Copies the value of the type into the caller's `size` bytes; 4 (logged) when there is
    // none or it holds another number of bytes.
    int getDataField(uint16_t type, void* out, size_t size) const
    {
        const Value* v = find(type);
        if (!v) {
            log_error(QStringLiteral("DataRecord::getDataField: could not find the corresponding data field for given "
                                     "type. getDataField failed"));
            return FR_NOT_FOUND;
        }
        if (v->length != size) {
            log_error(QStringLiteral("DataRecord::getDataField: the value of type ") + QString::number(type)
                      + QStringLiteral(" has ") + QString::number(v->length) + QStringLiteral(" bytes, not ")
                      + QString::number(size) + QStringLiteral(". getDataField failed"));
            return FR_NOT_FOUND;
        }
        if (size > 0)
            std::memcpy(out, _bytes.data() + v->offset, size);
        return FR_OK;
    }

    int decodeDataField(const Field& field, ByteReader& reader) { return decodeValue(field, reader, false); }

    // How the records of one template are decoded, worked out once for all of them: the values
    // as a decoded record holds them and what turns each value's wire bytes into memory.
    class Layout {
    public:
        // The template's value bytes per record; 0 when its fields hold none.
        int64_t recordBytes() const { return _recordBytes; }

    private:
        friend class DataRecord;
        enum Step : uint8_t { Keep, Zero, Swap2, Swap4, Swap8 };
        // A number of 2, 4 or 8 bytes turns to host order, one byte stays, other widths are
        // passed over (zero).
        static Step numberStep(int length)
        {
            static constexpr Step steps[9] = {Zero, Keep, Swap2, Zero, Swap4, Zero, Zero, Zero, Swap8};
            return unsigned(length) < 9 ? steps[length] : Zero;
        }
        QVarLengthArray<Value, 32> _values;
        QVarLengthArray<uint8_t, 32> _steps;
        int64_t _recordBytes = 0;
        bool _distinct = false; // no value can replace another
        bool _whole = false;    // distinct types and no text: a record may be taken whole
    };

    static void planLayout(const Template& templateRecord, Layout& layout)
    {
        const auto& fields = templateRecord.fields();
        const int count = fields.size();
        layout._distinct = templateRecord.typesDistinct();
        bool whole = layout._distinct;
        layout._values.resize(whole ? count : 0);
        layout._steps.resize(whole ? count : 0);
        Value* value = layout._values.data();
        uint8_t* step = layout._steps.data();
        int64_t bytes = 0;
        for (const Field& field : fields) {
            const int length = field.length();
            if (whole) {
                whole = field.kind() != VARIABLE_LENGTH_STRING;
                *value++ = Value{field.type(), uint16_t(length), int(bytes)};
                *step++ = field.kind() == HOST_ORDER_NUMBER ? Layout::numberStep(length) : Layout::Keep;
            }
            bytes += length;
        }
        layout._recordBytes = bytes;
        layout._whole = whole && bytes <= 0x7FFFFFFF;
    }

    // One record on the layout's template into this empty record, as decodeDataField field by
    // field (without looking for an earlier value when no type repeats); with room for the whole
    // record its bytes are read at once and turned in place.
    template <class Fields>
    int decodeRecord(const Layout& layout, const Fields& fields, ByteReader& reader)
    {
        if (!layout._whole || reader.remaining() < layout._recordBytes || !_values.isEmpty()) {
            const bool fresh = layout._distinct && _values.isEmpty();
            for (const Field& field : fields)
                if (const int r = decodeValue(field, reader, fresh); r != FR_OK)
                    return r;
            return FR_OK;
        }
        // A record without values holds no bytes either: the layout's offsets stand as they are.
        const int count = layout._values.size();
        const int bytes = int(layout._recordBytes);
        _values.append(layout._values.constData(), count);
        _used = size_t(bytes);
        growBytes();
        char* const base = _bytes.data();
        reader.readBytes(base, bytes);
        for (int i = 0; i < count; ++i) {
            char* value = base + _values[i].offset;
            switch (layout._steps[i]) {
            case Layout::Keep:
                break;
            case Layout::Zero:
                std::memset(value, 0, _values[i].length);
                break;
            case Layout::Swap2:
                swapInPlace<quint16>(value);
                break;
            case Layout::Swap4:
                swapInPlace<quint32>(value);
                break;
            case Layout::Swap8:
                swapInPlace<quint64>(value);
                break;
            }
        }
        _byteSize = uint16_t(std::min<int64_t>(0xFFFF, int64_t(_byteSize) + bytes));
        return FR_OK;
    }

    void encodeDataField(const Field& field, ByteWriter& writer) const
    {
        const Value* v = find(field.type());
        if (!v) {
            writer.zeros(field.length());
            return;
        }
        encodeValue(field.kind(), _bytes.data() + v->offset, v->length, writer);
    }

    // One value as a data record carries it: a number of 1, 2, 4 or 8 bytes (host order in
    // `bytes`) big-endian, a text after its length (1 byte, or 255 and 2 bytes), else the bytes.
    static void encodeValue(FieldKind kind, const char* bytes, int length, ByteWriter& writer)
    {
        switch (kind) {
        case HOST_ORDER_NUMBER:
            if (length == 1 || length == 2 || length == 4 || length == 8) {
                writer.put(hostNumber(bytes, length), length);
                return;
            }
            break;
        case VARIABLE_LENGTH_STRING:
            if (length <= 254) {
                writer.put(uint64_t(length), 1);
            } else {
                writer.put(255, 1);
                writer.put(uint64_t(length), 2);
            }
            break;
        case NETWORK_ORDER_BYTES:
            break;
        }
        writer.bytes(bytes, length);
    }

    // Every value, in the order of the template's fields.
    void encode(ByteWriter& writer) const
    {
        if (_template)
            for (const Field& field : _template->fields())
                encodeDataField(field, writer);
    }
    void encode(QByteArray& array) const
    {
        appendWritten(array, _byteSize, [this](ByteWriter& writer) { encode(writer); });
    }
    // Room for the values of `count` fields taking `bytes` in all.
    void reserve(size_t count, int bytes)
    {
        _values.reserve(int(std::min<size_t>(count, 0xFFFF)));
        if (bytes > _bytes.size())
            _bytes.resize(bytes);
    }

    uint16_t byteSize() const { return _byteSize; }
    size_t valueCount() const { return size_t(_values.size()); }
    const Template* templateRecord() const { return _template.get(); }

private:
    template <class T>
    static void swapInPlace(char* bytes)
    {
        T v;
        std::memcpy(&v, bytes, sizeof v);
        v = qFromBigEndian(v);
        std::memcpy(bytes, &v, sizeof v);
    }

    static uint64_t hostNumber(const char* bytes, int width)
    {
        switch (width) {
        case 1:
            return uint8_t(*bytes);
        case 2: {
            uint16_t v;
            std::memcpy(&v, bytes, 2);
            return v;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, bytes, 4);
            return v;
        }
        default: {
            uint64_t v;
            std::memcpy(&v, bytes, 8);
            return v;
        }
        }
    }

    const Value* find(uint16_t type) const
    {
        for (const Value& v : _values)
            if (v.type == type)
                return &v;
        return nullptr;
    }

    int decodeValue(const Field& field, ByteReader& reader, bool fresh)
    {
        const int length = field.length();
        if (reader.remaining() < length) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("DataRecord::decodeDataField: the remaining buffer (")
                                + QString::number(reader.remaining()) + QStringLiteral(") is smaller than data field size (")
                                + QString::number(length) + QStringLiteral("). decodeDataField failes"));
            return FR_DECODE_FAILED;
        }
        char* value = fresh ? append(field.type(), length) : slot(field.type(), length);
        switch (field.kind()) {
        case HOST_ORDER_NUMBER:
            reader.readNumber(value, length);
            break;
        case NETWORK_ORDER_BYTES:
            if (!reader.readBytes(value, length))
                return FR_DECODE_FAILED;
            break;
        case VARIABLE_LENGTH_STRING:
            KIV_LOG_INPUT_ERROR(QStringLiteral("DataRecord::decodeDataField: decoding string (used by IPFIX) is not supported "
                                               "right now"));
            break;
        }
        _byteSize = uint16_t(std::min<int64_t>(0xFFFF, int64_t(_byteSize) + length));
        return FR_OK;
    }

    // Zeroed room for a new value of `length` bytes.
    char* append(uint16_t type, int length)
    {
        const size_t offset = _used;
        _values.append(Value{type, uint16_t(length), int(offset)});
        _used += size_t(length);
        growBytes();
        char* room = _bytes.data() + offset;
        std::memset(room, 0, size_t(length));
        return room;
    }

    // Zeroed room for the type's value of `length` bytes, replacing an earlier value.
    char* slot(uint16_t type, int length)
    {
        for (Value& v : _values) {
            if (v.type != type)
                continue;
            _byteSize = uint16_t(_byteSize - std::min<int>(_byteSize, v.length));
            if (v.length != length) {
                v.offset = int(_used);
                v.length = uint16_t(length);
                _used += size_t(length);
                growBytes();
            }
            std::memset(_bytes.data() + v.offset, 0, size_t(length));
            return _bytes.data() + v.offset;
        }
        if (_values.isEmpty() && _template)
            _values.reserve(_template->fields().size());
        return append(type, length);
    }

    // Room for the first _used bytes, grown geometrically past the reserved room.
    void growBytes()
    {
        if (_used <= size_t(_bytes.size()))
            return;
        if (_used > size_t(_bytes.capacity()))
            _bytes.reserve(int(std::max(_used, 2 * size_t(_bytes.capacity()))));
        _bytes.resize(int(_used));
    }

    std::shared_ptr<const Template> _template;
    // Held in the record itself for the usual sizes: no allocation per decoded or encoded record.
    QVarLengthArray<Value, 32> _values;
    QVarLengthArray<char, 256> _bytes; // the values' bytes in the first _used, room after them
    size_t _used = 0;
    uint16_t _byteSize = 0;
};

template <class Header, class Field>
class Message {
public:
    using Template = TemplateRecord<Field>;
    using Data = DataRecord<Field>;

    // The header's arguments (IPFIX: the observation domain id).
    template <class... Args>
    explicit Message(Args&&... args)
        : header(std::forward<Args>(args)...)
    {
    }

    // The message keeps its own copy (a moved record is taken as it is).
    int addTemplate(Template record)
    {
        if (record.fieldCount() == 0) {
            log_error(QStringLiteral("Message::addTemplate: attempt to add an empty template record. addTemplate "
                                     "failed"));
            return FR_NO_TEMPLATE;
        }
        return addSet(templateSets, Header::templateSetId, std::move(record));
    }

    int addData(Data record)
    {
        if (record.valueCount() == 0) {
            log_error(QStringLiteral("Message::addData: attempt to add an empty data record. addData failed"));
            return FR_EMPTY_DATA;
        }
        const Template* t = record.templateRecord();
        if (!t || record.valueCount() != t->fieldCount()) {
            log_error(QStringLiteral("Message::addData: data record doesn't match its template record. addData "
                                     "failed"));
            return FR_MISMATCH;
        }
        const uint16_t id = t->templateId();
        return addSet(dataSets, id, std::move(record));
    }

    int getTemplateRecord(unsigned setIndex, unsigned recordIndex, Template& out) const
    {
        return getRecord(templateSets, "getTemplateRecord", setIndex, recordIndex, out);
    }
    int getDataRecord(unsigned setIndex, unsigned recordIndex, Data& out) const
    {
        return getRecord(dataSets, "getDataRecord", setIndex, recordIndex, out);
    }

    // Appends the whole message: header, template sets, then data sets.
    void encode(QByteArray& array) const
    {
        appendWritten(array, encodedSize(), [this](ByteWriter& writer) {
            header.encodeMsgHeader(writer);
            for (const auto& set : templateSets) {
                set.encodeFlowsetHeader(writer);
                for (const Template& record : set.records)
                    record.encode(writer);
            }
            for (const auto& set : dataSets) {
                set.encodeFlowsetHeader(writer);
                for (const Data& record : set.records)
                    record.encode(writer);
            }
        });
    }
    // The header and every set; a decoded message counts what it decoded.
    int encodedSize() const
    {
        int size = Header::size;
        for (const auto& set : templateSets)
            size += set.length;
        for (const auto& set : dataSets)
            size += set.length;
        return size;
    }

    // Decodes msgSize bytes (NetFlow v9) into this message, after the sets it already holds.
    // Reading never passes the message, nor a set its length; every input ends the loop.
    int decode(ByteReader& reader, int msgSize)
    {
        if (msgSize < 0 || reader.remaining() < msgSize) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Message::decode: buffer does not contains enough byte to decode ")
                                + QString::number(msgSize) + QStringLiteral("byte"));
            return FR_DECODE_FAILED;
        }
        const int messageEnd = reader.position() + msgSize;
        const int outerEnd = reader.setEnd(messageEnd);
        const int r = decodeSets(reader, messageEnd);
        reader.setEnd(outerEnd);
        return r;
    }

    Header header;
    // The codec builds one set of each kind per message: those are held in the message itself.
    InlineList<Flowset<Template>, 1> templateSets;
    InlineList<Flowset<Data>, 1> dataSets;

private:
    template <class Sets, class Record>
    int addSet(Sets& sets, uint16_t id, Record&& record)
    {
        const int64_t length = 4 + int64_t(record.byteSize());
        if (!fitsLength16(length, "Message::addSet", "the set"))
            return FR_TOO_LARGE;
        if (const int r = header.addSet(uint16_t(length)); r != FR_OK)
            return r;
        auto& set = sets.emplace_back();
        set.id = id;
        set.length = uint16_t(length);
        set.records.push_back(std::move(record));
        return FR_OK;
    }

    template <class Sets, class Record>
    static int getRecord(const Sets& sets, const char* operation, unsigned setIndex, unsigned recordIndex,
                         Record& out)
    {
        if (setIndex >= sets.size() || recordIndex >= sets[setIndex].records.size()) {
            flowrecord::logIndexOutOfRange(operation, setIndex, recordIndex);
            return FR_NOT_FOUND;
        }
        out = sets[setIndex].records[recordIndex];
        return FR_OK;
    }

    static int failed(int code)
    {
        flowrecord::logDecodeFailure(code);
        return code;
    }

    // What the data sets of one decode share: the first template, taken at the first data set,
    // and how its records are decoded.
    struct DataPlan {
        std::shared_ptr<const Template> first;
        typename Data::Layout layout;
    };

    int decodeSets(ByteReader& reader, int messageEnd)
    {
        DataPlan plan;
        if (const int r = header.decodeMsgHeader(reader); r != FR_OK)
            return failed(r);
        while (reader.position() < messageEnd) {
            uint16_t id = 0;
            uint16_t length = 0;
            if (const int r = flowrecord::decodeSetHeader(reader, id, length); r != FR_OK)
                return failed(r);
            if (length < 4 || length - 4 > reader.remaining()) {
                KIV_LOG_INPUT_ERROR(QStringLiteral("Message::decode: set length (") + QString::number(length)
                                    + QStringLiteral(") does not fit in the message (") + QString::number(reader.remaining())
                                    + QStringLiteral(" bytes left after its header). decode message failed"));
                return FR_DECODE_FAILED;
            }
            reader.setEnd(reader.position() + length - 4);
            int r = FR_OK;
            if (id == Header::templateSetId) {
                r = decodeTemplateSet(reader, id, length);
            } else if (id == 1 || id == 256) {
                reader.skip(length - 4);
                KIV_LOG_INPUT_ERROR(QStringLiteral("Message::decode: Option template/data is not supported right now. Option "
                                                   "template/data is skipped"));
            } else {
                r = decodeDataSet(reader, id, length, plan);
            }
            reader.setEnd(messageEnd);
            if (r != FR_OK)
                return r;
        }
        return FR_OK;
    }

    // A set that fails to decode is not kept.
    int decodeTemplateSet(ByteReader& reader, uint16_t id, uint16_t length)
    {
        Flowset<Template>& set = templateSets.emplace_back();
        set.id = id;
        set.length = length;
        while (reader.remaining() > 0) {
            Template& record = set.records.emplace_back();
            int r = record.decodeTemplateHeader(reader);
            if (r == FR_OK)
                r = record.decodeFields(reader);
            if (r != FR_OK) {
                templateSets.pop_back();
                return failed(r);
            }
        }
        return FR_OK;
    }

    int decodeDataSet(ByteReader& reader, uint16_t id, uint16_t length, DataPlan& plan)
    {
        // The first template of the message serves every data set, whatever its id.
        if (templateSets.empty() || templateSets.front().records.empty()) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Message::decode: could not find the template record to to decode the data "
                                               "record. decode message failed"));
            return FR_DECODE_FAILED;
        }
        if (!plan.first) {
            plan.first = std::make_shared<const Template>(templateSets.front().records.front());
            Data::planLayout(*plan.first, plan.layout);
        }
        if (plan.layout.recordBytes() == 0) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Message::decode: the fields of the template record hold no byte, so its data "
                                               "records cannot be decoded. decode message failed"));
            return FR_DECODE_FAILED;
        }
        const auto& fields = plan.first->fields();
        const int fieldCount = plan.first->fieldCount();
        Flowset<Data>& set = dataSets.emplace_back();
        set.id = id;
        set.length = length;
        while (reader.remaining() > 0) {
            Data& record = set.records.emplace_back(plan.first);
            if (const int r = record.decodeRecord(plan.layout, fields, reader); r != FR_OK) {
                dataSets.pop_back();
                return failed(r);
            }
            if (int(record.valueCount()) != fieldCount) {
                dataSets.pop_back();
                KIV_LOG_INPUT_ERROR(QStringLiteral("Message::decode: mismatched field size for decoded data record and its "
                                                   "corresponding template record. decode message failed"));
                return FR_DECODE_FAILED;
            }
        }
        return FR_OK;
    }
};

namespace NFv9 {
using TemplateRecord = kiv::TemplateRecord<TemplateField>;
using DataRecord = kiv::DataRecord<TemplateField>;
using Message = kiv::Message<Header, TemplateField>;
} // namespace NFv9

namespace IPFIX {
using TemplateRecord = kiv::TemplateRecord<TemplateField>;
using DataRecord = kiv::DataRecord<TemplateField>;
using Message = kiv::Message<Header, TemplateField>;
} // namespace IPFIX

} // namespace kiv
