/*
 * Keeps each firewall rule in two places that must agree: an nftables rule, found again only by
 * its comment text, and a record under the registry store's Rules or OpenPorts key. Every public
 * call builds a fresh NftTable and checks that nftables is available. It then lists the current
 * rules and adds or deletes rules by handle. Because rules are matched by comment, a repeated
 * allow adds nothing new. RSVP has one fixed name, while TCP ports are keyed by port number, and
 * each port's record stores the name that owns it.
 */
#include "platform/FirewallManager.h"

#include "log/Logger.h"
#include "runtime/SystemError.h"
#include "platform/NftTable.h"
#include "platform/RegistryKey.h"

#include <QJsonObject>

#include <cerrno>

namespace kiv {

// This text is both the nftables comment and the registry subkey name, so rules or records written
// under a different text would no longer be found by handlesWithComment or forgetRsvpRule.
const char* const FirewallManager::rsvpRuleName = "Orvan Kivora (KIV): allow RSVP";
const char* const FirewallManager::rsvpRuleDescription = "Allow incoming RSVP network traffic";

namespace {

const char kRulesKey[] = "SOFTWARE\\Orvan Systems\\Kivora\\Firewall\\Rules";
const char kOpenPortsKey[] = "SOFTWARE\\Orvan Systems\\Kivora\\Firewall\\OpenPorts";
const int kRsvpProtocol = 46;
const int kTcpProtocol = 6;
const int kAllProfiles = 7;

// The comment is the only link between a port and its nftables rule: port 8080 gives the fixed
// prefix followed by 8080, which handlesWithComment later matches exactly.
QString tcpPortComment(uint16_t port)
{
    return QStringLiteral("Orvan Kivora (KIV): open TCP port %1").arg(port);
}

QJsonArray rsvpMatch()
{
    // nftables JSON for "meta l4proto == 46", followed by an accept verdict, which the JSON form
    // writes with a null value.
    QJsonObject match{{"op", "=="}, {"left", QJsonObject{{"meta", QJsonObject{{"key", "l4proto"}}}}},
                      {"right", kRsvpProtocol}};
    return QJsonArray{QJsonObject{{"match", match}}, QJsonObject{{"accept", QJsonValue()}}};
}

QJsonArray tcpPortMatch(uint16_t port)
{
    // nftables JSON for "tcp dport == port", followed by an accept verdict.
    QJsonObject match{{"op", "=="},
                      {"left", QJsonObject{{"payload", QJsonObject{{"protocol", "tcp"}, {"field", "dport"}}}}},
                      {"right", port}};
    return QJsonArray{QJsonObject{{"match", match}}, QJsonObject{{"accept", QJsonValue()}}};
}

// Exact, case-sensitive comparison. It returns every matching handle, so duplicates all show up,
// and it returns an empty list when none match.
QList<qint64> handlesWithComment(const QList<NftTable::Rule>& rules, const QString& comment)
{
    QList<qint64> handles;
    for (const NftTable::Rule& rule : rules) {
        if (rule.comment == comment)
            handles.append(rule.handle);
    }
    return handles;
}

// Changing, and even reading, the ruleset needs CAP_NET_ADMIN: say so wherever that is the cause.
void logNftError(const QString& prefix, const QString& error)
{
    QString line = prefix + error;
    if (NftTable::isPermissionError(error))
        line += QStringLiteral(" KIV requires administrative permissions.");
    log_error(line);
}

// Opens the LocalMachine root with an empty path and creates path beneath it with full access;
// gives nullptr when the root cannot be opened, otherwise whatever createSubKey returns.
std::unique_ptr<RegistryKey> recordKey(const QString& path)
{
    std::unique_ptr<RegistryKey> key
        = RegistryKey::open(RegistryKey::LocalMachine, QString(), RegistryKey::AllAccess, false);
    return key ? key->createSubKey(path, RegistryKey::AllAccess, 0) : nullptr;
}

// The registry record of a rule is what survives a restart; a failure to write it is logged but
// does not undo the rule itself.
void recordRsvpRule(bool applied)
{
    auto key = recordKey(QLatin1String(kRulesKey) + QLatin1Char('\\') + QLatin1String(FirewallManager::rsvpRuleName));
    // The && chain stops at the first failed write, so later values are left unwritten; the error
    // then comes from the key, or from errno when the key itself could not be made.
    bool ok = key && key->setValue(QStringLiteral("Name"), QString::fromLatin1(FirewallManager::rsvpRuleName))
              && key->setValue(QStringLiteral("Description"), QString::fromLatin1(FirewallManager::rsvpRuleDescription))
              && key->setValue(QStringLiteral("Protocol"), kRsvpProtocol)
              && key->setValue(QStringLiteral("LocalPorts"), QStringLiteral("*"))
              && key->setValue(QStringLiteral("Profiles"), kAllProfiles)
              && key->setValue(QStringLiteral("Action"), QStringLiteral("allow"))
              && key->setValue(QStringLiteral("Direction"), QStringLiteral("in"))
              && key->setValue(QStringLiteral("Enabled"), 1)
              && key->setValue(QStringLiteral("Applied"), applied ? 1 : 0);
    if (!ok)
        log_error(QStringLiteral("Cannot record firewall rule %1 in the registry store: %2")
                      .arg(QLatin1String(FirewallManager::rsvpRuleName), kivStrerror(key ? key->getLastError() : errno)));
}

void forgetRsvpRule()
{
    auto rules = RegistryKey::open(RegistryKey::LocalMachine, QLatin1String(kRulesKey), RegistryKey::AllAccess, false);
    // A missing subtree (ENOENT) already counts as forgotten; when the Rules key cannot be opened
    // at all, nothing is logged.
    if (rules && !rules->deleteSubKeyTree(QLatin1String(FirewallManager::rsvpRuleName)) && rules->getLastError() != ENOENT)
        log_error(QStringLiteral("Cannot remove firewall rule %1 from the registry store: %2")
                      .arg(QLatin1String(FirewallManager::rsvpRuleName), kivStrerror(rules->getLastError())));
}

} // namespace

FirewallManager::FirewallManager()
    : FirewallManager(LoggerRepository::getLogger("server.services"))
{
}

FirewallManager::FirewallManager(Logger& logger)
    : _logger(&logger)
{
}

FirewallManager::~FirewallManager() = default;

void FirewallManager::info(const QString& text)
{
    if (_logger->isEnabled(Logger::info))
        _logger->log(text, Logger::info);
}

bool FirewallManager::isIncomingRsvpSupported()
{
    // Support means only that nftables is available, checked afresh on each call by a temporary
    // table.
    return NftTable().isAvailable();
}

bool FirewallManager::allowRsvp()
{
    const QString name = QLatin1String(rsvpRuleName);
    NftTable nft;
    // Without nftables the rule is recorded with Applied 0, and false tells the caller that RSVP
    // traffic is still not let in.
    if (!nft.isAvailable()) {
        recordRsvpRule(false);
        info(QStringLiteral("nftables is not installed: firewall rule %1 is recorded but not applied").arg(name));
        return false;
    }
    QList<NftTable::Rule> rules;
    QString error;
    if (!nft.listRules(rules, error)) {
        logNftError(QStringLiteral("Cannot get rules while adding: "), error);
        return false;
    }
    // A rule with this comment already exists, from an earlier call or run, so only the record is
    // refreshed and no second rule is added.
    if (!handlesWithComment(rules, name).isEmpty()) {
        recordRsvpRule(true);
        return true;
    }
    if (!nft.addRule(rsvpMatch(), name, error)) {
        logNftError(QStringLiteral("Cannot add firewall rule: "), error);
        return false;
    }
    // The record is written only after the add succeeded, so a failed add leaves the registry as
    // it was.
    recordRsvpRule(true);
    info(QStringLiteral("Firewall rule ") + name + QStringLiteral(" successfully added"));
    return true;
}

bool FirewallManager::disallowRsvp()
{
    const QString name = QLatin1String(rsvpRuleName);
    NftTable nft;
    // The record is forgotten even without nftables, but the call still returns false.
    if (!nft.isAvailable()) {
        forgetRsvpRule();
        info(QStringLiteral("nftables is not installed: firewall rule %1 is forgotten, nothing to remove").arg(name));
        return false;
    }
    QList<NftTable::Rule> rules;
    QString error;
    if (!nft.listRules(rules, error)) {
        logNftError(QStringLiteral("Cannot get rules while deleting: "), error);
        return false;
    }
    // Every rule carrying the name is deleted, duplicates included. A failure stops the loop,
    // leaving the remaining rules and the record in place. When no rule matches, the record is
    // forgotten and the call succeeds.
    for (qint64 handle : handlesWithComment(rules, name)) {
        if (!nft.deleteRule(handle, error)) {
            logNftError(QStringLiteral("Cannot remove firewall rule: "), error);
            return false;
        }
    }
    forgetRsvpRule();
    info(QStringLiteral("Firewall rule ") + name + QStringLiteral(" successfully removed"));
    return true;
}

bool FirewallManager::allowTcpPort(uint16_t port, const char* name)
{
    return changeTcpPort(port, name, true);
}

bool FirewallManager::disallowTcpPort(uint16_t port, const char* name)
{
    return changeTcpPort(port, name, false);
}

// The registry record names the owner of a port; the nftables rule is what opens it.
bool FirewallManager::changeTcpPort(uint16_t port, const char* name, bool enable)
{
    // Port 0 and a null name are rejected with EINVAL before the registry is touched.
    if (port == 0 || !name) {
        log_error(QStringLiteral("Cannot set port number: ") + kivStrerror(EINVAL));
        return false;
    }
    const QString portName = QString::fromUtf8(name);
    const QString portText = QString::number(port);

    // recordKey creates the OpenPorts key when it is missing, even when a port is being disabled.
    auto ports = recordKey(QLatin1String(kOpenPortsKey));
    if (!ports) {
        // Falls back to EIO when errno holds no reason.
        log_error(QStringLiteral("Cannot get local firewall policy while adding TCP port: ") + kivStrerror(errno ? errno : EIO));
        return false;
    }
    // One record per port, named by its decimal number such as "8080", whoever owns it.
    std::unique_ptr<RegistryKey> entry = ports->openSubKey(portText, RegistryKey::AllAccess);
    if (entry) {
        QVariant owner;
        if (!entry->getValue(QStringLiteral("Name"), owner)) {
            log_error(QStringLiteral("Cannot get existing rule name: ") + kivStrerror(entry->getLastError()));
            return false;
        }
        // Only the name stored when the record was made may enable or disable the port; the
        // comparison is exact.
        if (owner.toString() != portName) {
            log_error(QStringLiteral("Another rule using port: %1 is present ('%2'). Cannot enable/disable rule for '%3'.")
                          .arg(portText, owner.toString(), portName));
            return false;
        }
    } else if (enable) {
        // A new record is made only when enabling; disabling a port without a record fails in the
        // branch below.
        entry = ports->createSubKey(portText, RegistryKey::AllAccess, 0);
        if (!entry || !entry->setValue(QStringLiteral("Name"), portName)
            || !entry->setValue(QStringLiteral("Port"), static_cast<uint>(port))
            || !entry->setValue(QStringLiteral("Protocol"), kTcpProtocol)) {
            log_error(QStringLiteral("Cannot create new open port: ")
                      + kivStrerror(entry ? entry->getLastError() : ports->getLastError()));
            return false;
        }
    } else {
        log_error(QStringLiteral("Cannot find rule for port : %1 ('%2').").arg(portText, portName));
        return false;
    }

    NftTable nft;
    const bool available = nft.isAvailable();
    // Enabled and Applied are written before any nftables work, so a later failure still leaves
    // Enabled as requested. Disabling never deletes the record: it stays with Enabled 0 and keeps
    // its owner.
    entry->setValue(QStringLiteral("Enabled"), enable ? 1 : 0);
    entry->setValue(QStringLiteral("Applied"), available ? 1 : 0);
    if (!available) {
        info(QStringLiteral("nftables is not installed: TCP port %1('%2') is recorded but not applied")
                 .arg(portText, portName));
        // The port is recorded but not open, hence false.
        return false;
    }

    QList<NftTable::Rule> rules;
    QString error;
    if (!nft.listRules(rules, error)) {
        logNftError(QStringLiteral("Cannot get open ports: "), error);
        return false;
    }
    const QList<qint64> present = handlesWithComment(rules, tcpPortComment(port));
    // Enabling adds a rule only when none carries the port's comment; an existing rule makes the
    // call a success with nothing added.
    if (enable && present.isEmpty() && !nft.addRule(tcpPortMatch(port), tcpPortComment(port), error)) {
        logNftError(QStringLiteral("Cannot add port to the list of open TCP ports: "), error);
        return false;
    }
    if (!enable) {
        // Disabling deletes every matching rule and stops at the first failed delete.
        for (qint64 handle : present) {
            if (!nft.deleteRule(handle, error)) {
                logNftError(QStringLiteral("Cannot set enable field to 0: "), error);
                return false;
            }
        }
    }
    if (enable)
        info(QStringLiteral("Firewall open port %1('%2') successfully enabled").arg(portText, portName));
    else
        info(QStringLiteral("Firewall port %1('%2') successfully disabled").arg(portText, portName));
    return true;
}

} // namespace kiv
