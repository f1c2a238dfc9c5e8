/*
 * Turns the parser's events, one call at a time, into rules: the attribute, value, condition and
 * rule under construction are held in members and moved into each other at endCondition and
 * endRule, and each finished rule joins the list that takeRules hands over. Aliases map names to
 * numbers for the rest of the load. A constant is checked against the current attribute when there
 * is one. Each refusal throws through raiseError and leaves the half-built parts where they are.
 */
#include "metadata/rules/RulesBuilder.h"

#include "log/Logger.h"

#include <stdexcept>

namespace kiv {
namespace traffic_rules {

namespace {

// Latin-1 maps each byte to one character, so messages show the file's bytes whatever their
// encoding.
QString text(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes);
}

// Only digits reach here from the grammar; anything that does not fit in 64 bits is refused.
bool parseUnsigned(const QByteArray& digits, int base, quint64& value)
{
    if (digits.isEmpty())
        return false;
    bool ok = false;
    // toULongLong sets ok to false for any non-digit or for overflow, e.g. 18446744073709551616
    // (2^64) is refused while 18446744073709551615 passes.
    value = digits.toULongLong(&ok, base);
    return ok;
}

} // namespace

// Both are held by reference, so the catalogue and the logger must outlive the builder.
RulesBuilder::RulesBuilder(const MetadataDb& catalogue, Logger& logger)
    : _catalogue(catalogue)
    , _logger(logger)
{
}

RulesBuilder::~RulesBuilder() = default;

void RulesBuilder::debug(const QString& message)
{
    KIV_LOG(_logger, LoggerBase::debug, message);
}

// Aliases are never cleared, so one defined anywhere serves every later rule; a name defined twice
// is refused rather than replaced, and only decimal numbers are taken.
void RulesBuilder::newAlias(const QByteArray& name, const QByteArray& number)
{
    debug(QStringLiteral("new alias (%1, %2)").arg(text(name), text(number)));
    if (_aliases.count(name))
        raiseError(QStringLiteral("alias \"%1\" already defined").arg(text(name)));
    quint64 value = 0;
    if (!parseUnsigned(number, 10, value))
        raiseError(QStringLiteral("value \"%1\" not a valid unsigned integer").arg(text(number)));
    _aliases[name] = value;
}

// A rule still under construction is dropped without being stored, and the DSCP count restarts so
// the new rule may take one action.
void RulesBuilder::newRule()
{
    debug(QStringLiteral("new rule (match-all)"));
    _rule = std::make_unique<MatchAllRule>();
    _dscpActions = 0;
}

// An unknown name is an error here, unlike attributeByAlias, which accepts any id the catalogue
// lacks.
void RulesBuilder::attributeByName(const QByteArray& name)
{
    debug(QStringLiteral("new condition metadata attribute (%1)").arg(text(name)));
    SharedMetadata metadata = _catalogue.findByName(name);
    if (!metadata)
        raiseError(QStringLiteral("metadata name \"%1\" not found").arg(text(name)));
    _attribute = std::make_unique<MdAttributeOperand>(std::move(metadata));
}

quint64 RulesBuilder::aliasValue(const QByteArray& alias) const
{
    const auto it = _aliases.find(alias);
    if (it == _aliases.end())
        raiseError(QStringLiteral("alias \"%1\" not found").arg(text(alias)));
    return it->second;
}

void RulesBuilder::attributeByAlias(const QByteArray& alias)
{
    debug(QStringLiteral("new condition metadata attribute (%1)").arg(text(alias)));
    const quint64 id = aliasValue(alias);
    // Catalogue ids are 32 bits: 4294967295 passes, 4294967296 is refused.
    if (id > 0xFFFFFFFFull)
        raiseError(QStringLiteral("metadata ID \"%1\" out of range").arg(id));
    SharedMetadata metadata = _catalogue.findById(static_cast<quint32>(id));
    // An id the catalogue lacks still yields an attribute, named by the alias, whose
    // UndefinedValueInfo accepts every constant, so no value is range-checked for it.
    if (!metadata)
        metadata = std::make_shared<BasicMetadata>(alias, static_cast<quint32>(id), std::make_unique<UndefinedValueInfo>());
    _attribute = std::make_unique<MdAttributeOperand>(std::move(metadata));
}

void RulesBuilder::newCondition()
{
    debug(QStringLiteral("new condition operator (==)"));
    // Equality is the only operator; endCondition makes one as well when this event never came.
    _condition = std::make_unique<EqualToRuleCondition>();
}

void RulesBuilder::valueAsUnsigned(const QByteArray& digits)
{
    debug(QStringLiteral("new condition value as unsigned (%1)").arg(text(digits)));
    quint64 value = 0;
    if (!parseUnsigned(digits, 10, value))
        raiseError(QStringLiteral("value \"%1\" not a valid unsigned integer").arg(text(digits)));
    // Constants are built as 64-bit; since equality compares unsigned kinds by number, a constant
    // 7 still matches an 8-bit attribute holding 7.
    setValueOperand(Value::fromUnsigned(KIV_DATA_TYPE_UINT64, value));
}

void RulesBuilder::valueAsHex(const QByteArray& hex)
{
    debug(QStringLiteral("new condition value as hex. integer (%1)").arg(text(hex)));
    quint64 value = 0;
    // Base 16 takes the "0x" in front.
    if (!parseUnsigned(hex, 16, value))
        raiseError(QStringLiteral("value \"%1\" not a valid hexadecimal integer").arg(text(hex)));
    setValueOperand(Value::fromUnsigned(KIV_DATA_TYPE_UINT64, value));
}

void RulesBuilder::valueAsString(const QByteArray& quoted)
{
    debug(QStringLiteral("new condition value as string (%1)").arg(text(quoted)));
    // Only the first and last bytes (the quotes) are removed, with no unescaping; a token shorter
    // than two bytes gives the empty string.
    setValueOperand(Value::fromString(quoted.size() >= 2 ? quoted.mid(1, quoted.size() - 2) : QByteArray()));
}

void RulesBuilder::valueByName(const QByteArray& name)
{
    debug(QStringLiteral("new condition value by name (%1)").arg(text(name)));
    ValueLookup found;
    // With no attribute yet, the lookup never succeeds and the message names an empty attribute.
    if (_attribute)
        found = _attribute->lookupValueByName(name);
    if (!found.found)
        raiseError(QStringLiteral("value \"%1\" unknown for attribute \"%2\"")
                       .arg(text(name), _attribute ? text(_attribute->attributeName()) : QString()));
    // A named value comes from the attribute's own table, so it skips the type and range check of
    // setValueOperand.
    _value = std::make_unique<VariantConditionOperand>(found.value);
}

void RulesBuilder::valueByAlias(const QByteArray& alias)
{
    debug(QStringLiteral("new condition value by alias (%1)").arg(text(alias)));
    // An alias used as a value is a 64-bit unsigned constant, checked like a literal.
    setValueOperand(Value::fromUnsigned(KIV_DATA_TYPE_UINT64, aliasValue(alias)));
}

void RulesBuilder::setValueOperand(const Value& value)
{
    // A value seen before any attribute is stored unchecked.
    if (_attribute) {
        const ValueCheck check = _attribute->checkValue(value);
        if (!check.ok)
            raiseError(check.message);
    }
    _value = std::make_unique<VariantConditionOperand>(value);
}

void RulesBuilder::endCondition()
{
    if (!_condition)
        _condition = std::make_unique<EqualToRuleCondition>();
    // Moving out leaves the attribute and value members empty for the next condition; an operand
    // never set reaches holds as a null pointer.
    _condition->setAttributeOperand(std::move(_attribute));
    _condition->setValueOperand(std::move(_value));
    if (!_rule)
        _rule = std::make_unique<MatchAllRule>();
    _rule->addCondition(std::move(_condition));
}

void RulesBuilder::dscpByName(const QByteArray& name)
{
    debug(QStringLiteral("new action (DSCP:%1)").arg(text(name)));
    addDscpAction(dscpFromName(name));
}

void RulesBuilder::dscpByNumber(const QByteArray& digits)
{
    debug(QStringLiteral("new action (DSCP:%1)").arg(text(digits)));
    quint64 value = 0;
    if (!parseUnsigned(digits, 10, value) || value > 0xFFFFFFFFull)
        raiseError(QStringLiteral("value \"%1\" not a valid unsigned integer").arg(text(digits)));
    addDscpAction(static_cast<unsigned>(value));
}

void RulesBuilder::addDscpAction(unsigned dscp)
{
    // One DSCP action per rule; the counter is reset only by newRule and endRule.
    if (_dscpActions != 0)
        raiseError(QStringLiteral("Too much DSCP actions in rule"));
    // DscpRuleAction raises for 64 and above, so dscpByNumber's 32-bit limit only keeps its cast
    // lossless: 64 passes there and is refused here.
    auto action = std::make_unique<DscpRuleAction>(dscp);
    if (!_rule)
        _rule = std::make_unique<MatchAllRule>();
    _rule->addAction(std::move(action));
    ++_dscpActions;
}

void RulesBuilder::endRule()
{
    // An end of rule with nothing built adds nothing; rules are kept in the order they end.
    if (_rule)
        _rules.push_back(std::move(_rule));
    _dscpActions = 0;
}

std::vector<std::unique_ptr<Rule>> RulesBuilder::takeRules()
{
    return std::move(_rules);
}

void checkGrammarVersion(const char* part, const QByteArray& found, const QByteArray& expected)
{
    // QByteArray equality compares length and every byte; the message goes to what() in the local
    // 8-bit encoding, and the type also passes as std::runtime_error.
    if (found != expected)
        throw GrammarVersionError(QStringLiteral("Grammar %1 version mismatch: found %2, was expecting %3")
                                      .arg(QLatin1String(part), text(found), text(expected))
                                      .toLocal8Bit()
                                      .toStdString());
}

} // namespace traffic_rules
} // namespace kiv
