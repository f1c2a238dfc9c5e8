#pragma once

namespace kiv {

class ServerFactory;

// Enters every room built into kivd: services into the factory, protocols into the process-wide
// protocol registry, the rooms' hooks. Tests and benches that build a server in their own process
// call it to get the same server as the program.
void registerBuiltIns(ServerFactory& factory);

} // namespace kiv
