/*
 * Reads and writes the link's one text member under the name "uri" through the visitor helpers.
 */
#include "yang/YangLink.h"

#include "yang/YangVisitor.h"

namespace kiv {

void YangLink::accept(YangReader& reader)
{
    VisitorRead<QString>::read(reader, "uri", uri);
}

void YangLink::accept(YangWriter& writer) const
{
    VisitorWrite<QString>::write(writer, "uri", uri);
}

} // namespace kiv
