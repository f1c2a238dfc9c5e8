/*
 * Rebuilds a civic location's table from CAtype to entry, pointing each slot into the catypes
 * array; slots without an entry stay null.
 */
#include "xdr/CivicIndex.h"

#include "log/Logger.h"
#include "xdr/CppXdr.h"

namespace kiv {

void rebuildCivicIndex(kiv_loc_civic& civic)
{
    const std::size_t slots = sizeof civic.catype_index / sizeof civic.catype_index[0];
    xdrClear(civic.catype_index, sizeof civic.catype_index);
    // With no entry array the whole table stays null.
    if (civic.catypes == nullptr)
        return;
    for (std::size_t i = 0; i < civic.num_catypes; ++i) {
        kiv_loc_catype& entry = civic.catypes[i];
        if (entry.catype >= slots) {
            log_error(QStringLiteral("Unknown location civic entry type %1").arg(entry.catype));
            continue;
        }
        // A repeated CAtype keeps its last entry.
        civic.catype_index[entry.catype] = &entry;
    }
}

} // namespace kiv
