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
// the "save" that makes the policies take effect; the marker has them written off its thread
// (QosRuleQueue), so a policy here is its key. Made afresh for each operation, on any thread.
class GroupPolicy {
public:
    static const QString qosPoliciesKeyPath;
    static const QString chainName;

    GroupPolicy();
    ~GroupPolicy();
    GroupPolicy(const GroupPolicy&) = delete;
    GroupPolicy& operator=(const GroupPolicy&) = delete;

    bool isFailed() const { return !_machineKey; }

    // Whether a rule can match the flow alone: TCP or UDP, one address family (refusals logged).
    static bool isMarkable(const FiveTuple& tuple);
    // The policy key with its values; false (nothing left) for a tuple that is not markable.
    bool applyQosPolicy(const FiveTuple& tuple, int dscp);
    // The policy key; false when there is none.
    bool removeQosPolicy(const FiveTuple& tuple);
    bool hasQosPolicy(const FiveTuple& tuple);
    // Every key and rule of ours; how many of each went.
    bool removeAllQosPolicies(int& keysRemoved, int& rulesRemoved);

    // "kiv_policy_<source>_<source port>_<destination>_<destination port>_<TCP|UDP>"
    static QString policyKeyName(const FiveTuple& tuple);
    // "32", "128", or empty (logged) for neither family.
    static QString prefixLengthText(const QHostAddress& address);
    // "TCP", "UDP", or empty (logged) for any other protocol.
    static QString protocolText(kiv_ip_protocol protocol);
    // The rule's match on the 5-tuple and its DSCP statement.
    static QJsonArray ruleExpression(const FiveTuple& tuple, int dscp);

private:
    bool setPolicyValues(RegistryKey& key, const FiveTuple& tuple, int dscp);
    // The policy key with its values; `made` tells whether the key exists now.
    bool writePolicyKey(const QString& name, const FiveTuple& tuple, int dscp, bool& made);
    bool removeRegistryKey(const QString& name);

    Logger& _logger;
    std::unique_ptr<RegistryKey> _machineKey;
    NftTable _table;
};

} // namespace kiv
