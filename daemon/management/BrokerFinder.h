#pragma once

#include "management/SDFinder.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/FunctionFactory.h"
#include "core/FunctionsImplementation.h"

namespace kiv {

// Finds the MQTT broker ("_zephlane-mqtt._tcp") and hands each one found to the MQTT side
// (0x0803; dropped while nobody takes it). A client's user-name credentials (0x0901) restart the
// search in their domain.
class BrokerFinder : public SDFinder, public FunctionsImplementation {
    Q_OBJECT

public:
    // [MQTT] broker_discovery_max_start_delay, broker_discovery_period and broker_domain.
    BrokerFinder(CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher,
                 SubscriptionRegistry& subscriptions);
    ~BrokerFinder() override;

    QString name() const override { return QStringLiteral("BrokerFinder"); }
    // Always 0.
    int setCredentials(ClientSessionInfo& session, const kiv_credentials_t& credentials);

protected:
    void processResults(const kiv_sd_query_result_list& results) override;

private:
    CallDispatcher& _protocolDispatcher;
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;
};

} // namespace kiv
