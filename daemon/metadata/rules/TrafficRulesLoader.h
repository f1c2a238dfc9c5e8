#pragma once

#include "metadata/rules/TrafficRulesModel.h"

#include <QByteArray>

#include <memory>

namespace kiv {

class Logger;

namespace traffic_rules {

// The rule set of a traffic-rules file, built against the catalogue. Every error (syntax,
// version, unknown name, value out of range) is thrown as a std::exception once the parse has
// returned; nothing of a refused file is kept. Lexical errors are logged and skipped.
std::unique_ptr<TrafficRules> loadTrafficRules(const QByteArray& text, const MetadataDb& catalogue, Logger& logger);

} // namespace traffic_rules
} // namespace kiv
