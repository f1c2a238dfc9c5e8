/*
 * Each setter stores one field and returns the same object, so an option is built in one
 * expression, e.g. Option("v", "verbose
 * output").setLongName("verbose").setFlags(Option::mustBeFirst). Copying, assignment and
 * destruction are defaulted here, out of line, so their code lives in this library.
 */
#include "runtime/Option.h"

namespace kiv {

Option::Option() = default;

Option::Option(const QString& name, const QString& description)
    : _name(name)
    , _description(description)
{
}

Option::Option(const Option&) = default;
Option& Option::operator=(const Option&) = default;
Option::~Option() = default;

Option& Option::setName(const QString& name)
{
    _name = name;
    return *this;
}

Option& Option::setLongName(const QString& longName)
{
    _longName = longName;
    return *this;
}

Option& Option::setArgName(const QString& argName)
{
    _argName = argName;
    return *this;
}

Option& Option::setDescription(const QString& description)
{
    _description = description;
    return *this;
}

Option& Option::setFlags(Flags flags)
{
    _flags = flags;
    return *this;
}

Option& Option::setScope(Scope scope)
{
    _scope = scope;
    return *this;
}

} // namespace kiv
