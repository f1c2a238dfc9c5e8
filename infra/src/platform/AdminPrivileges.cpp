/*
 * Supplies the default administrator check, a replaceable pointer answering true.
 */
#include "platform/AdminPrivileges.h"

namespace {
bool alwaysAdmin()
{
    return true;
}
} // namespace

bool (*check_admin_privileges)() = alwaysAdmin;
