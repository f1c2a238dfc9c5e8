#pragma once

#include "log/Logger.h"

#include <QObject>
#include <QTimer>

#include <ares.h>

#include <cstdint>
#include <map>

class QSocketNotifier;

namespace kiv {

// One c-ares channel run by the event loop: Qt socket notifiers watch the sockets c-ares uses,
// every readiness is handed to c-ares, and a one-second tick lets it handle its time-outs. The
// query callbacks run inside this object's slots. Servers come from the resolver configuration
// ($KIV_RESOLV_CONF, else /etc/resolv.conf); $KIV_DNS_SERVERS ("ip:port,...") replaces them.
class CAresChannel : public QObject {
    Q_OBJECT

public:
    CAresChannel();
    ~CAresChannel() override;
    CAresChannel(const CAresChannel&) = delete;
    CAresChannel& operator=(const CAresChannel&) = delete;

    // Null when c-ares could not be initialised (logged); nothing is then sent.
    ares_channel handle() const { return _channel; }
    bool isUsable() const { return _channel != nullptr; }

    // The channel's sockets leave from the interface's address (its first IPv6 address for
    // IPv6 servers, its last IPv4 address for IPv4 servers).
    void bindToInterface(uint32_t index);
    // Brings the notifiers in line with the sockets c-ares uses now; after every ares_query.
    void updateNotifiers();
    // Drops every notifier and cancels every pending query (callbacks run with ARES_ECANCELLED).
    void cancelAll();

private Q_SLOTS:
    void processReadyReadSlot(int fd);
    void processReadyWriteSlot(int fd);
    void processErrorSlot(int fd);
    void processTimeoutSlot();

private:
    using Notifiers = std::map<int, QSocketNotifier*>;
    void process(int readFd, int writeFd);
    void syncNotifiers(Notifiers& notifiers, const std::map<int, bool>& wanted, int type, const char* slot);
    static void drop(QSocketNotifier* notifier);

    Logger& _logger;
    Notifiers _read;
    Notifiers _write;
    Notifiers _exception;
    QTimer _timer;
    ares_channel _channel = nullptr;
};

} // namespace kiv
