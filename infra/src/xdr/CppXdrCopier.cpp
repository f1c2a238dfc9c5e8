/*
 * Frees the copier's duplicated blocks and forgets them; calling again frees nothing.
 */
#include "xdr/CppXdrCopier.h"

namespace kiv {

CppXdrCopier::~CppXdrCopier() = default;

void CppXdrCopier::releaseCopies()
{
    for (void* block : _made)
        std::free(block);
    _made.clear();
}

} // namespace kiv
