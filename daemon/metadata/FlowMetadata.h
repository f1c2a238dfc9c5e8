#pragma once

#include "yang/ZephlaneFlows.h"

namespace kiv {

class Flow;

// The flow's metadata attributes in the grouping of a flow notification; a negative result
// (logged) leaves the grouping empty.
int flowMetadataToYang(const Flow& flow, zf::MetadataGrouping& metadata);

} // namespace kiv
