/*
 * Marks network flows with a DSCP value chosen by matching the metadata attributes a client sends
 * against traffic rules. The constructor reads both file paths from the TrafficRules configuration
 * section, checks each file's presence and permissions, and then parses the metadata catalogue and
 * the rules that depend on it. Any failure marks the service failed and registers no client
 * functions. applyRulesMdBased finds the flow by its handle, evaluates the rules and sets the DSCP
 * on the flow's five-tuple; when nothing matches it falls back to clearRules, which removes any
 * marking.
 */
#include "metadata/rules/TrafficRulesService.h"

#include "metadata/rules/MetadataParser.h"
#include "metadata/rules/TrafficRulesLoader.h"

#include "core/Flow.h"
#include "core/HandleManager.h"

#include "config/DynConf.h"
#include "log/Logger.h"
#include "platform/FilePermission.h"

#include "kiv/ServiceRegistration.h"

#include <QFile>

#include <exception>

namespace kiv {

namespace {

const QString section = QStringLiteral("TrafficRules");

QString configuredPath(const char* key)
{
    // An unset key, an empty value and an uninitialised configuration all give an empty path,
    // which checkConfiguredFile reports as a missing key.
    if (!DynConf::initialized() || DynConf::instance().getString(section, QLatin1String(key)).isEmpty())
        return QString();
    // The absolute path is the value that gets stored, then permission-checked and opened.
    return DynConf::instance().getFile(section, QLatin1String(key), QString()).absoluteFilePath();
}

QString hex(uint64_t handle)
{
    return QString::number(handle, 16);
}

} // namespace

TrafficRulesService::TrafficRulesService(ClientManager& clientManager, ProtocolManager& protocolManager)
    : ServiceImpl(clientManager, protocolManager)
    , _logger(LoggerRepository::getLogger("server.services.trafficrules"))
    , _ruleFile(configuredPath("rule_file"))
    , _metadataFile(configuredPath("metadata_file"))
{
    // Made before the files are looked at: its clean-up of left-over policies always runs.
    _marker = QosMarkersFactory::instance()->createDscpMarker();
    // The steps short-circuit: the metadata file is checked only after the rule file passes, and
    // parsing starts only after both pass, so only the first problem is logged.
    const bool ok = checkConfiguredFile(QStringLiteral("rule_file"), _ruleFile)
                    && checkConfiguredFile(QStringLiteral("metadata_file"), _metadataFile)
                    && loadRuleFiles(_ruleFile, _metadataFile);
    if (!ok) {
        // Returning here skips registration, so a failed instance exposes no client functions.
        markFailed();
        return;
    }
    contract::registerTrafficRulesClientFunctions(_clientFunctions, this);
}

TrafficRulesService::~TrafficRulesService()
{
    // The marker is released before the rules. Member destruction on its own would release them in
    // the opposite order.
    _marker.reset();
    _rules.reset();
}

bool TrafficRulesService::checkConfiguredFile(const QString& key, const QString& path)
{
    if (path.isEmpty()) {
        log_error(QStringLiteral("In .ini file [") + section + QStringLiteral("] configuration is incorrect: ") + key
                  + QStringLiteral(" is missing or empty."));
        return false;
    }
    // The permission check logs its own details; this message adds only which file failed.
    if (!check_config_file_permission(path)) {
        log_error(QStringLiteral("Configuration file ") + path + QStringLiteral(": checks failed (see previous message)"));
        return false;
    }
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("TrafficRulesService: validated permissions for ") + key + QLatin1Char(' ') + path);
    return true;
}

bool TrafficRulesService::loadRuleFiles(const QString& rulePath, const QString& metadataPath)
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("TrafficRulesService: parsing rule_file and traffic_rules file"));
    QFile metadataFile(metadataPath);
    if (!metadataFile.open(QIODevice::ReadOnly)) {
        log_error(QStringLiteral("TrafficRulesService: cannot open metadata_file: ") + metadataPath);
        return false;
    }
    QFile ruleFile(rulePath);
    if (!ruleFile.open(QIODevice::ReadOnly)) {
        log_error(QStringLiteral("TrafficRulesService: cannot open traffic_rules file: ") + rulePath);
        return false;
    }
    // The rule file is parsed against this catalogue, so the catalogue must be valid first.
    const MetadataParser catalogue(metadataFile.readAll());
    if (!catalogue.isValid()) {
        log_error(QStringLiteral("TrafficRulesService: Cannot parse correctly metadata_file: ") + metadataPath);
        return false;
    }
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("TrafficRulesService: metadata_file parsed correctly."));
    try {
        // Rule-file parse errors arrive as exceptions. When loadTrafficRules throws, _rules is not
        // assigned and false reaches the constructor.
        _rules = traffic_rules::loadTrafficRules(ruleFile.readAll(), catalogue, _logger);
    } catch (const std::exception& e) {
        log_error(QStringLiteral("TrafficRulesService: cannot parse traffic_rules file: ") + QString::fromLocal8Bit(e.what()));
        return false;
    }
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("TrafficRulesService: traffic_rules file and metadata_file parsed correctly"));
    return true;
}

int TrafficRulesService::applyRulesMdBased(ClientSessionInfo& client, const RulesParams& in)
{
    // m0 is the flow handle and m1 the attribute list.
    const uint64_t handle = in.m0;
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("TrafficRulesService::applyRulesMdBased() for flow 0x") + hex(handle));
    Flow* flow = HandleManager<Flow>::findAnywhere(handle);
    if (!flow) {
        log_error(QStringLiteral("applyRulesMdBased: flow not found with handle 0x") + hex(handle));
        return KIV_ERR_INVALID_HANDLE;
    }
    traffic_rules::RuleContext context;
    // The context points at the caller's attribute list, which must stay alive through evaluate.
    context.attributes = &in.m1;
    traffic_rules::RuleResults results;
    // A flow is marked only if rules are loaded, a rule matches and that rule sets a DSCP. A match
    // without a DSCP takes the clearing path, the same as no match.
    if (_rules && _rules->evaluate(context, results) && results.dscpSet) {
        KIV_LOG(_logger, LoggerBase::debug,
                QStringLiteral("TrafficRulesService::applyRulesMdBased(): metadata attributes matching a rule."));
        return _marker->setDscp(flow->getFiveTuple(), static_cast<int>(results.dscp)) ? KIV_OK : KIV_ERR_FAILED;
    }
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("TrafficRulesService::applyRulesMdBased(): metadata attributes not matching with any rule. Bye"));
    // Without a match, any earlier marking of this flow is removed. clearRules looks the flow up
    // again and returns its own status.
    return clearRules(client, handle);
}

int TrafficRulesService::clearRules(ClientSessionInfo&, const uint64_t& handle)
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("TrafficRulesService::clearRules() for flow 0x") + hex(handle));
    Flow* flow = HandleManager<Flow>::findAnywhere(handle);
    if (!flow) {
        log_error(QStringLiteral("clearRules: flow not found with handle 0x") + hex(handle));
        return KIV_ERR_INVALID_HANDLE;
    }
    return _marker->removeDscp(flow->getFiveTuple()) ? KIV_OK : KIV_ERR_FAILED;
}

} // namespace kiv
