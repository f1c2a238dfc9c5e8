#pragma once

#include "runtime/KivInfraExport.h"

#include <QObject>

namespace kiv {

// Connections the program cannot work without: a refusal is a programming error, so it is
// logged and the process aborts.
KIV_INFRA_EXPORT void safeConnect(const QObject* sender, const char* signal, const QObject* receiver,
                                  const char* slot, Qt::ConnectionType type = Qt::AutoConnection);
// Removes every connection between the two objects.
KIV_INFRA_EXPORT void safeDisconnect(const QObject* sender, const QObject* receiver);
KIV_INFRA_EXPORT void safeDisconnect(const QObject* sender, const char* signal, const QObject* receiver,
                                     const char* slot);

} // namespace kiv
