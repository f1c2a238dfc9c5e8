/*
 * Holds the rules in memory and evaluates them against one flow's attribute list. Value owns a
 * copy of a kiv variant; a string lives in its own std::string and fix re-aims the variant's
 * pointer after every construction or copy. Equality compares strings by contents and all four
 * unsigned widths by number; any other kind never matches. Value descriptions check a constant's
 * type and then its membership, and metadata forwards to them. Each rule tests all its conditions,
 * and the first rule whose conditions hold applies its actions and ends the evaluation.
 */
#include "metadata/rules/TrafficRulesModel.h"

#include <cstring>
#include <stdexcept>

namespace kiv {
namespace traffic_rules {

namespace {

// Widens any unsigned kind to 64 bits; any other kind reads as 0, which toString then prints.
quint64 unsignedValue(const kiv_variant_t& v)
{
    switch (static_cast<int>(v.datatype)) {
    case KIV_DATA_TYPE_UINT32:
        return v.u.ulvalue;
    case KIV_DATA_TYPE_UINT64:
        return v.u.ullvalue;
    case KIV_DATA_TYPE_UINT16:
        return v.u.usvalue;
    case KIV_DATA_TYPE_UINT8:
        return v.u.ucvalue;
    default:
        return 0;
    }
}

// A client's list may carry a null text: it reads as the empty string.
const char* textOf(const kiv_variant_t& v)
{
    return v.u.strvalue ? reinterpret_cast<const char*>(v.u.strvalue) : "";
}

class TrafficRulesImpl : public TrafficRules {
public:
    explicit TrafficRulesImpl(std::vector<std::unique_ptr<Rule>> rules) : _rules(std::move(rules)) {}

    bool hasActions() const override
    {
        // True as soon as one rule has an active action; an empty rule set has none.
        for (const auto& rule : _rules)
            if (rule->hasActions())
                return true;
        return false;
    }

