#pragma once

#include "core/NotifMsg.h"

#include "kiv/FunctionIds.h"

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "yang/YangXml.h"
#include "kiv.h"
#include "yang/KivBase.h"

#include <QString>

#include <exception>

namespace kiv {

// The module's next sequence number: 0 for its first notification, then one more each time,
// shared by every producer of the module and never reset.
quint64 nextSequenceNumber(const QString& moduleName);
// Event time now (UTC) and the given sequence number.
void setNotificationBase(quint64 sequenceNumber, kivbase::NotificationBaseGrouping& base);
// Event time now (UTC) and the module's next sequence number.
void stampNotification(const QString& moduleName, kivbase::NotificationBaseGrouping& base);
// Whether a management component listens for notification messages on a running server.
bool hasNotificationReceiver();
// Broadcasts the notification message with the caller's session when hasNotificationReceiver(); the result is not
// looked at.
void broadcastNotifMsg(ClientSessionInfo& caller, const NotifMsg& message);

// Stamps the notification and hands its XML form to the management plane. The sequence number
// is used whether or not anyone receives it.
template <class N>
void sendNotification(ClientSessionInfo& caller, N& notification)
{
    stampNotification(N::moduleName, notification.getNotificationBaseGrouping());
    if (!hasNotificationReceiver())
        return;
    NotifMsg message;
    message.moduleName = N::moduleName;
    message.notificationName = N::name;
    try {
        message.payload = yang2xml(N::namespaceUri, N::name.toLatin1().constData(), notification);
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Cannot write notification ") + N::name + QStringLiteral(": ")
                  + QString::fromUtf8(e.what()));
        return;
    }
    broadcastNotifMsg(caller, message);
}

// Broadcasts the notification stream (the module's notification stream exists) with an internal session.
void announceNotificationStream(const QString& moduleName);

// What the management plane adds to the notification path; its room sets them.
struct NotificationHooks {
    // Takes a management station that discovery found. Unset: the station is dropped.
    void (*reportManagementStation)(const kiv_sd_query_result& result) = nullptr;
};

// The process-wide hooks.
NotificationHooks& notificationHooks();

// Hands a found management station to the management plane's hook.
void reportManagementStation(const kiv_sd_query_result& result);

} // namespace kiv
