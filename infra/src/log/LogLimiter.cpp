/*
 * Implements the rate limit on repeated log lines. admit looks up the (peer, reason) entry; a new
 * peer draws on that reason's budget, and once the budget is spent its lines fall under
 * otherPeers. admitKey then applies the period to the chosen entry. wrote keeps the last text for
 * a summary, takeDue collects the summaries owed, and nextDue tells the caller when to call
 * takeDue again. Every time comes from the injected clock.
 */
#include "log/LogLimiter.h"

#include <algorithm>
#include <limits>

namespace kiv {

const QString LogLimiter::otherPeers = QStringLiteral("other peers");

LogLimiter::LogLimiter(Clock clock)
    : LogLimiter(std::move(clock), Settings())
{
}

LogLimiter::LogLimiter(Clock clock, const Settings& settings)
    : _clock(std::move(clock))
    , _settings(settings)
{
    // With maxKeys at least 1, one eviction always makes room for a new key. A negative budget is
    // stored as 0.
    _settings.maxKeys = std::max(1, _settings.maxKeys);
    _settings.newPeersPerReason = std::max(0, _settings.newPeersPerReason);
}

LogLimiter::Verdict LogLimiter::admit(const QString& peer, const QByteArray& reason, const Output& output)
{
    const int64_t now = _clock();
    Key key{peer, reason};
    if (_entries.contains(key))
        return admitKey(key, output, now, false);
    auto found = _budgets.find(reason);
    // Kept keys own their bytes: a caller's reason may point into a buffer of its own.
    if (found == _budgets.end())
        found = _budgets.insert(QByteArray(reason.constData(), reason.size()), ReasonBudget());
    ReasonBudget& budget = *found;
    // A budget restarts when its period has passed, or when it has spent nothing yet, so its
    // window begins at its first new peer. Example: periodMs 60000 and windowStart 1000; a new
    // peer at 61000 resets newPeers to 0.
    if (budget.newPeers == 0 || now - budget.windowStart >= _settings.periodMs) {
        budget.windowStart = now;
        budget.newPeers = 0;
    }
    if (budget.newPeers < _settings.newPeersPerReason) {
        ++budget.newPeers;
        return admitKey(key, output, now, true);
    }
    // The budget is spent, so the line is counted under otherPeers, which is new only if no entry
    // exists for it yet.
    key.peer = otherPeers;
    return admitKey(key, output, now, !_entries.contains(key));
}

LogLimiter::Verdict LogLimiter::admitKey(const Key& key, const Output& output, int64_t now, bool isNew)
{
    Verdict verdict;
    verdict.peer = key.peer;
    if (isNew) {
        if (_entries.size() >= _settings.maxKeys)
            evictOldest();
        // The reason is copied again so the stored key owns its bytes even when key came straight
        // from admit's caller.
        Entry& entry = _entries[Key{key.peer, QByteArray(key.reason.constData(), key.reason.size())}];
        entry.windowStart = now;
        entry.lastSeen = now;
        entry.output = output;
        verdict.write = true;
        return verdict;
    }
    Entry& entry = _entries[key];
    entry.lastSeen = now;
    // Inside the period the line is only counted and write stays false. Example: windowStart 0 and
    // periodMs 60000; a line at 59999 is counted, and a line at 60000 is written with leftOut and
    // sinceMs 60000.
    if (now - entry.windowStart < _settings.periodMs) {
        ++entry.leftOut;
        return verdict;
    }
    verdict.write = true;
    verdict.leftOut = entry.leftOut;
    verdict.sinceMs = now - entry.windowStart;
    entry.leftOut = 0;
    entry.windowStart = now;
    entry.output = output;
    return verdict;
}

void LogLimiter::evictOldest()
{
    auto oldest = _entries.end();
    for (auto it = _entries.begin(); it != _entries.end(); ++it)
        if (oldest == _entries.end() || it->lastSeen < oldest->lastSeen)
            oldest = it;
    if (oldest != _entries.end())
        _entries.erase(oldest);
}

void LogLimiter::wrote(const QString& peer, const QByteArray& reason, const QString& text)
{
    // Nothing is stored unless peer matches the key's peer from the verdict, which is otherPeers
    // when admit redirected the line.
    auto it = _entries.find(Key{peer, reason});
    if (it != _entries.end())
        it->lastText = text.left(maxTextKept);
}

std::vector<LogLimiter::Summary> LogLimiter::takeDue()
{
    const int64_t now = _clock();
    std::vector<Summary> due;
    for (auto it = _entries.begin(); it != _entries.end();) {
        Entry& entry = it.value();
        if (now - entry.windowStart < _settings.periodMs) {
            ++it;
            continue;
        }
        // The period ended with nothing left out, so the key is dropped and its next line counts
        // as new again.
        if (entry.leftOut == 0) {
            it = _entries.erase(it);
            continue;
        }
        due.push_back(Summary{it.key().peer, entry.leftOut, now - entry.windowStart, entry.output, entry.lastText});
        entry.leftOut = 0;
        entry.windowStart = now;
        ++it;
    }
    for (auto it = _budgets.begin(); it != _budgets.end();) {
        if (now - it->windowStart >= _settings.periodMs)
            it = _budgets.erase(it);
        else
            ++it;
    }
    return due;
}

int64_t LogLimiter::nextDue() const
{
    int64_t next = std::numeric_limits<int64_t>::max();
    // Only entries that owe a summary count toward the result, each due at windowStart + periodMs.
    for (const Entry& entry : _entries)
        if (entry.leftOut > 0)
            next = std::min(next, entry.windowStart + _settings.periodMs);
    return next == std::numeric_limits<int64_t>::max() ? -1 : next;
}

} // namespace kiv
