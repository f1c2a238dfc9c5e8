#pragma once

namespace kiv {

// The interface watcher's place in the server's start-up and shut-down order. Watching itself
// is not built yet: both calls do nothing.
void startNetworkInterfaceNotifier();
void stopNetworkInterfaceNotifier();

} // namespace kiv
