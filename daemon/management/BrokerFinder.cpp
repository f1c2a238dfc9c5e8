/*
 * Runs service discovery for the MQTT broker service type and passes each result to the protocol
 * dispatcher's BrokerFound function. The constructor reads the domain and timings from the MQTT
 * configuration section and registers the protocol functions against this object; the destructor
 * unregisters them. setCredentials restarts the query in the domain the credentials name.
 */
#include "management/BrokerFinder.h"

#include "core/CallDispatcher.h"

#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"

namespace kiv {

namespace {

const QString brokerType = QStringLiteral("_zephlane-mqtt._tcp");

quint32 mqttValue(const char* key, quint32 def)
{
    // A missing key yields the default given: 30 for the discovery period and 60 for the maximum
    // start delay.
    return DynConf::instance().getUInt32(QStringLiteral("MQTT"), QLatin1String(key), def);
}

// The daemon's own session for handing brokers over; created on first use and kept for the
// life of the process.
ClientSessionInfo& brokerSession()
{
    // Allocated once and never deleted, so the same session serves every call and no destructor
    // runs for it at exit.
    static ClientSessionInfo* session = new ClientSessionInfo(false);
    return *session;
}

} // namespace

BrokerFinder::BrokerFinder(CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher,
                           SubscriptionRegistry& subscriptions)
    : SDFinder(brokerType, DynConf::instance().getString(QStringLiteral("MQTT"), QStringLiteral("broker_domain")),
               mqttValue("broker_discovery_period", 30), mqttValue("broker_discovery_max_start_delay", 60),
               clientDispatcher, subscriptions)
    , _protocolDispatcher(protocolDispatcher)
    , _functions(protocolDispatcher)
{
    contract::registerBrokerFinderProtocolFunctions(_functions, this);
}

BrokerFinder::~BrokerFinder()
{
    _functions.unregisterAll();
}

void BrokerFinder::processResults(const kiv_sd_query_result_list& results)
{
    for (uint32_t i = 0; i < results.num_res; ++i) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Found Broker in Service Discovery query...processing"));
        // Checked for each result, so results are dropped while no BrokerFound function is
        // registered.
        if (_protocolDispatcher.findFunction(fid::protocol::BrokerFound))
            _protocolDispatcher.call<kiv_sd_query_result>(brokerSession(), fid::protocol::BrokerFound, results.res[i]);
    }
}

int BrokerFinder::setCredentials(ClientSessionInfo&, const kiv_credentials_t& credentials)
{
    // Only credential type 1 restarts the query. Any other type is logged, and KIV_OK is still
    // returned.
    if (credentials.creds_type != 1) {
        log_error(QStringLiteral("MQTT Broker discovery requested, but not started. The defined credential type ")
                  + QString::number(credentials.creds_type) + QStringLiteral(" not supported."));
        return KIV_OK;
    }
    // The domain bytes are read as a NUL-terminated string in the local 8-bit encoding.
    const QString domain = QString::fromLocal8Bit(reinterpret_cast<const char*>(credentials.domain));
    resetQuery(brokerType, domain);
    launchQuery();
    return KIV_OK;
}

} // namespace kiv
