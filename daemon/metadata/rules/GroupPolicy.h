#pragma once

#include "core/FiveTuple.h"

#include "platform/NftTable.h"
#include "platform/RegistryKey.h"

#include <QString>

#include <memory>

namespace kiv {

class Logger;

// The QoS policies of marked flows: one key per flow in the machine's key/value store, holding
// the policy's eleven values, and one rule per flow in the nftables chain "qos" of table
// "inet kiv" on the output hook that sets the DSCP of the flow's packets. Writing the rules is
// the "save" that makes the policies take effect. Made afresh for each operation.
class GroupPolicy {
public:
    static const QString qosPoliciesKeyPath;
    static const QString chainName;

    GroupPolicy();
    ~GroupPolicy();
    GroupPolicy(const GroupPolicy&) = delete;
    GroupPolicy& operator=(const GroupPolicy&) = delete;

    bool isFailed() const { return !_machineKey; }

    bool applyQosPolicy(const FiveTuple& tuple, int dscp);
    bool removeQosPolicy(const FiveTuple& tuple);
    bool removeAllQosPolicies();

    // "kiv_policy_<source>_<source port>_<destination>_<destination port>_<TCP|UDP>"
    static QString policyKeyName(const FiveTuple& tuple);
    // "32", "128", or empty (logged) for neither family.
    static QString prefixLengthText(const QHostAddress& address);
    // "TCP", "UDP", or empty (logged) for any other protocol.
    static QString protocolText(kiv_ip_protocol protocol);

private:
    bool setPolicyValues(RegistryKey& key, const FiveTuple& tuple, int dscp);
    // The policy key with its values; `made` tells whether the key exists now.
    bool writePolicyKey(const QString& name, const FiveTuple& tuple, int dscp, bool& made);
    bool removeRegistryKey(const QString& name);
    // The rule's match on the 5-tuple and its DSCP statement.
    static QJsonArray ruleExpression(const FiveTuple& tuple, int dscp);
    // The rules named by a policy, found in the chain.
    bool ruleHandles(const QString& name, QList<qint64>& handles, QString& error);

    Logger& _logger;
    std::unique_ptr<RegistryKey> _machineKey;
    NftTable _table;
};

} // namespace kiv
