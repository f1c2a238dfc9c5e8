/*
 * Keeps rules in one chain of the program's own nftables table. It builds JSON command documents
 * and hands them either to the nft program on standard input or, in in-process mode, to
 * libnftables. Listings always start nft with list ruleset for the whole family and filter the
 * JSON down to this table and chain. Every change goes through transact, which first runs the
 * process-wide change hook. Adds are batched behind commands creating the table and chain. Rules
 * are identified by the handle nft assigns, and additions ask for an echo so those handles can be
 * read back by comment.
 */
#include "platform/NftTable.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>

#include <nftables/libnftables.h>

namespace kiv {

namespace {

// Applies separately to starting nft, to waiting for it to finish and to the wait after a kill, so
// one run can take up to three times this.
const int kNftTimeoutMs = 10000;

QJsonObject object(std::initializer_list<QPair<QString, QJsonValue>> members)
{
    return QJsonObject(members);
}

// nft reports the cause on the line that holds "Error:"; the rest echoes the request.
QString errorLine(const QByteArray& stderrText)
{
    const QString text = QString::fromLocal8Bit(stderrText);
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // For a line such as "Error: Could not process rule: No such file or directory" this
        // returns "Could not process rule: No such file or directory"; the 6 skips the word and
        // its colon.
        int at = line.indexOf(QLatin1String("Error:"));
        if (at >= 0)
            return line.mid(at + 6).trimmed();
    }
    // With no such line the whole text comes back with runs of whitespace folded to one blank.
    // Empty stderr gives an empty string, which callers replace with the exit code.
    return text.simplified();
}

} // namespace

NftTable::NftTable(QString chain, QString hook)
    : _chain(std::move(chain))
    , _hook(std::move(hook))
{
}

QString NftTable::program()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("nft"));
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

bool NftTable::start(const QStringList& args, const QByteArray& input, QProcess& process, QString& error) const
{
    QString nft = program();
    if (nft.isEmpty()) {
        error = QStringLiteral("nftables is not installed");
        return false;
    }
    process.setProgram(nft);
    process.setArguments(args);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(kNftTimeoutMs)) {
        error = process.errorString();
        return false;
    }
    // The write channel is closed even when there is no input, so that nft reading "-f -" sees end
    // of file.
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    return true;
}

bool NftTable::finish(QProcess& process, QByteArray& output, QString& error)
{
    if (!process.waitForFinished(kNftTimeoutMs)) {
        // On timeout nft is killed and waited for once more, and its output is not read.
        process.kill();
        process.waitForFinished(kNftTimeoutMs);
        error = QStringLiteral("nft did not finish in time");
        return false;
    }
    output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = errorLine(process.readAllStandardError());
        if (error.isEmpty())
            error = QStringLiteral("nft failed with exit code %1").arg(process.exitCode());
        return false;
    }
    return true;
}

bool NftTable::run(const QStringList& args, const QByteArray& input, QByteArray& output, QString& error) const
{
    QProcess process;
    return start(args, input, process, error) && finish(process, output, error);
}

bool NftTable::listRules(QList<Rule>& rules, QString& error) const
{
    rules.clear();
    // The whole family is listed so that a table that does not exist yet is no error.
    QByteArray output;
    // -j asks for JSON and -a adds each rule's handle, which deleteRule and changeRules need
    // later.
    if (!run({QStringLiteral("-j"), QStringLiteral("-a"), QStringLiteral("list"), QStringLiteral("ruleset"),
              QLatin1String(family)},
             QByteArray(), output, error))
        return false;
    QJsonParseError parseError;
    QJsonDocument doc = QJsonDocument::fromJson(output, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = QStringLiteral("unreadable nft listing: %1").arg(parseError.errorString());
        return false;
    }
    const QJsonArray items = doc.object().value(QStringLiteral("nftables")).toArray();
    for (const QJsonValue& item : items) {
        // Entries other than rules, such as table and chain objects, have no "rule" member and are
        // skipped, along with rules of other tables or chains.
        QJsonObject rule = item.toObject().value(QStringLiteral("rule")).toObject();
        if (rule.isEmpty() || rule.value(QStringLiteral("table")).toString() != QLatin1String(table)
            || rule.value(QStringLiteral("family")).toString() != QLatin1String(family)
            || rule.value(QStringLiteral("chain")).toString() != _chain)
            continue;
        Rule r;
        r.handle = rule.value(QStringLiteral("handle")).toVariant().toLongLong();
        r.comment = rule.value(QStringLiteral("comment")).toString();
        r.expr = rule.value(QStringLiteral("expr")).toArray();
        rules.append(r);
    }
    return true;
}

