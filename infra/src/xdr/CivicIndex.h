#pragma once

#include "runtime/KivInfraExport.h"

#include "kiv_records.h"

namespace kiv {

// Clears the civic location's index by CAtype and enters each of its entries
// under its CAtype; entries of an unknown CAtype (42 or more) are logged and left out.
KIV_INFRA_EXPORT void rebuildCivicIndex(kiv_loc_civic& civic);

} // namespace kiv
