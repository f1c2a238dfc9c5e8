#pragma once

// The flow-record classes shared by NetFlow v9 (encoded and decoded) and IPFIX (encoded only):
// one family of templates over each protocol's header and field specifier.
#include "pathtrace/ByteReader.h"
#include "pathtrace/FlowRecordFields.h"
#include "pathtrace/FlowRecordHeaders.h"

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

// One set: id, length (its 4 header bytes included) and its records.
template <class Record>
struct Flowset {
    uint16_t id = 0;
    uint16_t length = 4;
    std::vector<Record> records;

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
            log_error(QStringLiteral("TemplateRecord::addTemplateField: invalid template field (error ")
                      + QString::number(field.error()) + QStringLiteral("). addTemplateField failed"));
            return field.error();
        }
        if (findField(field.type())) {
            log_error(QStringLiteral("TemplateRecord::addTemplateField: template field has been added previously. "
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
            log_error(QStringLiteral("TemplateRecord::decodeTemplateHeader: the remaining buffer (")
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
    // The bytes one data record takes when every field has a fixed length.
    int64_t valueBytes() const
    {
        int64_t sum = 0;
        for (const Field& field : _fields)
            sum += field.length();
        return sum;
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
        return FR_OK;
    }

private:
    void appendField(const Field& field)
    {
        _fields.append(field);
        _byteSize = uint16_t(_byteSize + field.getSize());
    }

public:

private:
    uint16_t _templateId;
    uint16_t _byteSize = 4;
    uint16_t _fieldCount = 0;
    Fields _fields;
};

// One data record. It keeps a read-only copy of the template it follows, shared with the other
// records decoded on that template, so neither copying a message nor its lists growing can leave
// it pointing at a template that has moved.
template <class Field>
class DataRecord {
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

    // Every field of a template whose types are distinct into this empty record, as
    // decodeNewDataField field by field, with one check of the room for all `recordBytes`.
    template <class Fields>
    int decodeNewRecord(const Fields& fields, int64_t recordBytes, ByteReader& reader)
    {
        if (reader.remaining() < recordBytes || !_values.isEmpty()) {
            for (const Field& field : fields)
                if (const int r = decodeNewDataField(field, reader); r != FR_OK)
                    return r;
            return FR_OK;
        }
        _values.reserve(int(fields.size()));
        size_t offset = _used;
        _used += size_t(recordBytes);
        growBytes();
        char* const base = _bytes.data();
        int64_t byteSize = _byteSize;
        for (const Field& field : fields) {
            const int length = field.length();
            _values.append(Value{field.type(), uint16_t(length), int(offset)});
            char* value = base + offset;
            offset += size_t(length);
            byteSize += length;
            switch (field.kind()) {
            case HOST_ORDER_NUMBER:
                if (length != 1 && length != 2 && length != 4 && length != 8)
                    std::memset(value, 0, size_t(length));
                reader.readNumber(value, length);
                break;
            case NETWORK_ORDER_BYTES:
                reader.readBytes(value, length);
                break;
            case VARIABLE_LENGTH_STRING:
                std::memset(value, 0, size_t(length));
                log_error(QStringLiteral("DataRecord::decodeDataField: decoding string (used by IPFIX) is not "
                                         "supported right now"));
                break;
            }
        }
        _byteSize = uint16_t(std::min<int64_t>(0xFFFF, byteSize));
        return FR_OK;
    }

    // As decodeDataField, for a caller that knows no value of the field's type is stored yet.
    int decodeNewDataField(const Field& field, ByteReader& reader) { return decodeValue(field, reader, true); }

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
    struct Value {
        uint16_t type;
        uint16_t length;
        int offset;
    };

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
            log_error(QStringLiteral("DataRecord::decodeDataField: the remaining buffer (")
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
            log_error(QStringLiteral("DataRecord::decodeDataField: decoding string (used by IPFIX) is not supported "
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
            log_error(QStringLiteral("Message::decode: buffer does not contains enough byte to decode ")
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
    std::vector<Flowset<Template>> templateSets;
    std::vector<Flowset<Data>> dataSets;

private:
    template <class Record>
    int addSet(std::vector<Flowset<Record>>& sets, uint16_t id, Record&& record)
    {
        const int64_t length = 4 + int64_t(record.byteSize());
        if (!fitsLength16(length, "Message::addSet", "the set"))
            return FR_TOO_LARGE;
        if (const int r = header.addSet(uint16_t(length)); r != FR_OK)
            return r;
        Flowset<Record> set;
        set.id = id;
        set.length = uint16_t(length);
        set.records.push_back(std::move(record));
        sets.push_back(std::move(set));
        return FR_OK;
    }

    template <class Record>
    static int getRecord(const std::vector<Flowset<Record>>& sets, const char* operation, unsigned setIndex,
                         unsigned recordIndex, Record& out)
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

    int decodeSets(ByteReader& reader, int messageEnd)
    {
        std::shared_ptr<const Template> first; // taken at the first data set
        if (const int r = header.decodeMsgHeader(reader); r != FR_OK)
            return failed(r);
        while (reader.position() < messageEnd) {
            uint16_t id = 0;
            uint16_t length = 0;
            if (const int r = flowrecord::decodeSetHeader(reader, id, length); r != FR_OK)
                return failed(r);
            if (length < 4 || length - 4 > reader.remaining()) {
                log_error(QStringLiteral("Message::decode: set length (") + QString::number(length)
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
                log_error(QStringLiteral("Message::decode: Option template/data is not supported right now. Option "
                                         "template/data is skipped"));
            } else {
                r = decodeDataSet(reader, id, length, first);
            }
            reader.setEnd(messageEnd);
            if (r != FR_OK)
                return r;
        }
        return FR_OK;
    }

    int decodeTemplateSet(ByteReader& reader, uint16_t id, uint16_t length)
    {
        Flowset<Template> set;
        set.id = id;
        set.length = length;
        while (reader.remaining() > 0) {
            Template record;
            if (const int r = record.decodeTemplateHeader(reader); r != FR_OK)
                return failed(r);
            record.reserveFields(std::min<size_t>(record.fieldCount(), size_t(reader.remaining() / 4)));
            for (unsigned i = 0; i < record.fieldCount(); ++i)
                if (const int r = record.decodeField(reader); r != FR_OK)
                    return failed(r);
            set.records.push_back(std::move(record));
        }
        templateSets.push_back(std::move(set));
        return FR_OK;
    }

    int decodeDataSet(ByteReader& reader, uint16_t id, uint16_t length, std::shared_ptr<const Template>& first)
    {
        // The first template of the message serves every data set, whatever its id.
        if (templateSets.empty() || templateSets.front().records.empty()) {
            log_error(QStringLiteral("Message::decode: could not find the template record to to decode the data "
                                     "record. decode message failed"));
            return FR_DECODE_FAILED;
        }
        if (!first)
            first = std::make_shared<const Template>(templateSets.front().records.front());
        const int64_t recordBytes = first->valueBytes();
        if (recordBytes == 0) {
            log_error(QStringLiteral("Message::decode: the fields of the template record hold no byte, so its data "
                                     "records cannot be decoded. decode message failed"));
            return FR_DECODE_FAILED;
        }
        // Without a repeated type no value can replace another: no look-up is needed.
        const auto& fields = first->fields();
        const bool distinct = flowrecord::distinctTypes(fields);
        Flowset<Data> set;
        set.id = id;
        set.length = length;
        while (reader.remaining() > 0) {
            Data record(first);
            record.reserve(fields.size(), int(std::min<int64_t>(recordBytes, reader.remaining())));
            if (distinct) {
                if (const int r = record.decodeNewRecord(fields, recordBytes, reader); r != FR_OK)
                    return failed(r);
            } else {
                for (const Field& field : fields)
                    if (const int r = record.decodeDataField(field, reader); r != FR_OK)
                        return failed(r);
            }
            if (record.valueCount() != first->fieldCount()) {
                log_error(QStringLiteral("Message::decode: mismatched field size for decoded data record and its "
                                         "corresponding template record. decode message failed"));
                return FR_DECODE_FAILED;
            }
            set.records.push_back(std::move(record));
        }
        dataSets.push_back(std::move(set));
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
