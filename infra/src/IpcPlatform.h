#pragma once

// The few platform helpers the transport needs: the loopback address to use and keeping socket
// handles out of child processes.
#include <QAbstractSocket>
#include <QHostAddress>

namespace kiv {
namespace ipcplatform {

// ::1 when an interface carries it, else 127.0.0.1.
QHostAddress localAddress();
// Marks the socket's descriptor close-on-exec; 0 on success, -1 on failure (logged).
int disableInherit(const QAbstractSocket& socket);

} // namespace ipcplatform
} // namespace kiv
