#include "metadata/FlowMetadata.h"

#include "kiv.h"

namespace kiv {

// Metadata attributes are attached to flows by the metadata service; until a flow has any there
// is nothing to add.
int flowMetadataToYang(const Flow&, zf::MetadataGrouping&)
{
    return KIV_OK;
}

} // namespace kiv
