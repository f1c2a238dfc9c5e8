#pragma once

#include "core/ServerPart.h"

namespace kiv {

// The management endpoint: its dispatcher, registry, service, local-socket server and MQTT
// manager. The server creates it only when [Services] Management is true and deletes it first.
class Eastbound : public ServerPart {};

} // namespace kiv
