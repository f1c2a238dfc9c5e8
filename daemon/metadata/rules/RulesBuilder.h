#pragma once

#include "metadata/rules/TrafficRulesModel.h"

#include <QByteArray>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kiv {

class Logger;

namespace traffic_rules {

// Turns the rule parser's events into rules, resolving names against the catalogue and checking
// every constant against its attribute. Each refusal throws std::runtime_error.
class RulesBuilder {
public:
    RulesBuilder(const MetadataDb& catalogue, Logger& logger);
    ~RulesBuilder();

    void newAlias(const QByteArray& name, const QByteArray& number);
    void newRule();
    void attributeByName(const QByteArray& name);
    void attributeByAlias(const QByteArray& alias);
    void newCondition();
    void valueAsUnsigned(const QByteArray& text);
    void valueAsHex(const QByteArray& text);
    void valueAsString(const QByteArray& text);
    void valueByName(const QByteArray& name);
    void valueByAlias(const QByteArray& alias);
    void endCondition();
    void dscpByName(const QByteArray& name);
    void dscpByNumber(const QByteArray& text);
    void endRule();

    // The finished rules in file order; the builder keeps none.
    std::vector<std::unique_ptr<Rule>> takeRules();

private:
    void debug(const QString& text);
    quint64 aliasValue(const QByteArray& alias) const;
    void setValueOperand(const Value& value);
    void addDscpAction(unsigned dscp);

    const MetadataDb& _catalogue;
    Logger& _logger;
    std::map<QByteArray, quint64> _aliases;
    std::unique_ptr<AttributeConditionOperand> _attribute;
    std::unique_ptr<ValueConditionOperand> _value;
    std::unique_ptr<RuleCondition> _condition;
    std::unique_ptr<Rule> _rule;
    int _dscpActions = 0;
    std::vector<std::unique_ptr<Rule>> _rules;
};

// Throws GrammarVersionError when found differs from expected in any byte.
void checkGrammarVersion(const char* part, const QByteArray& found, const QByteArray& expected);

class GrammarVersionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace traffic_rules
} // namespace kiv
