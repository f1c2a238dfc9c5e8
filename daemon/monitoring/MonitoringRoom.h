#pragma once

#include <QString>

namespace kiv {

struct RoomRegistry;

// The monitoring and threshold services.
void registerMonitoringRoom(RoomRegistry& rooms);

// A number of the configuration, read at each call; the default while none is loaded.
quint32 readSetting(const QString& section, const QString& key, quint32 def);

} // namespace kiv
