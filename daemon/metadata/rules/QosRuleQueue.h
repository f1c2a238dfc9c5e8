#pragma once

#include "platform/NftTable.h"

#include <QJsonArray>
#include <QString>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QObject;
class QThread;

namespace kiv {

// The nftables rules of the marked flows, changed by one thread of their own so that no caller
// waits for nft or for the disk. Changes run in the order they were pushed; all those waiting
// when the thread turns to them go in one transaction, where the last change of each rule wins.
// Each outcome comes back on the thread that made the queue, through its event loop.
class QosRuleQueue {
public:
    struct Change {
        quint64 id = 0;
        QString name; // the rule's comment: its policy name
        bool add = false; // add or replace the rule; false: the rule goes
        QJsonArray expr;
        // On the queue's thread, for the last change of its rule only, before the rule changes:
        // false fails the change and leaves the rule alone (an empty error: the cause is logged).
        std::function<bool(QString& error)> prepare;
        // On the queue's thread, when the rule of an add was not applied and no later change of
        // the same rule waits.
        std::function<void()> undo;
    };
    struct Outcome {
        quint64 id = 0;
        QString name;
        bool add = false;
        bool ok = false;
        // A later change of the same rule in the same transaction took its place.
        bool superseded = false;
        QString error;
    };
    using Receiver = std::function<void(const std::vector<Outcome>&)>;

    // `chainEmpty`: no rule of ours is in the chain now (a clean-up has just emptied it), so the
    // rules this queue adds are all there are. The receiver is called on this thread.
    QosRuleQueue(const QString& chain, bool chainEmpty, Receiver receiver);
    ~QosRuleQueue();
    QosRuleQueue(const QosRuleQueue&) = delete;
    QosRuleQueue& operator=(const QosRuleQueue&) = delete;

    void push(Change change);
    // Waits until every change pushed so far has run, then hands the outcomes not yet delivered
    // to the receiver, on this thread.
    void flush();
    // Drops the changes still waiting and waits for the transaction under way; nothing is
    // delivered afterwards.
    void stop();

private:
    void run();
    std::vector<Outcome> apply(const std::vector<Change>& batch);
    void failed(const Change& change, const QString& error, std::vector<Outcome>& outcomes);
    // One transaction for these changes, each of a rule of its own.
    bool transact(const std::vector<Change>& changes, QString& error);
    void deliver();

    NftTable _table;
    Receiver _receiver;
    std::unique_ptr<QObject> _context;
    std::unique_ptr<QThread> _thread;

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::vector<Change> _waiting;
    std::vector<Outcome> _outcomes;
    bool _running = false;
    bool _stopping = false;

    // The worker's own: the handle of each rule it added, and whether those are all the chain
    // holds of ours (else a rule it does not know is looked up in the chain).
    std::map<QString, qint64> _known;
    bool _complete = false;
};

} // namespace kiv
