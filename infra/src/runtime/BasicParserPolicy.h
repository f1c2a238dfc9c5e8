#pragma once

#include "runtime/KivInfraExport.h"
#include "runtime/Option.h"

#include <QString>

namespace kiv {

// Selects a conversion by target type without needing a value of it.
template <typename T>
struct TypeHolder {
};

// Converts option arguments to their target types.
struct BasicArgumentTraits {
    static QString fromString(const QString& text, TypeHolder<QString>) { return text; }
};

// The parser policy over kiv::Option: the option description and argument conversions a
// command-line parser is instantiated with.
struct BasicParserPolicy {
    using OptionType = Option;
    using ArgumentTraits = BasicArgumentTraits;
};

} // namespace kiv
