/*
 * Writes and removes per-flow DSCP QoS policies as subkeys under a QoS policies path of the local
 * machine registry key, builds the nftables rule expression that marks a flow's packets, and
 * removes every policy key and rule of the daemon. Each key name is built from the flow's 5-tuple
 * behind a fixed prefix, and the clean-up finds keys by name and nftables rules by comment through
 * that prefix. The constructor opens the machine key and returns early when it can't; apply,
 * remove, has and the clean-up check isFailed first. applyQosPolicy checks markability, writes the
 * key and its values, and deletes a key it made but could not finish.
 */
#include "metadata/rules/GroupPolicy.h"

#include "log/Logger.h"
#include "runtime/SystemError.h"

#include <QJsonObject>

namespace kiv {

namespace {

// An nftables JSON match statement that compares left with right for equality.
QJsonObject match(const QJsonObject& left, const QJsonValue& right)
{
    return QJsonObject({{"match", QJsonObject({{"op", "=="}, {"left", left}, {"right", right}})}});
}

// Selects one header field of the given protocol.
QJsonObject payload(const QString& protocol, const char* field)
{
    return QJsonObject({{"payload", QJsonObject({{"protocol", protocol}, {"field", field}})}});
}

} // namespace

// The trailing separator lets a key name be appended directly.
const QString GroupPolicy::qosPoliciesKeyPath = QStringLiteral("Software\\Policies\\Microsoft\\Windows\\QoS\\");
const QString GroupPolicy::chainName = QStringLiteral("qos");

GroupPolicy::GroupPolicy()
    : _logger(LoggerRepository::getLogger("server.services.trafficrules"))
    , _table(chainName, QStringLiteral("output"))
{
    // A clean-up changes the chain in this process: no process start on top of the commit.
    _table.setInProcess(true);
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Creating GroupPolicy object."));
    _machineKey = RegistryKey::open(RegistryKey::LocalMachine, QString(), RegistryKey::AllAccess, false);
    if (!_machineKey) {
        KIV_LOG(_logger, LoggerBase::error,
                QStringLiteral("GroupPolicy(): OpenLocalMachineGPO failed: ") + kivStrerror(errno ? errno : EACCES));
        return;
    }
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("GroupPolicy object created."));
}

GroupPolicy::~GroupPolicy()
{
    _machineKey.reset();
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("GroupPolicy object has been deleted."));
}

QString GroupPolicy::policyKeyName(const FiveTuple& tuple)
{
    const QChar sep = QLatin1Char('_');
    return QStringLiteral("kiv_policy_") + tuple.getSourceAddress().toString() + sep
           + QString::number(tuple.getSourcePort()) + sep + tuple.getDestinationAddress().toString() + sep
           + QString::number(tuple.getDestinationPort()) + sep
           + (tuple.getProtocol() == KIV_IP_PROTOCOL_TCP   ? QStringLiteral("TCP")
              : tuple.getProtocol() == KIV_IP_PROTOCOL_UDP ? QStringLiteral("UDP")
                                                           : QString());
}

// A single-host prefix; any other family gives an empty text, which isMarkable rejects.
QString GroupPolicy::prefixLengthText(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return QStringLiteral("32");
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("128");
    KIV_LOG(LoggerRepository::getLogger("server.services.trafficrules"), LoggerBase::error,
            QStringLiteral("setDscp(): not a valid IP address"));
    return QString();
}

QString GroupPolicy::protocolText(kiv_ip_protocol protocol)
{
    if (protocol == KIV_IP_PROTOCOL_TCP)
        return QStringLiteral("TCP");
    if (protocol == KIV_IP_PROTOCOL_UDP)
        return QStringLiteral("UDP");
    KIV_LOG(LoggerRepository::getLogger("server.services.trafficrules"), LoggerBase::error,
            QStringLiteral("setDscp(): not a valid protocol"));
    return QString();
}

