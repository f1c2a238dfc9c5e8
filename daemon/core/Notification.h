#pragma once

#include "core/NotifMsg.h"

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "yang/YangXml.h"
#include "kiv.h"
#include "yang/KivBase.h"

#include <QString>

#include <exception>

namespace kiv {

// Internal functions of the protocol dispatcher that carry management traffic.
enum ManagementFunctionId : uint16_t {
    FunctionTestData = 0x0101,
    FunctionNotifMsg = 0x0801,
    FunctionManagementStationFound = 0x0802,
    FunctionNotificationStream = 0x0804,
    FunctionClientCredentials = 0x0901,
};

// The module's next sequence number: 0 for its first notification, then one more each time,
// shared by every producer of the module and never reset.
quint64 nextSequenceNumber(const QString& moduleName);
// Event time now (UTC) and the module's next sequence number.
void stampNotification(const QString& moduleName, kivbase::NotificationBaseGrouping& base);
// Whether a management component listens on 0x0801 of a running server.
bool hasNotificationReceiver();
// Broadcasts 0x0801 with the caller's session when hasNotificationReceiver(); the result is not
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

// Broadcasts 0x0804 (the module's notification stream exists) with an internal session.
void announceNotificationStream(const QString& moduleName);
// Calls the one function under 0x0802 with an internal session when it takes the record.
void reportManagementStation(const kiv_sd_query_result& result);

} // namespace kiv
