#pragma once

#include "management/KivNetworkReply.h"
#include "management/NotifSubscriptionManager.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/FunctionFactory.h"
#include "core/FunctionsImplementation.h"
#include "core/ManagementHelper.h"
#include "core/NotifMsg.h"

#include "kiv.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/ZephlaneNotifications.h"

namespace kiv {

class CallDispatcher;

// The notifications module: stations subscribe, unsubscribe and list streams and their own
// subscriptions; the services' notifications and stream announcements reach the subscription
// manager through the internal functions on the protocol dispatcher.
class RestNotifManagementHelper : public ManagementHelper, public FunctionsImplementation {
public:
    // The senders are notification senders whose requests end after replyTimeoutMs at the latest.
    RestNotifManagementHelper(ManagementRegistry& registry, CallDispatcher& protocolDispatcher,
                              int replyTimeoutMs = KivNetworkReply::defaultTimeoutMs);
    // A sender factory of the caller's; announced stations' probes end after probeTimeoutMs.
    RestNotifManagementHelper(ManagementRegistry& registry, CallDispatcher& protocolDispatcher,
                              NotifSubscriptionManager::SenderFactory factory,
                              int probeTimeoutMs = KivNetworkReply::defaultTimeoutMs);

    QString name() const override { return QStringLiteral("RestNotificationManagementHelper"); }

    kiv_err_t subscribe(ClientSessionInfo& station, const CommonName& name, const sub::RpcSubscribe::Input& input);
    kiv_err_t unsubscribe(ClientSessionInfo& station, const CommonName& name, const sub::RpcUnsubscribe::Input& input);
    kiv_err_t getStreams(ClientSessionInfo& station, const CommonName& name, sub::Streams& streams);
    kiv_err_t getSubscriptions(ClientSessionInfo& station, const CommonName& name, sub::Subscriptions& subscriptions);

    int onNotification(ClientSessionInfo& caller, const NotifMsg& message);
    int addStream(ClientSessionInfo& caller, const QString& moduleName);
    int onNMSFound(ClientSessionInfo& caller, const kiv_sd_query_result& record);

    NotifSubscriptionManager& subscriptions() { return _manager; }

private:
    // The URL of the descriptor, or an invalid one (logged) when no station could be sent to it.
    static QUrl stationUrl(const sub::SubscriptionDescriptorGrouping& descriptor);

    NotifSubscriptionManager _manager;
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;
};

} // namespace kiv
