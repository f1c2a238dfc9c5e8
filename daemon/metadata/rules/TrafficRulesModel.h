#pragma once
// The in-memory form of a traffic-rules file: descriptions of metadata attributes and of their
// permitted values, operands, equality conditions, match-all rules, the DSCP action and the rule
// set, evaluated against the attribute list of one flow.

#include "kiv.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kiv {
namespace traffic_rules {

// Data type of the null value: an attribute the flow's list does not hold.
constexpr int nullDataType = -1;

// A kiv_variant with its own storage (strings are deep copies), or null. Kinds outside the five
// the rules know keep only their data type: they never compare equal to anything.
class Value {
public:
    Value() = default;
    explicit Value(const kiv_variant_t& variant);
    static Value fromString(const QByteArray& text);
    static Value fromUnsigned(int datatype, quint64 number);

    Value(const Value& other);
    Value& operator=(const Value& other);

    bool isNull() const { return _null; }
    int datatype() const { return _null ? nullDataType : static_cast<int>(_variant.datatype); }
    // Null for the null value.
    const kiv_variant_t* variant() const { return _null ? nullptr : &_variant; }
    // The value as "%1" in texts: decimal number or the string.
    QString toString() const;

private:
    void fix();

    bool _null = true;
    kiv_variant_t _variant{};
    std::string _text;
};

// The one comparison of the rules; a null pointer is the null value.
bool variantEquals(const kiv_variant_t* a, const kiv_variant_t* b);
inline bool variantEquals(const Value& a, const Value& b) { return variantEquals(a.variant(), b.variant()); }
// "string", "ulong", "ulonglong", "ushort", "uchar", "<null>", else "<unknown>".
QString variantTypeName(int datatype);
bool isUnsignedType(int datatype);
// 0..63 for the 20 names of the table; raises "DSCP alias %1 not valid" for any other.
unsigned dscpFromName(const QByteArray& name);
[[noreturn]] void raiseError(const QString& message);

struct ValueLookup {
    bool found = false;
    Value value;
};

struct ValueCheck {
    bool ok = true;
    QString message;
};

class ValueInfo {
public:
    virtual ~ValueInfo();
    virtual ValueLookup lookupValueByName(const QByteArray& name) const = 0;
    virtual ValueCheck checkValue(const Value& value) const = 0;
};

class ValueInfoBase : public ValueInfo {
public:
    explicit ValueInfoBase(int datatype) : _datatype(datatype) {}
    ValueCheck checkValue(const Value& value) const override;
    virtual bool contains(const Value& value) const = 0;
    int datatype() const { return _datatype; }
    static bool typesCompatible(int own, int other);

private:
    int _datatype;
};

class AnyValue : public ValueInfoBase {
public:
    using ValueInfoBase::ValueInfoBase;
    ValueLookup lookupValueByName(const QByteArray&) const override { return {}; }
    bool contains(const Value&) const override { return true; }
};

class ValueList : public ValueInfoBase {
public:
    using ValueInfoBase::ValueInfoBase;
    ValueLookup lookupValueByName(const QByteArray&) const override { return {}; }
    bool contains(const Value& value) const override;
    void append(const Value& value) { _values.push_back(value); }

private:
    std::vector<Value> _values;
};

// Value names over another description: a name given twice keeps the later value.
template <class T>
class NameLookupValueInfoMixin : public T {
public:
    using T::T;
    ValueLookup lookupValueByName(const QByteArray& name) const override
    {
        const auto it = _names.find(name);
        if (it == _names.end())
            return {};
        return {true, it->second};
    }
    void insert(const QByteArray& name, const Value& value) { _names[name] = value; }

protected:
    std::map<QByteArray, Value> _names;
};

class ValueMap : public NameLookupValueInfoMixin<ValueInfoBase> {
public:
    using NameLookupValueInfoMixin<ValueInfoBase>::NameLookupValueInfoMixin;
    bool contains(const Value& value) const override;
};

// The description of an attribute known only by the id of an alias: every value passes.
class UndefinedValueInfo : public ValueInfo {
public:
    ValueLookup lookupValueByName(const QByteArray&) const override { return {}; }
    ValueCheck checkValue(const Value&) const override { return {}; }
};

class Metadata {
public:
    virtual ~Metadata();
    virtual quint32 id() const = 0;
    virtual QByteArray name() const = 0;
    virtual ValueCheck checkValue(const Value& value) const = 0;
    virtual ValueLookup lookupValueByName(const QByteArray& name) const = 0;
};
using SharedMetadata = std::shared_ptr<const Metadata>;

class BasicMetadata : public Metadata {
public:
    BasicMetadata(QByteArray name, quint32 id, std::unique_ptr<ValueInfo> info);
    quint32 id() const override { return _id; }
    QByteArray name() const override { return _name; }
    ValueCheck checkValue(const Value& value) const override { return _info->checkValue(value); }
    ValueLookup lookupValueByName(const QByteArray& name) const override { return _info->lookupValueByName(name); }

private:
    QByteArray _name;
    quint32 _id;
    std::unique_ptr<ValueInfo> _info;
};

// The catalogue the rules name attributes from.
class MetadataDb {
public:
    virtual ~MetadataDb();
    virtual SharedMetadata findByName(const QByteArray& name) const = 0;
    virtual SharedMetadata findById(quint32 id) const = 0;
};

struct RuleContext {
    const kiv_md_attribute_list_t* attributes = nullptr;
};

struct RuleResults {
    bool dscpSet = false;
    unsigned dscp = 0;
};

class AttributeConditionOperand {
public:
    virtual ~AttributeConditionOperand();
    virtual QByteArray attributeName() const = 0;
    virtual ValueCheck checkValue(const Value& value) const = 0;
    virtual ValueLookup lookupValueByName(const QByteArray& name) const = 0;
    // Null when the flow's list does not hold the attribute.
    virtual const kiv_variant_t* value(const RuleContext& context) const = 0;
};

class MdAttributeOperand : public AttributeConditionOperand {
public:
    explicit MdAttributeOperand(SharedMetadata metadata);
    QByteArray attributeName() const override { return _metadata->name(); }
    ValueCheck checkValue(const Value& value) const override { return _metadata->checkValue(value); }
    ValueLookup lookupValueByName(const QByteArray& name) const override { return _metadata->lookupValueByName(name); }
    const kiv_variant_t* value(const RuleContext& context) const override;

private:
    SharedMetadata _metadata;
    quint32 _id;
};

class ValueConditionOperand {
public:
    virtual ~ValueConditionOperand();
    virtual const kiv_variant_t* value() const = 0;
};

class VariantConditionOperand : public ValueConditionOperand {
public:
    explicit VariantConditionOperand(Value value) : _value(std::move(value)) {}
    const kiv_variant_t* value() const override { return _value.variant(); }

private:
    Value _value;
};

class RuleCondition {
public:
    virtual ~RuleCondition();
    virtual void setAttributeOperand(std::unique_ptr<AttributeConditionOperand> operand) = 0;
    virtual void setValueOperand(std::unique_ptr<ValueConditionOperand> operand) = 0;
    virtual bool holds(const RuleContext& context) const = 0;
};

class RuleConditionBase : public RuleCondition {
public:
    void setAttributeOperand(std::unique_ptr<AttributeConditionOperand> operand) override;
    void setValueOperand(std::unique_ptr<ValueConditionOperand> operand) override;
    bool holds(const RuleContext& context) const override;
    virtual bool compare(const kiv_variant_t* a, const kiv_variant_t* b) const = 0;

private:
    std::unique_ptr<AttributeConditionOperand> _attribute;
    std::unique_ptr<ValueConditionOperand> _value;
};

class EqualToRuleCondition : public RuleConditionBase {
public:
    bool compare(const kiv_variant_t* a, const kiv_variant_t* b) const override { return variantEquals(a, b); }
};

class RuleAction {
public:
    virtual ~RuleAction();
    virtual bool isActive() const = 0;
    virtual void apply(RuleResults& results) const = 0;
};

class DscpRuleAction : public RuleAction {
public:
    // Raises "DSCP value %1 out of range" for 64 and above.
    explicit DscpRuleAction(unsigned dscp);
    bool isActive() const override { return true; }
    void apply(RuleResults& results) const override;
    unsigned dscp() const { return _dscp; }

private:
    unsigned _dscp;
};

class Rule {
public:
    virtual ~Rule();
    virtual void addCondition(std::unique_ptr<RuleCondition> condition) = 0;
    virtual void addAction(std::unique_ptr<RuleAction> action) = 0;
    virtual bool hasActions() const = 0;
    virtual bool apply(const RuleContext& context, RuleResults& results) const = 0;
};

class RuleBase : public Rule {
public:
    using Conditions = std::vector<std::unique_ptr<RuleCondition>>;
    void addCondition(std::unique_ptr<RuleCondition> condition) override;
    void addAction(std::unique_ptr<RuleAction> action) override;
    bool hasActions() const override;
    bool apply(const RuleContext& context, RuleResults& results) const override;
    virtual bool conditionsHold(const Conditions& conditions, const RuleContext& context) const = 0;

private:
    Conditions _conditions;
    std::vector<std::unique_ptr<RuleAction>> _actions;
};

class MatchAllRule : public RuleBase {
public:
    bool conditionsHold(const Conditions& conditions, const RuleContext& context) const override;
};

class TrafficRules {
public:
    virtual ~TrafficRules();
    virtual bool hasActions() const = 0;
    // True when a rule applied; the first that does ends the evaluation.
    virtual bool evaluate(const RuleContext& context, RuleResults& results) const = 0;
};

// The rule set over finished rules, in file order.
std::unique_ptr<TrafficRules> makeTrafficRules(std::vector<std::unique_ptr<Rule>> rules);

} // namespace traffic_rules
} // namespace kiv
