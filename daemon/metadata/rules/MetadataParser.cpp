/*
 * Reads the JSON definition of metadata attributes into a map keyed by 32-bit id. The constructor
 * runs parse, which checks the root, a version in [1,2), exactly one metadata object with the
 * expected source, and then runs readAttribute on each attribute in order. The first failure is
 * logged and stops parsing, so attributes read before it stay in the map while isValid reports
 * false. Each attribute gets a ValueInfo from valueInfo: a value list, a value map, or any value
 * of its type. findById looks the id up in the map, while findByName scans it.
 */
#include "metadata/rules/MetadataParser.h"

#include "metadata/rules/JsonDocument.h"

#include "log/Logger.h"

#include <cmath>

namespace kiv {

using namespace traffic_rules;

namespace {

const QString prefix = QStringLiteral("MetadataParser: ");

struct TypeName {
    const char* name;
    int datatype;
};
// The type names a definition may use; hex-string is carried as a 64-bit unsigned value, and any
// name not in the table maps to nullDataType.
const TypeName typeNames[] = {{"uint8", KIV_DATA_TYPE_UINT8},     {"uint16", KIV_DATA_TYPE_UINT16},
                              {"uint32", KIV_DATA_TYPE_UINT32},   {"string", KIV_DATA_TYPE_STRING},
                              {"hex-string", KIV_DATA_TYPE_UINT64}};

int datatypeOf(const QString& type)
{
    for (const TypeName& t : typeNames)
        if (type == QLatin1String(t.name))
            return t.datatype;
    return nullDataType;
}

// A JSON number truncated toward zero to 64 bits. Numbers that are not finite or do not fit in
// 64 bits have no such value (the conversion would be undefined).
bool truncatedBits(double number, quint64& bits)
{
    if (!std::isfinite(number))
        return false;
    const double t = std::trunc(number);
    // The bounds are 2^64 and -2^63, inside which the cast is defined. Negative numbers go through
    // qint64, so -1.5 truncates to -1 and yields all 64 bits set, while 3.9 yields 3.
    if (t >= 0 && t < 18446744073709551616.0) {
        bits = static_cast<quint64>(t);
        return true;
    }
    if (t < 0 && t >= -9223372036854775808.0) {
        bits = static_cast<quint64>(static_cast<qint64>(t));
        return true;
    }
    return false;
}

// A value of the attribute's type, or a null value when the JSON value does not fit.
Value convert(int datatype, const JsonValue& json)
{
    // String values keep their bytes; any non-string JSON value gives a null value, which callers
    // report as a mismatch.
    if (datatype == KIV_DATA_TYPE_STRING)
        return json.isString() ? Value::fromString(json.toBytes()) : Value();
    if (datatype == KIV_DATA_TYPE_UINT64) {
        if (!json.isString())
            return {};
        bool ok = false;
        // The text is read in base 16, so "ff" gives 255; text that does not parse or overflows 64
        // bits is logged and rejected.
        const quint64 number = json.toString().toULongLong(&ok, 16);
        if (!ok) {
            log_error(prefix + QStringLiteral("hex value is incorrect: ") + json.toString());
            return {};
        }
        return Value::fromUnsigned(KIV_DATA_TYPE_UINT64, number);
    }
    quint64 bits = 0;
    if (!json.isNumber() || !truncatedBits(json.toDouble(), bits))
        return {};
    return Value::fromUnsigned(datatype, bits);
}

} // namespace

MetadataParser::MetadataParser(const QByteArray& text)
    : _logger(LoggerRepository::getLogger("server.services.trafficrules"))
{
    _valid = parse(text);
}

MetadataParser::~MetadataParser() = default;

bool MetadataParser::parse(const QByteArray& text)
{
    JsonDocument::Error error;
    const JsonDocument doc = JsonDocument::parse(text, error);
    if (doc.isNull()) {
        log_error(prefix + QStringLiteral("the document is not a valid JSON. Error: ") + error.text()
                  + QStringLiteral(". Offset ") + QString::number(error.offset));
        return false;
    }
    if (!doc.isObject()) {
        log_error(prefix + QStringLiteral("expecting root object"));
        return false;
    }
    const JsonValue root = doc.object();
    if (root.isEmptyObject()) {
        log_error(prefix + QStringLiteral("root object is empty"));
        return false;
    }
    const JsonValue version = root.member("version");
    if (!version.isNumber()) {
        log_error(prefix + QStringLiteral("version tag not found or not a valid number"));
        return false;
    }
    const double v = version.toDouble();
    // Written as a negated range so that any version outside [1,2) fails: 1.5 passes, while 2 and
    // 0.9 do not.
    if (!(v >= 1 && v < 2)) {
        log_error(prefix + QStringLiteral("unsupported version ") + QString::number(v, 'f', 1)
                  + QStringLiteral(". Supported versions in range: [1,2)"));
        return false;
    }
    const JsonValue metadata = root.member("metadata").toArray();
    // A missing or non-array metadata tag becomes a null value of size 0, so this one test rejects
    // absence, an empty array, several elements and a non-object element alike.
    if (metadata.size() != 1 || !metadata.at(0).isObject()) {
        log_error(prefix + QStringLiteral("metadata tag contains more than one element in the array. KIV supports only "
                                          "one definition of metadata attributes."));
        return false;
    }
    const JsonValue definition = metadata.at(0);
    const JsonValue source = definition.member("source");
    if (!source.isString() || source.toBytes() != "Orvan") {
        log_error(prefix + QStringLiteral("company tag not found or not matching to Orvan"));
        return false;
    }
    const JsonValue attributes = definition.member("attribute");
    if (!attributes.isArray()) {
        log_error(prefix + QStringLiteral("attribute tag not found or not an array"));
        return false;
    }
    // Attributes are read in array order and the first bad one ends parsing; since readAttribute
    // stores each attribute as it goes, the earlier ones remain in the map.
    for (int i = 0; i < attributes.size(); ++i)
        if (!readAttribute(attributes.at(i), i))
            return false;
    return true;
}

bool MetadataParser::readAttribute(const JsonValue& attribute, int index)
{
    const QString at = prefix + QStringLiteral("in attribute[") + QString::number(index);
    if (!attribute.isObject()) {
        log_error(at + QStringLiteral("] is not an object"));
        return false;
    }
    const JsonValue id = attribute.member("id");
    quint64 idBits = 0;
    // The id must be a finite JSON number within 64 bits; fractions are truncated, so 7.8 is taken
    // as 7.
    if (!id.isNumber() || !truncatedBits(id.toDouble(), idBits)) {
        log_error(at + QStringLiteral("]: id tag not found or not an integer value"));
        return false;
    }
    const JsonValue name = attribute.member("name");
    if (!name.isString() || name.toBytes().isEmpty()) {
        log_error(at + QStringLiteral("]: name tag not found or not a string"));
        return false;
    }
    const JsonValue typeValue = attribute.member("type");
    if (!typeValue.isString() || typeValue.toBytes().isEmpty()) {
        log_error(at + QStringLiteral("]: type tag not found or not a string"));
        return false;
    }
    const QString type = typeValue.toString();
    if (datatypeOf(type) == nullDataType) {
        log_error(at + QStringLiteral("]: type tag ") + type
                  + QStringLiteral(" is not valid. Should be: uint32, uint16, uint8, string, hex-string"));
        return false;
    }
    const QByteArray attributeName = name.toBytes();
    // Names compare byte for byte through findByName, which scans every stored attribute.
    if (findByName(attributeName)) {
        log_error(at + QStringLiteral("]: name ") + QString::fromLatin1(attributeName)
                  + QStringLiteral(" can only be present once."));
        return false;
    }
    // Only the low 32 bits are kept, so an id of 4294967297 becomes 1 and counts as a duplicate of
    // an attribute with id 1; the log shows the id as written, up to six significant digits.
    const quint32 attributeId = static_cast<quint32>(idBits);
    if (_attributes.count(attributeId)) {
        log_error(at + QStringLiteral("]: id ") + QString::number(id.toDouble(), 'g', 6)
                  + QStringLiteral(" can only be present once."));
        return false;
    }
    // A null result means valueInfo has already logged the reason.
    std::unique_ptr<ValueInfo> info = valueInfo(attribute, index, type);
    if (!info)
        return false;
    _attributes[attributeId] = std::make_shared<BasicMetadata>(attributeName, attributeId, std::move(info));
    return true;
}

std::unique_ptr<ValueInfo> MetadataParser::valueInfo(const JsonValue& attribute, int index, const QString& type)
{
    const QString at = prefix + QStringLiteral("in attribute[") + QString::number(index);
    const int datatype = datatypeOf(type);
    auto mismatch = [&](int j) {
        log_error(at + QStringLiteral("]: mismatch between value[") + QString::number(j) + QStringLiteral("] and type ")
                  + type);
    };
    // value-list is looked at before value-map, so an attribute with both uses only the list; with
    // neither, any value of the type is accepted.
    if (attribute.contains("value-list")) {
        const JsonValue list = attribute.member("value-list").toArray();
        // A value-list that is not an array turns into a null value of size 0 and is reported here
        // as empty.
        if (list.isEmptyArray()) {
            log_error(at + QStringLiteral("]: value-list is empty or is not an array."));
            return nullptr;
        }
        // String lists become a name lookup keyed by each string's bytes, with the string itself
        // as the value.
        if (datatype == KIV_DATA_TYPE_STRING) {
            auto names = std::make_unique<NameLookupValueInfoMixin<AnyValue>>(datatype);
            for (int j = 0; j < list.size(); ++j) {
                const Value v = convert(datatype, list.at(j));
                if (v.isNull()) {
                    mismatch(j);
                    return nullptr;
                }
                names->insert(list.at(j).toBytes(), v);
            }
            return names;
        }
        auto values = std::make_unique<ValueList>(datatype);
        for (int j = 0; j < list.size(); ++j) {
            const Value v = convert(datatype, list.at(j));
            if (v.isNull()) {
                mismatch(j);
                return nullptr;
            }
            values->append(v);
        }
        return values;
    }
    if (attribute.contains("value-map")) {
        const JsonValue map = attribute.member("value-map").toObject();
        if (map.isEmptyObject()) {
            log_error(at + QStringLiteral("]: value-map is empty or not an object"));
            return nullptr;
        }
        auto values = std::make_unique<ValueMap>(datatype);
        // Members are visited by index in document order; each member's name is its key, and its
        // value must convert to the attribute's type.
        for (int j = 0; j < map.size(); ++j) {
            const JsonValue member = map.at(j);
            const Value v = convert(datatype, member);
            if (v.isNull()) {
                mismatch(j);
                return nullptr;
            }
            values->insert(member.name(), v);
        }
        return values;
    }
    return std::make_unique<AnyValue>(datatype);
}

SharedMetadata MetadataParser::findByName(const QByteArray& name) const
{
    // Linear in the number of attributes; the first match in id order wins.
    for (const auto& entry : _attributes)
        if (entry.second->name() == name)
            return entry.second;
    return nullptr;
}

SharedMetadata MetadataParser::findById(quint32 id) const
{
    const auto it = _attributes.find(id);
    return it == _attributes.end() ? nullptr : it->second;
}

} // namespace kiv