QJsonArray NftTable::tableAndChain() const
{
    const QString fam = QLatin1String(family);
    const QString tab = QLatin1String(table);
    QJsonArray commands;
    commands.append(object({{"add", object({{"table", object({{"family", fam}, {"name", tab}})}})}}));
    // A filter base chain on _hook at priority 0, whose accept policy lets unmatched packets
    // through.
    commands.append(object({{"add", object({{"chain", object({{"family", fam},
                                                               {"table", tab},
                                                               {"name", _chain},
                                                               {"type", "filter"},
                                                               {"hook", _hook},
                                                               {"prio", 0},
                                                               {"policy", "accept"}})}})}}));
    return commands;
}

QJsonObject NftTable::ruleCommand(const QJsonArray& expr, const QString& comment) const
{
    const QString fam = QLatin1String(family);
    const QString tab = QLatin1String(table);
    return object({{"add", object({{"rule", object({{"family", fam},
                                                    {"table", tab},
                                                    {"chain", _chain},
                                                    {"comment", comment},
                                                    {"expr", expr}})}})}});
}

bool NftTable::addRule(const QJsonArray& expr, const QString& comment, QString& error)
{
    QJsonArray commands = tableAndChain();
    commands.append(ruleCommand(expr, comment));
    // The request is a single document whose "nftables" array holds every command, so nft applies
    // the table, the chain and the rule together or not at all.
    QByteArray input = QJsonDocument(object({{"nftables", commands}})).toJson(QJsonDocument::Compact);
    QByteArray output;
    return transact(input, false, output, error);
}

bool NftTable::deleteRule(qint64 handle, QString& error)
{
    QJsonObject rule = object({{"family", QLatin1String(family)},
                               {"table", QLatin1String(table)},
                               {"chain", _chain},
                               {"handle", handle}});
    QJsonArray commands;
    commands.append(object({{"delete", object({{"rule", rule}})}}));
    QByteArray input = QJsonDocument(object({{"nftables", commands}})).toJson(QJsonDocument::Compact);
    QByteArray output;
    return transact(input, false, output, error);
}

namespace {

QJsonObject ruleRef(const QString& chain, qint64 handle)
{
    return QJsonObject({{"delete", QJsonObject({{"rule", QJsonObject({{"family", QLatin1String(NftTable::family)},
                                                                       {"table", QLatin1String(NftTable::table)},
                                                                       {"chain", chain},
                                                                       {"handle", handle}})}})}});
}

std::function<void()>& changeHook()
{
    // One hook for the whole process, shared by every NftTable; it is read and written without a
    // lock.
    static std::function<void()> hook;
    return hook;
}

} // namespace

void NftTable::setChangeHook(std::function<void()> hook)
{
    changeHook() = std::move(hook);
}

bool NftTable::runInProcess(const QByteArray& input, bool echo, QByteArray& output, QString& error)
{
    // One context for the process, used by one thread at a time.
    static QMutex mutex;
    // The lock is taken before the lazy initialisation below and held for the whole run, so the
    // flags, the command and the buffers read afterwards all belong to the same call.
    QMutexLocker lock(&mutex);
    static nft_ctx* context = [] {
        // If the context cannot be made, the null is stored and every later call fails with the
        // same error; it is not retried.
        nft_ctx* c = nft_ctx_new(NFT_CTX_DEFAULT);
        if (c) {
            nft_ctx_buffer_output(c);
            nft_ctx_buffer_error(c);
        }
        return c;
    }();
    if (!context) {
        error = QStringLiteral("libnftables: no context");
        return false;
    }
    // With JSON output set, the library reads the request as JSON.
    nft_ctx_output_set_flags(context, NFT_CTX_OUTPUT_JSON | (echo ? NFT_CTX_OUTPUT_ECHO | NFT_CTX_OUTPUT_HANDLE : 0));
    const int rc = nft_run_cmd_from_buffer(context, input.constData());
    // Output is taken even on failure; with the echo and handle flags it holds the added objects
    // with their handles.
    output = QByteArray(nft_ctx_get_output_buffer(context));
    const QByteArray errors(nft_ctx_get_error_buffer(context));
    if (rc != 0) {
        error = errorLine(errors);
        if (error.isEmpty())
            error = QStringLiteral("nft failed with code %1").arg(rc);
        return false;
    }
    return true;
}

