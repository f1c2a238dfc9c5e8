#pragma once

#include "runtime/KivInfraExport.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QString>

#include <functional>

class QProcess;

namespace kiv {

// One base chain of the program's own nftables table ("inet kiv"), changed through the nft
// program's JSON interface: every request is a JSON document on nft's standard input, so no text
// of ours is ever parsed as a command. Each change is one nft transaction.
class KIV_INFRA_EXPORT NftTable {
public:
    struct Rule {
        qint64 handle = 0;
        QString comment;
        QJsonArray expr;
    };

    static constexpr const char* family = "inet";
    static constexpr const char* table = "kiv";

    // A filter chain with policy accept on the given hook; created with the first rule.
    explicit NftTable(QString chain = QStringLiteral("input"), QString hook = QStringLiteral("input"));

    // The nft program's path, empty when nftables is not installed.
    static QString program();
    bool isAvailable() const { return !program().isEmpty(); }

    // The chain's rules; a missing table or chain has none.
    bool listRules(QList<Rule>& rules, QString& error) const;
    bool addRule(const QJsonArray& expr, const QString& comment, QString& error);
    bool deleteRule(qint64 handle, QString& error);
    // One transaction: the rules of `remove` go and a rule is added; `handle` is the new rule's.
    bool replaceRule(const QList<qint64>& remove, const QJsonArray& expr, const QString& comment, qint64& handle,
                     QString& error);
    struct NewRule {
        QJsonArray expr;
        QString comment;
    };
    // One transaction: the rules of `remove` go, then `add` are added; `handles` maps each added
    // rule's comment to its handle. Nothing to remove or add is no call.
    bool changeRules(const QList<qint64>& remove, const QList<NewRule>& add, QHash<QString, qint64>& handles,
                     QString& error);

    // Changes (not listings) run in this process through libnftables instead of the nft
    // program: no process start per change. Needs the same rights.
    void setInProcess(bool on) { _inProcess = on; }
    // One transaction for all of them; none is no call.
    bool deleteRules(const QList<qint64>& handles, QString& error);

    // Whether an error text says the caller lacks the rights to change the ruleset.
    static bool isPermissionError(const QString& error);

    // Runs before every change, on the thread that makes it; tests hold nftables up with it.
    static void setChangeHook(std::function<void()> hook);

private:
    // Adding the table and this chain (no-ops when they exist) opens every change.
    QJsonArray tableAndChain() const;
    QJsonObject ruleCommand(const QJsonArray& expr, const QString& comment) const;
    bool run(const QStringList& args, const QByteArray& input, QByteArray& output, QString& error) const;
    bool start(const QStringList& args, const QByteArray& input, QProcess& process, QString& error) const;
    static bool finish(QProcess& process, QByteArray& output, QString& error);

    // One transaction of JSON commands in this process; echo asks for the objects back.
    static bool runInProcess(const QByteArray& input, bool echo, QByteArray& output, QString& error);
    bool transact(const QByteArray& input, bool echo, QByteArray& output, QString& error) const;

    QString _chain;
    QString _hook;
    bool _inProcess = false;
};

} // namespace kiv
