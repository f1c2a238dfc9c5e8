/*
 * Empty start and stop hooks for network interface watching.
 */
#include "NetworkInterfaceNotifier.h"

namespace kiv {

void startNetworkInterfaceNotifier()
{
}

void stopNetworkInterfaceNotifier()
{
}

} // namespace kiv