QJsonArray GroupPolicy::ruleExpression(const FiveTuple& tuple, int dscp)
{
    // The family comes from the source address alone; isMarkable makes sure the destination has
    // the same one.
    const bool v4 = tuple.getSourceAddress().protocol() == QAbstractSocket::IPv4Protocol;
    const QString ip = v4 ? QStringLiteral("ip") : QStringLiteral("ip6");
    // Anything but TCP is written as udp; only TCP and UDP pass isMarkable.
    const QString l4 = tuple.getProtocol() == KIV_IP_PROTOCOL_TCP ? QStringLiteral("tcp") : QStringLiteral("udp");
    QJsonArray expr;
    expr.append(match(payload(ip, "saddr"), tuple.getSourceAddress().toString()));
    expr.append(match(payload(ip, "daddr"), tuple.getDestinationAddress().toString()));
    // Matching the layer-4 protocol number makes sure the port payloads below are read from the
    // right header.
    expr.append(match(QJsonObject({{"meta", QJsonObject({{"key", "l4proto"}})}}), static_cast<int>(tuple.getProtocol())));
    expr.append(match(payload(l4, "sport"), tuple.getSourcePort()));
    expr.append(match(payload(l4, "dport"), tuple.getDestinationPort()));
    // The final statement rewrites the DSCP field of every packet that passed all five matches.
    expr.append(QJsonObject({{"mangle", QJsonObject({{"key", payload(ip, "dscp")}, {"value", dscp}})}}));
    return expr;
}

bool GroupPolicy::setPolicyValues(RegistryKey& key, const FiveTuple& tuple, int dscp)
{
    const QString prefix = prefixLengthText(tuple.getSourceAddress());
    const QList<QPair<QString, QVariant>> values = {
        {QStringLiteral("Application Name"), QStringLiteral("*")},
        {QStringLiteral("DSCP Value"), QString::number(dscp)},
        {QStringLiteral("Local IP"), tuple.getSourceAddress().toString()},
        {QStringLiteral("Local IP Prefix Length"), prefix},
        {QStringLiteral("Local Port"), QString::number(tuple.getSourcePort())},
        {QStringLiteral("Protocol"), protocolText(tuple.getProtocol())},
        {QStringLiteral("Remote IP"), tuple.getDestinationAddress().toString()},
        {QStringLiteral("Remote IP Prefix Length"), prefixLengthText(tuple.getDestinationAddress())},
        {QStringLiteral("Remote Port"), QString::number(tuple.getDestinationPort())},
        {QStringLiteral("Throttle Rate"), QStringLiteral("-1")},
        {QStringLiteral("Version"), QStringLiteral("1.0")}};
    // One write (one sync to disk) for the eleven values.
    if (key.setValues(values))
        return true;
    KIV_LOG(_logger, LoggerBase::error,
            QStringLiteral("RegSetValue: setting key: ") + policyKeyName(tuple) + QStringLiteral(" with value: ")
                + QString::number(dscp) + QStringLiteral(" failed: ") + kivStrerror(key.getLastError()));
    return false;
}

bool GroupPolicy::isMarkable(const FiveTuple& tuple)
{
    // Without a protocol or an address family the rule would match far more than the flow.
    return !protocolText(tuple.getProtocol()).isEmpty() && !prefixLengthText(tuple.getSourceAddress()).isEmpty()
           && tuple.getSourceAddress().protocol() == tuple.getDestinationAddress().protocol();
}

bool GroupPolicy::applyQosPolicy(const FiveTuple& tuple, int dscp)
{
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Applying Qos Policy via GroupPolicy."));
    if (isFailed()) {
        KIV_LOG(_logger, LoggerBase::error, QStringLiteral("applyQosPolicy: GroupPolicy object is not initialized correctly"));
        return false;
    }
    if (!isMarkable(tuple))
        return false;
    const QString name = policyKeyName(tuple);
    // Lets a failure after the key was created remove it; a failure before creation leaves nothing
    // behind.
    bool keyMade = false;
    if (writePolicyKey(name, tuple, dscp, keyMade))
        return true;
    // A half-written policy does not stay.
    if (keyMade)
        removeRegistryKey(name);
    return false;
}

bool GroupPolicy::writePolicyKey(const QString& name, const FiveTuple& tuple, int dscp, bool& made)
{
    std::unique_ptr<RegistryKey> key =
        _machineKey->createSubKey(qosPoliciesKeyPath + name, RegistryKey::Read | RegistryKey::SetValue, 0);
    // Set whether or not the values are written afterwards, so the caller knows a key exists.
    made = static_cast<bool>(key);
    if (!key) {
        KIV_LOG(_logger, LoggerBase::error,
                QStringLiteral("createOrOpenRegistryKey(): RegCreateKeyEx failed: ") + kivStrerror(_machineKey->getLastError()));
        return false;
    }
    return setPolicyValues(*key, tuple, dscp);
}

