/*
 * Stamps notifications with a per-module sequence number and the current UTC time. Notification
 * messages and stream announcements reach the protocol dispatcher's handlers only while the server
 * runs and such a handler is registered. The counters, the announcement session and the hooks are
 * function-local statics kept for the whole process.
 */
#include "core/Notification.h"

#include "core/CallDispatcher.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"

#include "yang/YangUtils.h"

#include <QDateTime>

#include <map>

namespace kiv {

namespace {

std::map<QString, quint64>& sequenceCounters()
{
    // Keyed by module name; entries are never removed.
    static std::map<QString, quint64> counters;
    return counters;
}

CallDispatcher* protocolDispatcher()
{
    // Null while the server state holds no protocol manager.
    ProtocolManager* manager = serverState().protocolManager;
    return manager ? &manager->getProtocolDispatcher() : nullptr;
}

// The daemon's own session for the stream announcements; created on first use and kept for the
// life of the process.
ClientSessionInfo& streamSession()
{
    static ClientSessionInfo* session = new ClientSessionInfo(false);
    return *session;
}

} // namespace

quint64 nextSequenceNumber(const QString& moduleName)
{
    auto& counters = sequenceCounters();
    auto it = counters.find(moduleName);
    // The first call for a module stores and returns 0, and later calls pre-increment. A module's
    // calls therefore yield 0, 1, 2 and so on.
    if (it == counters.end())
        return counters.emplace(moduleName, 0).first->second;
    return ++it->second;
}

void setNotificationBase(quint64 sequenceNumber, kivbase::NotificationBaseGrouping& base)
{
    base.setEventTime(yangutils::qDateTimeToYangDateTime(QDateTime::currentDateTimeUtc()));
    base.setMessageSeqNumber(sequenceNumber);
}

void stampNotification(const QString& moduleName, kivbase::NotificationBaseGrouping& base)
{
    setNotificationBase(nextSequenceNumber(moduleName), base);
}

bool hasNotificationReceiver()
{
    // The running check comes before the dispatcher is touched.
    if (!isServerRunning())
        return false;
    CallDispatcher* dispatcher = protocolDispatcher();
    return dispatcher && !dispatcher->getFunctions(fid::protocol::NotifMsg).empty();
}

void broadcastNotifMsg(ClientSessionInfo& caller, const NotifMsg& message)
{
    // protocolDispatcher() is fetched again here; the check just made has already shown it
    // non-null.
    if (hasNotificationReceiver())
        protocolDispatcher()->broadcast(caller, fid::protocol::NotifMsg, message);
}

void announceNotificationStream(const QString& moduleName)
{
    if (!isServerRunning())
        return;
    CallDispatcher* dispatcher = protocolDispatcher();
    // Without a NotificationStream handler the announcement is dropped and the stream session is
    // not created.
    if (!dispatcher || dispatcher->getFunctions(fid::protocol::NotificationStream).empty())
        return;
    dispatcher->broadcast(streamSession(), fid::protocol::NotificationStream, moduleName);
}

NotificationHooks& notificationHooks()
{
    static NotificationHooks hooks;
    return hooks;
}

void reportManagementStation(const kiv_sd_query_result& result)
{
    // The hook is read into a local and tested, so an unset hook drops the station without a log.
    if (const auto report = notificationHooks().reportManagementStation)
        report(result);
}

} // namespace kiv
