/*
 * The special members are defaulted here, so this library holds their code.
 */
#include "runtime/ParserResult.h"

namespace kiv {

ParserResult::ParserResult() = default;
ParserResult::ParserResult(const ParserResult&) = default;
ParserResult& ParserResult::operator=(const ParserResult&) = default;
ParserResult::~ParserResult() = default;

} // namespace kiv
