#pragma once

#include "core/BasicCppFunctionsHolder.h"
#include "core/FunctionsImplementation.h"
#include "core/SubscriptionRegistry.h"

#include "kiv/EventManagementInterface.h"
#include "kiv/FunctionIds.h"

namespace kiv {

class EndPointSubscriptions;

// Serves the clients' subscribe and unsubscribe-all requests on the client dispatcher, routing
// each code to the payload type of its row in the event table.
class SubscriptionManager : public FunctionsImplementation, public EventManagementInterface {
public:
    static constexpr uint16_t SubscribeId = fid::EventManagementSubscribe;
    static constexpr uint16_t UnsubscribeAllId = fid::EventManagementUnsubscribeAll;

    SubscriptionManager(CallDispatcher& clientDispatcher, SubscriptionRegistry& registry, Logger& logger);
    ~SubscriptionManager() override;

    QString name() const override { return QStringLiteral("SubscriptionManager"); }
    int subscribe(ClientSessionInfo& session, const kiv_event_subscription_list& list) override;
    int unsubscribeAll(ClientSessionInfo& session) override;

    // One entry: subscribe (type 0) or unsubscribe (any other type) under the code's row.
    int route(EndPointSubscriptions& subscriptions, uint32_t code, uint32_t type);

private:
    EndPointSubscriptions* endpointOf(ClientSessionInfo& session);

    SubscriptionRegistry& _registry;
    Logger& _logger;
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;
};

} // namespace kiv
