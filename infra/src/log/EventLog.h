#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace kiv {

// The system's event log: a syslog client that sends one datagram per event to the local
// syslog socket ($KIV_SYSLOG_SOCKET, else /dev/log).
class KIV_INFRA_EXPORT EventLog {
public:
    enum EventType { success = 0, information = 1, warning = 2, error = 3 };
    enum EventSource { Application = 0, Security = 1, System = 2 };

    virtual ~EventLog();

    // Sends one event; each string is written as LogText writes a message's text, capitalised,
    // "null" when empty and cut to 31839 bytes.
    // Category and event id travel at the head of the message: "[cat 12 id 0x800003E9] ".
    virtual bool report(EventType type, uint16_t category, uint32_t eventId, const QStringList& strings);
    // Always false: the syslog daemon's files are not ours to clear.
    virtual bool clear();

    // Each throws SystemError when the syslog socket cannot be reached. A non-empty server
    // other than the local machine is refused (ENOTSUP).
    static std::unique_ptr<EventLog> create(const QString& source, const QString& server);
    static std::unique_ptr<EventLog> open(const QString& logName, const QString& server);
    static std::unique_ptr<EventLog> open(EventSource source, const QString& server);

    // Where events are sent.
    static QByteArray socketPath();
    // The syslog priority (facility and severity) of an event type.
    int priority(EventType type) const;

protected:
    EventLog(const QByteArray& ident, int facility);

private:
    bool connectSocket();
    bool send(const QByteArray& datagram);

    QByteArray _ident;
    int _facility;
    int _fd = -1;
};

} // namespace kiv