    bool evaluate(const RuleContext& context, RuleResults& results) const override
    {
        // Only the first matching rule writes results; later rules never run, even if they would
        // set other fields.
        for (const auto& rule : _rules)
            if (rule->apply(context, results))
                return true;
        return false;
    }

private:
    std::vector<std::unique_ptr<Rule>> _rules;
};

} // namespace

Value::Value(const kiv_variant_t& variant)
    : _null(false)
{
    // The union stays zeroed for kinds other than string and unsigned, so only the data type is
    // kept; a null string pointer becomes the empty string.
    _variant.datatype = variant.datatype;
    if (static_cast<int>(variant.datatype) == KIV_DATA_TYPE_STRING)
        _text = textOf(variant);
    else if (isUnsignedType(variant.datatype))
        _variant.u = variant.u;
    fix();
}

Value Value::fromString(const QByteArray& text)
{
    Value v;
    v._null = false;
    v._variant.datatype = KIV_DATA_TYPE_STRING;
    v._text.assign(text.constData(), static_cast<size_t>(text.size()));
    v.fix();
    return v;
}

Value Value::fromUnsigned(int datatype, quint64 number)
{
    kiv_variant_t variant{};
    variant.datatype = static_cast<kiv_data_type_t>(datatype);
    // Narrower kinds keep the low bits, e.g. 300 as UINT8 stores 44; an unknown datatype falls
    // back to UINT64 with the full number.
    switch (datatype) {
    case KIV_DATA_TYPE_UINT32:
        variant.u.ulvalue = static_cast<uint32_t>(number);
        break;
    case KIV_DATA_TYPE_UINT16:
        variant.u.usvalue = static_cast<uint16_t>(number);
        break;
    case KIV_DATA_TYPE_UINT8:
        variant.u.ucvalue = static_cast<uint8_t>(number);
        break;
    default:
        variant.datatype = KIV_DATA_TYPE_UINT64;
        variant.u.ullvalue = number;
        break;
    }
    return Value(variant);
}

Value::Value(const Value& other)
    : _null(other._null)
    , _variant(other._variant)
    , _text(other._text)
{
    // Without fix the copied pointer would still aim into other's text, dangling once other is
    // destroyed.
    fix();
}

Value& Value::operator=(const Value& other)
{
    if (this != &other) {
        _null = other._null;
        _variant = other._variant;
        _text = other._text;
        fix();
    }
    return *this;
}

void Value::fix()
{
    // Only a non-null string points into _text; unsigned unions are left as they are.
    if (!_null && static_cast<int>(_variant.datatype) == KIV_DATA_TYPE_STRING)
        _variant.u.strvalue = reinterpret_cast<unsigned char*>(_text.data());
}

QString Value::toString() const
{
    if (_null)
        return QStringLiteral("<null>");
    // String bytes are read as Latin-1; unsigned kinds print in decimal.
    if (static_cast<int>(_variant.datatype) == KIV_DATA_TYPE_STRING)
        return QString::fromLatin1(_text.data(), static_cast<int>(_text.size()));
    return QString::number(unsignedValue(_variant));
}

bool isUnsignedType(int datatype)
{
    return datatype == KIV_DATA_TYPE_UINT32 || datatype == KIV_DATA_TYPE_UINT64 || datatype == KIV_DATA_TYPE_UINT16
           || datatype == KIV_DATA_TYPE_UINT8;
}

bool variantEquals(const kiv_variant_t* a, const kiv_variant_t* b)
{
    // The same pointer, two nulls included, is equal; exactly one null is not.
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    const int ta = static_cast<int>(a->datatype);
    const int tb = static_cast<int>(b->datatype);
    if (ta == KIV_DATA_TYPE_STRING)
        return tb == KIV_DATA_TYPE_STRING && std::strcmp(textOf(*a), textOf(*b)) == 0;
    if (isUnsignedType(ta))
        return isUnsignedType(tb) && unsignedValue(*a) == unsignedValue(*b);
    return false;
}

QString variantTypeName(int datatype)
{
    // These names appear in the incompatible-type message of checkValue.
    switch (datatype) {
    case nullDataType:
        return QStringLiteral("<null>");
    case KIV_DATA_TYPE_STRING:
        return QStringLiteral("string");
    case KIV_DATA_TYPE_UINT32:
        return QStringLiteral("ulong");
    case KIV_DATA_TYPE_UINT64:
        return QStringLiteral("ulonglong");
    case KIV_DATA_TYPE_UINT16:
        return QStringLiteral("ushort");
    case KIV_DATA_TYPE_UINT8:
        return QStringLiteral("uchar");
    default:
        return QStringLiteral("<unknown>");
    }
}

unsigned dscpFromName(const QByteArray& name)
{
    static const std::map<QByteArray, unsigned> names = {
        {"AF11", 10}, {"AF12", 12}, {"AF13", 14}, {"AF21", 18}, {"AF22", 20}, {"AF23", 22}, {"AF31", 26},
        {"AF32", 28}, {"AF33", 30}, {"AF41", 34}, {"AF42", 36}, {"AF43", 38}, {"CS1", 8},   {"CS2", 16},
        {"CS3", 24},  {"CS4", 32},  {"CS5", 40},  {"CS6", 48},  {"CS7", 56},  {"EF", 46}};
    // Lookup is exact and case-sensitive on the bytes.
    const auto it = names.find(name);
    if (it == names.end())
        raiseError(QStringLiteral("DSCP alias %1 not valid").arg(QString::fromLatin1(name)));
    return it->second;
}

void raiseError(const QString& message)
{
    // The message is stored in the local 8-bit encoding as the exception's what().
    throw std::runtime_error(message.toLocal8Bit().toStdString());
}

ValueInfo::~ValueInfo() = default;

bool ValueInfoBase::typesCompatible(int own, int other)
{
    // A string matches only a string; any unsigned width matches any other.
    return (own == KIV_DATA_TYPE_STRING && other == KIV_DATA_TYPE_STRING)
           || (isUnsignedType(own) && isUnsignedType(other));
}

ValueCheck ValueInfoBase::checkValue(const Value& value) const
{
    // The type is checked before membership, e.g. a string constant against a UINT32 attribute
    // gives "incompatible type (expected:ulong, effective=string)".
    if (!typesCompatible(_datatype, value.datatype()))
        return {false, QStringLiteral("incompatible type (expected:%1, effective=%2)")
                           .arg(variantTypeName(_datatype), variantTypeName(value.datatype()))};
    if (!contains(value))
        return {false, QStringLiteral("value out of range")};
    return {};
}

bool ValueList::contains(const Value& value) const
{
    // Linear scan; an empty list refuses every value.
    for (const Value& v : _values)
        if (variantEquals(v, value))
            return true;
    return false;
}

bool ValueMap::contains(const Value& value) const
{
    // A value passes if any name maps to it; the names themselves play no part.
    for (const auto& entry : _names)
        if (variantEquals(entry.second, value))
            return true;
    return false;
}

Metadata::~Metadata() = default;

BasicMetadata::BasicMetadata(QByteArray name, quint32 id, std::unique_ptr<ValueInfo> info)
    : _name(std::move(name))
    , _id(id)
    , _info(std::move(info))
{
}

MetadataDb::~MetadataDb() = default;
AttributeConditionOperand::~AttributeConditionOperand() = default;
ValueConditionOperand::~ValueConditionOperand() = default;

// _id is read through _metadata after the move, which works because _metadata is declared first;
// the metadata must not be null.
MdAttributeOperand::MdAttributeOperand(SharedMetadata metadata)
    : _metadata(std::move(metadata))
    , _id(_metadata->id())
{
}

const kiv_variant_t* MdAttributeOperand::value(const RuleContext& context) const
{
    const kiv_md_attribute_list_t* list = context.attributes;
    // A missing list gives null, which equals only a null constant.
    if (!list || !list->attrs)
        return nullptr;
    for (size_t i = 0; i < list->num_attrs; ++i)
        if (list->attrs[i].id == _id)
            return &list->attrs[i].value;
    return nullptr;
}

RuleCondition::~RuleCondition() = default;

void RuleConditionBase::setAttributeOperand(std::unique_ptr<AttributeConditionOperand> operand)
{
    _attribute = std::move(operand);
}

void RuleConditionBase::setValueOperand(std::unique_ptr<ValueConditionOperand> operand)
{
    _value = std::move(operand);
}

bool RuleConditionBase::holds(const RuleContext& context) const
{
    // A missing operand reaches compare as a null pointer.
    const kiv_variant_t* attribute = _attribute ? _attribute->value(context) : nullptr;
    const kiv_variant_t* constant = _value ? _value->value() : nullptr;
    return compare(attribute, constant);
}

RuleAction::~RuleAction() = default;

DscpRuleAction::DscpRuleAction(unsigned dscp)
    : _dscp(dscp)
{
    // DSCP has six bits, so 0 to 63 are accepted.
    if (dscp >= 64)
        raiseError(QStringLiteral("DSCP value %1 out of range").arg(dscp));
}

void DscpRuleAction::apply(RuleResults& results) const
{
    results.dscpSet = true;
    results.dscp = _dscp;
}

Rule::~Rule() = default;

void RuleBase::addCondition(std::unique_ptr<RuleCondition> condition)
{
    _conditions.push_back(std::move(condition));
}

void RuleBase::addAction(std::unique_ptr<RuleAction> action)
{
    _actions.push_back(std::move(action));
}

bool RuleBase::hasActions() const
{
    for (const auto& action : _actions)
        if (action->isActive())
            return true;
    return false;
}

// Actions run only once every condition holds; a rule with no actions still returns true and so
// ends the evaluation.
bool RuleBase::apply(const RuleContext& context, RuleResults& results) const
{
    if (!conditionsHold(_conditions, context))
        return false;
    for (const auto& action : _actions)
        action->apply(results);
    return true;
}

bool MatchAllRule::conditionsHold(const Conditions& conditions, const RuleContext& context) const
{
    // An empty condition list holds, so such a rule matches every flow.
    for (const auto& condition : conditions)
        if (!condition->holds(context))
            return false;
    return true;
}

TrafficRules::~TrafficRules() = default;

std::unique_ptr<TrafficRules> makeTrafficRules(std::vector<std::unique_ptr<Rule>> rules)
{
    return std::make_unique<TrafficRulesImpl>(std::move(rules));
}

} // namespace traffic_rules
} // namespace kiv
