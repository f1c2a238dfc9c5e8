#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>

#include <cstdint>

namespace kiv {

// The description of one command-line option.
class KIV_INFRA_EXPORT Option {
public:
    // Bit 1: the option must come first; bit 2: the option excludes all others.
    using Flags = uint32_t;
    // 0 is public (listed in the help); any other value hides the option.
    using Scope = uint32_t;
    static constexpr Flags mustBeFirst = 1;
    static constexpr Flags exclusive = 2;
    static constexpr Scope publicScope = 0;
    static constexpr Scope hiddenScope = 1;

    Option();
    Option(const QString& name, const QString& description);
    Option(const Option&);
    Option& operator=(const Option&);
    ~Option();

    Option& setName(const QString& name);
    Option& setLongName(const QString& longName);
    Option& setArgName(const QString& argName);
    Option& setDescription(const QString& description);
    Option& setFlags(Flags flags);
    Option& setScope(Scope scope);

    const QString& getName() const { return _name; }
    const QString& getLongName() const { return _longName; }
    const QString& getArgName() const { return _argName; }
    const QString& getDesciption() const { return _description; }
    Flags getFlags() const { return _flags; }
    Scope getScope() const { return _scope; }

    bool hasLongName() const { return !_longName.isEmpty(); }
    bool hasArgName() const { return !_argName.isEmpty(); }
    bool hasDescription() const { return !_description.isEmpty(); }
    bool hasFlags() const { return _flags != 0; }
    bool isPublic() const { return _scope == publicScope; }

private:
    QString _name;
    QString _longName;
    QString _argName;
    QString _description;
    Flags _flags = 0;
    Scope _scope = publicScope;
};

} // namespace kiv
