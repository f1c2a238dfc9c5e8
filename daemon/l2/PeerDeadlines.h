#pragma once

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace kiv {

// The times to live of a table of neighbours, kept by one timer: a new neighbour costs no timer
// object and no registration with the event loop, and a refresh that moves a deadline later
// touches nothing but the neighbour's own slot (its entry, when due, is put back for the rest).
template <class Key>
class PeerDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    // Kept with each neighbour in its table.
    struct Slot {
        Clock::time_point deadline;
        // The entry that stands for the neighbour and its time; older entries are stale.
        std::uint64_t entry = 0;
        Clock::time_point scheduled;
    };

    // find: the slot of a neighbour still in the table, or null. expire: the neighbour's time is
    // up, it leaves the table; false when the owner was deleted meanwhile (by a listener).
    PeerDeadlines(QObject* owner, std::function<Slot*(const Key&)> find, std::function<bool(const Key&)> expire)
        : _find(std::move(find)), _expire(std::move(expire)), _timer(owner)
    {
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, owner, [this] { fire(); });
    }
    PeerDeadlines(const PeerDeadlines&) = delete;
    PeerDeadlines& operator=(const PeerDeadlines&) = delete;

    // The neighbour lives ttl from now.
    void set(const Key& key, Slot& slot, std::chrono::milliseconds ttl)
    {
        slot.deadline = Clock::now() + ttl;
        if (slot.entry == 0 || slot.deadline < slot.scheduled)
            schedule(key, slot);
    }

    // Entries queued, stale ones included (for tests).
    std::size_t queued() const { return _entries.size(); }

    // The table was emptied. The queue keeps its room for the next fill.
    void clear()
    {
        _entries.clear();
        _compactAt = minCompact;
        _timer.stop();
    }

private:
    struct Entry {
        Clock::time_point at;
        std::uint64_t id;
        Key key;
        bool operator>(const Entry& other) const { return at > other.at; }
    };
    // A queue this long is swept of entries that stand for no neighbour any more.
    static constexpr std::size_t minCompact = 64;

    // The earliest entry first.
    void push(Entry entry)
    {
        _entries.push_back(std::move(entry));
        std::push_heap(_entries.begin(), _entries.end(), std::greater<Entry>());
    }
    Entry pop()
    {
        std::pop_heap(_entries.begin(), _entries.end(), std::greater<Entry>());
        Entry due = std::move(_entries.back());
        _entries.pop_back();
        return due;
    }

    // Neighbours that left (a shutdown frame, the cap) leave their entries behind until those fall
    // due. Without a sweep a table that comes and goes in bursts would grow the queue by a burst
    // each time, and every regrowth of a large queue is a large allocation.
    void compact()
    {
        _entries.erase(std::remove_if(_entries.begin(), _entries.end(),
                                      [this](const Entry& e) {
                                          const Slot* slot = _find(e.key);
                                          return !slot || slot->entry != e.id;
                                      }),
                       _entries.end());
        std::make_heap(_entries.begin(), _entries.end(), std::greater<Entry>());
        _compactAt = std::max(minCompact, 2 * _entries.size());
    }

    void schedule(const Key& key, Slot& slot)
    {
        slot.entry = ++_lastEntry;
        slot.scheduled = slot.deadline;
        if (_entries.size() >= _compactAt)
            compact();
        push(Entry{slot.deadline, slot.entry, key});
        arm();
    }

    void arm()
    {
        if (_entries.empty()) {
            _timer.stop();
            return;
        }
        const Clock::time_point next = _entries.front().at;
        if (_timer.isActive() && _timerAt <= next)
            return;
        const auto now = Clock::now();
        const long long wait =
            next > now ? std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1 : 0;
        _timerAt = next;
        _timer.start(int(std::min<long long>(wait, std::numeric_limits<int>::max())));
    }

    void fire()
    {
        while (!_entries.empty()) {
            const auto now = Clock::now();
            if (_entries.front().at > now)
                break;
            const Entry due = pop();
            Slot* slot = _find(due.key);
            if (!slot || slot->entry != due.id)
                continue;
            if (slot->deadline > now) {
                schedule(due.key, *slot);
                continue;
            }
            if (!_expire(due.key))
                return;
        }
        arm();
    }

    std::function<Slot*(const Key&)> _find;
    std::function<bool(const Key&)> _expire;
    // A heap, earliest first.
    std::vector<Entry> _entries;
    std::size_t _compactAt = minCompact;
    std::uint64_t _lastEntry = 0;
    QTimer _timer;
    // When the running timer fires.
    Clock::time_point _timerAt;
};

} // namespace kiv
