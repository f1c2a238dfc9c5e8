/*
 * Holds the process-wide dispatcher pointer, which starts null and changes only through
 * setManagementDispatcher.
 */
#include "management/ManagementDispatcher.h"

namespace kiv {

namespace {

CallDispatcher* current = nullptr;

} // namespace

CallDispatcher* managementDispatcher()
{
    return current;
}

void setManagementDispatcher(CallDispatcher* dispatcher)
{
    current = dispatcher;
}

} // namespace kiv
