#pragma once

#include "kiv.h"
#include "yang/ZephlaneFlows.h"

#include <QString>

namespace kiv {

class Flow;

// The flow's stored metadata attributes as the grouping's metadata list (empty when none): 0,
// or -1 (logged, grouping untouched) when an attribute has no YANG form, -7 when they cannot
// be copied.
int flowMetadataToYang(const Flow& flow, zf::MetadataGrouping& metadata);

// One value as the YANG datatype and value text of a metadata attribute; false (logged) for a
// type that has none.
bool variantToYangValue(const kiv_variant_t& value, zf::MetadataGrouping::Metadata::Attribute::Attribute1Enum& datatype,
                        QString& text);

} // namespace kiv
