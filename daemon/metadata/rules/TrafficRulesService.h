#pragma once

#include "metadata/rules/DscpMarker.h"
#include "metadata/rules/TrafficRulesModel.h"

#include "core/Service.h"

#include "xdr/Tuple.h"

#include <QString>

#include <memory>

namespace kiv {

class Logger;

// Marks a flow with the DSCP value of the first traffic rule its metadata attributes match.
// Loads the rule file and the metadata-definition file once, at construction; any problem with
// them fails the service (and with it the daemon's start-up).
class TrafficRulesService : public ServiceImpl {
public:
    using RulesParams = Tuple<uint64_t, kiv_md_attribute_list_t>;

    TrafficRulesService(ClientManager& clientManager, ProtocolManager& protocolManager);
    ~TrafficRulesService() override;
    QString name() const override { return QStringLiteral("TrafficRules"); }

    int applyRulesMdBased(ClientSessionInfo& client, const RulesParams& in);
    int clearRules(ClientSessionInfo& client, const uint64_t& handle);

private:
    bool checkConfiguredFile(const QString& key, const QString& path);
    bool loadRuleFiles(const QString& rulePath, const QString& metadataPath);

    Logger& _logger;
    QString _ruleFile;
    QString _metadataFile;
    std::unique_ptr<DscpMarker> _marker;
    std::unique_ptr<traffic_rules::TrafficRules> _rules;
};

} // namespace kiv
