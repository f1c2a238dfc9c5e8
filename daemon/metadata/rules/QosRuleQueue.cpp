/*
 * Applies nftables rule changes for one chain on a worker thread and hands the outcomes back on
 * the thread that built the queue. push appends under _mutex and wakes run, which takes the whole
 * waiting list as one batch, applies it through apply and transact, stores the outcomes and posts
 * deliver to _context, whose thread calls the receiver. flush blocks until the worker is idle and
 * then delivers at once; stop, also run by the destructor, drops waiting work and outcomes and
 * joins the thread. Rule handles are cached in _known, and _complete tells whether the chain needs
 * no listing to find our rules.
 */
#include "metadata/rules/QosRuleQueue.h"

#include <QObject>
#include <QSet>
#include <QThread>

namespace kiv {

QosRuleQueue::QosRuleQueue(const QString& chain, bool chainEmpty, Receiver receiver)
    : _table(chain, QStringLiteral("output"))
    , _receiver(std::move(receiver))
    , _context(std::make_unique<QObject>())
    , _complete(chainEmpty)
{
    // Every transaction waits for its change: no process start on top of the kernel's commit.
    _table.setInProcess(true);
    _thread.reset(QThread::create([this] { run(); }));
    _thread->start();
}

QosRuleQueue::~QosRuleQueue()
{
    stop();
}

void QosRuleQueue::push(Change change)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping)
        return;
    _waiting.push_back(std::move(change));
    _wake.notify_one();
}

void QosRuleQueue::flush()
{
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // Waits until nothing is queued and no batch is in flight, or until the queue stops; a
        // deliver posted by run afterwards finds the outcomes already taken and does not call the
        // receiver.
        _idle.wait(lock, [this] { return _stopping || (_waiting.empty() && !_running); });
    }
    deliver();
}

void QosRuleQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        _waiting.clear();
        _outcomes.clear();
        _wake.notify_one();
        _idle.notify_all();
    }
    if (_thread) {
        _thread->wait();
        _thread.reset();
    }
    // Takes the outcomes the thread posted but this one has not run with it.
    _context.reset();
}

void QosRuleQueue::run()
{
    for (;;) {
        std::vector<Change> batch;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_waiting.empty(); });
            if (_stopping)
                return;
            batch.swap(_waiting);
            // _running is set under the same lock that empties _waiting, so flush never sees an
            // idle queue while a batch is still being applied.
            _running = true;
        }
        std::vector<Outcome> outcomes = apply(batch);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _running = false;
            // Outcomes of a batch that finishes after stop are dropped.
            if (_stopping)
                return;
            _outcomes.insert(_outcomes.end(), outcomes.begin(), outcomes.end());
            _idle.notify_all();
        }
        // The queued call runs deliver on the thread that owns _context, which is the thread that
        // constructed the queue.
        QMetaObject::invokeMethod(_context.get(), [this] { deliver(); }, Qt::QueuedConnection);
    }
}

void QosRuleQueue::deliver()
{
    std::vector<Outcome> outcomes;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        outcomes.swap(_outcomes);
    }
    if (!outcomes.empty())
        _receiver(outcomes);
}

std::vector<QosRuleQueue::Outcome> QosRuleQueue::apply(const std::vector<Change>& batch)
{
    // The last change of each rule, in the order the rules first appear.
    std::vector<Change> last;
    std::map<QString, size_t> at;
    std::vector<Outcome> outcomes;
    for (const Change& change : batch) {
        const auto found = at.find(change.name);
        // For example, a batch of A add, B add, A remove leaves [A remove, B add]: A keeps its
        // first place, and the earlier A add gets its own outcome with both flags true.
        if (found == at.end()) {
            at.emplace(change.name, last.size());
            last.push_back(change);
            continue;
        }
        Change& earlier = last[found->second];
        outcomes.push_back(Outcome{earlier.id, earlier.name, earlier.add, true, true, QString()});
        earlier = change;
    }
    std::vector<Change> ready;
    for (const Change& change : last) {
        QString error;
        // A change whose prepare step fails is reported and kept out of the transaction.
        if (change.prepare && !change.prepare(error))
            outcomes.push_back(Outcome{change.id, change.name, change.add, false, false, error});
        else
            ready.push_back(change);
    }
    if (ready.empty())
        return outcomes;
    QString error;
    if (transact(ready, error)) {
        for (const Change& change : ready)
            outcomes.push_back(Outcome{change.id, change.name, change.add, true, false, QString()});
        return outcomes;
    }
    if (ready.size() == 1) {
        failed(ready[0], error, outcomes);
        return outcomes;
    }
    // One faulty change fails the whole transaction: each goes again alone, so that only the
    // faulty ones fail.
    for (const Change& change : ready) {
        QString own;
        if (transact({change}, own))
            outcomes.push_back(Outcome{change.id, change.name, change.add, true, false, QString()});
        else
            failed(change, own, outcomes);
    }
    return outcomes;
}

void QosRuleQueue::failed(const Change& change, const QString& error, std::vector<Outcome>& outcomes)
{
    outcomes.push_back(Outcome{change.id, change.name, change.add, false, false, error});
    // Only a failed add that has an undo step runs it.
    if (!change.add || !change.undo)
        return;
    {
        // A later change of the rule takes care of what the undo would.
        std::lock_guard<std::mutex> lock(_mutex);
        for (const Change& later : _waiting)
            if (later.name == change.name)
                return;
    }
    change.undo();
}

bool QosRuleQueue::transact(const std::vector<Change>& changes, QString& error)
{
    QList<qint64> remove;
    QList<NftTable::NewRule> add;
    QSet<QString> unknown;
    for (const Change& change : changes) {
        const auto known = _known.find(change.name);
        // A cached handle is removed directly; without one, the rule can only exist if the chain
        // is not known complete, so its name is then matched against the comments of the listed
        // rules.
        if (known != _known.end())
            remove.append(known->second);
        else if (!_complete)
            unknown.insert(change.name);
        if (change.add)
            add.append(NftTable::NewRule{change.expr, change.name});
    }
    if (!unknown.isEmpty()) {
        QList<NftTable::Rule> rules;
        if (!_table.listRules(rules, error))
            return false;
        for (const NftTable::Rule& rule : rules)
            if (unknown.contains(rule.comment))
                remove.append(rule.handle);
    }
    QHash<QString, qint64> handles;
    const bool ok = _table.changeRules(remove, add, handles, error);
    for (const Change& change : changes)
        _known.erase(change.name);
    if (!ok) {
        // A handle we hold may be stale: the chain is read again for these rules.
        _complete = false;
        return false;
    }
    for (const Change& change : changes) {
        if (!change.add)
            continue;
        const qint64 handle = handles.value(change.name);
        if (handle != 0)
            _known[change.name] = handle;
        else
            _complete = false;
    }
    return true;
}

} // namespace kiv