bool GroupPolicy::removeRegistryKey(const QString& name)
{
    if (_machineKey->deleteSubKeyTree(qosPoliciesKeyPath + name))
        return true;
    KIV_LOG(_logger, LoggerBase::error,
            QStringLiteral("removeRegistryKey(): RegDeleteKey failed: ") + kivStrerror(_machineKey->getLastError()));
    return false;
}

bool GroupPolicy::removeQosPolicy(const FiveTuple& tuple)
{
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Removing Qos Policy via GroupPolicy."));
    if (isFailed()) {
        KIV_LOG(_logger, LoggerBase::error, QStringLiteral("removeQosPolicy: GroupPolicy object is not initialized correctly"));
        return false;
    }
    return removeRegistryKey(policyKeyName(tuple));
}

bool GroupPolicy::hasQosPolicy(const FiveTuple& tuple)
{
    // Only whether the subkey opens matters; the opened key is dropped at once.
    return !isFailed() && _machineKey->openSubKey(qosPoliciesKeyPath + policyKeyName(tuple), RegistryKey::Read);
}

bool GroupPolicy::removeAllQosPolicies(int& keysRemoved, int& rulesRemoved)
{
    // Zeroed first so the counts hold on every early return.
    keysRemoved = 0;
    rulesRemoved = 0;
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Removing all Qos policies via Group Policy."));
    if (isFailed()) {
        KIV_LOG(_logger, LoggerBase::error,
                QStringLiteral("removeAllQosPolicies: GroupPolicy object is not initialized correctly"));
        return false;
    }
    bool ok = true;
    std::unique_ptr<RegistryKey> qosKey = _machineKey->openSubKey(qosPoliciesKeyPath, RegistryKey::Read);
    if (qosKey) {
        QStringList names;
        // Names are collected in full before any key is deleted.
        for (const QString& name : qosKey->subKeyNames())
            if (name.startsWith(QLatin1String("kiv_policy")))
                names.append(name);
        KIV_LOG(_logger, LoggerBase::info,
                QStringLiteral("registryCleanup(): Removing ") + QString::number(names.size())
                    + QStringLiteral(" policies from the registry."));
        for (const QString& name : names) {
            if (!_machineKey->deleteSubKeyTree(qosPoliciesKeyPath + name)) {
                KIV_LOG(_logger, LoggerBase::error,
                        QStringLiteral("removeSubKeys(): RegDeleteKey failed for key: ") + name + QStringLiteral(" Error:")
                            + kivStrerror(_machineKey->getLastError()));
                ok = false;
                // The first failed deletion stops the loop: keysRemoved counts the keys removed
                // before it, and the rule clean-up still runs with ok false.
                break;
            }
            ++keysRemoved;
            KIV_LOG(_logger, LoggerBase::info,
                    QStringLiteral("registryCleanup(): Removed kiv Qos policy from the registry: ") + name);
        }
    } else if (_machineKey->getLastError() != ENOENT) {
        // A missing QoS path (ENOENT) just means there are no keys, and the rules are still
        // cleared; any other open error ends the clean-up.
        KIV_LOG(_logger, LoggerBase::error,
                QStringLiteral("removeAllQosPolicies(): RegOpenKeyEx failed: ") + kivStrerror(_machineKey->getLastError()));
        return false;
    }
    // The rules go even when no key is left: a process that ended without its clean-up may
    // have left them. Without nftables nothing was ever applied.
    if (!_table.isAvailable())
        return ok;
    QList<NftTable::Rule> rules;
    QList<qint64> handles;
    QString error;
    bool listed = _table.listRules(rules, error);
    for (const NftTable::Rule& rule : rules)
        if (rule.comment.startsWith(QLatin1String("kiv_policy")))
            handles.append(rule.handle);
    // A failed listing skips the deletion; either failure reports the error text and returns
    // false.
    if (!listed || !_table.deleteRules(handles, error)) {
        KIV_LOG(_logger, LoggerBase::error, QStringLiteral("GroupPolicy::refresh(): nftables rules not removed: ") + error);
        return false;
    }
    // Set only once the deletion has succeeded; on failure it stays 0.
    rulesRemoved = handles.size();
    return ok;
}

} // namespace kiv