bool NftTable::transact(const QByteArray& input, bool echo, QByteArray& output, QString& error) const
{
    // The hook is copied first, so the copy runs even if setChangeHook replaces it meanwhile. It
    // runs before either path, including calls that then fail.
    if (const std::function<void()> hook = changeHook())
        hook();
    if (_inProcess)
        return runInProcess(input, echo, output, error);
    QStringList args{QStringLiteral("-j")};
    if (echo)
        args << QStringLiteral("-e") << QStringLiteral("-a");
    args << QStringLiteral("-f") << QStringLiteral("-");
    return run(args, input, output, error);
}

bool NftTable::replaceRule(const QList<qint64>& remove, const QJsonArray& expr, const QString& comment, qint64& handle,
                           QString& error)
{
    QHash<QString, qint64> handles;
    if (!changeRules(remove, {NewRule{expr, comment}}, handles, error))
        return false;
    // With one rule added, its comment is the map key; if no handle was echoed for it, handle
    // becomes 0.
    handle = handles.value(comment);
    return true;
}

bool NftTable::changeRules(const QList<qint64>& remove, const QList<NewRule>& add, QHash<QString, qint64>& handles,
                           QString& error)
{
    handles.clear();
    // Without additions no echo is needed, so the work goes to deleteRules, which does nothing for
    // an empty list.
    if (add.isEmpty())
        return deleteRules(remove, error);
    QJsonArray commands = tableAndChain();
    // Deletions precede additions in the one batch; if any handle no longer exists, nft rejects
    // the whole batch and nothing is added.
    for (qint64 old : remove)
        commands.append(ruleRef(_chain, old));
    for (const NewRule& rule : add)
        commands.append(ruleCommand(rule.expr, rule.comment));
    const QByteArray input = QJsonDocument(object({{"nftables", commands}})).toJson(QJsonDocument::Compact);
    QByteArray output;
    // Echoed back, the added rules carry their handles.
    if (!transact(input, true, output, error))
        return false;
    // A reply that does not parse yields an empty array, which leaves handles empty while the call
    // still succeeds. Two added rules with the same comment keep only the later handle.
    const QJsonArray echoed = QJsonDocument::fromJson(output).object().value(QStringLiteral("nftables")).toArray();
    for (const QJsonValue& item : echoed) {
        const QJsonObject rule =
            item.toObject().value(QStringLiteral("add")).toObject().value(QStringLiteral("rule")).toObject();
        if (!rule.isEmpty())
            handles.insert(rule.value(QStringLiteral("comment")).toString(),
                           rule.value(QStringLiteral("handle")).toVariant().toLongLong());
    }
    return true;
}

bool NftTable::deleteRules(const QList<qint64>& handles, QString& error)
{
    if (handles.isEmpty())
        return true;
    QJsonArray commands;
    for (qint64 handle : handles)
        commands.append(ruleRef(_chain, handle));
    QByteArray input = QJsonDocument(object({{"nftables", commands}})).toJson(QJsonDocument::Compact);
    QByteArray output;
    return transact(input, false, output, error);
}

bool NftTable::isPermissionError(const QString& error)
{
    // Matches the texts of the EPERM and EACCES errors inside nft's message; other wording is not
    // recognised.
    return error.contains(QLatin1String("Operation not permitted"))
           || error.contains(QLatin1String("Permission denied"));
}

} // namespace kiv
