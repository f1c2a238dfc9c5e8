#pragma once

#include "runtime/KivInfraExport.h"
#include "log/Logger.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace kiv {

// Bounds how often one peer can make the same line appear: the first line of a (peer, reason)
// key is written, the next ones within a period are only counted, and the first one after the
// period carries the count of those left out. A reason is a place in the code. A peer that
// changes its address with every frame gets a first line for only so many new peers per reason
// and period; the lines of the others share one key, otherPeers. The table holds at most maxKeys
// keys: a new key beyond that takes the place of the one seen longest ago.
class KIV_INFRA_EXPORT LogLimiter {
public:
    // Milliseconds from any fixed start; never goes back.
    using Clock = std::function<int64_t()>;

    static constexpr int64_t defaultPeriodMs = 60000;
    static constexpr int defaultMaxKeys = 1024;
    static constexpr int defaultNewPeersPerReason = 16;
    static const QString otherPeers;

    struct Settings {
        int64_t periodMs = defaultPeriodMs;
        int maxKeys = defaultMaxKeys;
        int newPeersPerReason = defaultNewPeersPerReason;
    };

    // Where a key's lines go, kept for the summary a key may owe when its lines stop.
    struct Output {
        QString logger;
        LoggerBase::Severity severity = LoggerBase::error;
    };

    struct Verdict {
        bool write = false;
        // With write: the lines of the key left out since its last written line, and how long ago
        // that was.
        uint64_t leftOut = 0;
        int64_t sinceMs = 0;
        // The key's peer: the one asked about, or otherPeers.
        QString peer;
    };

    // A summary owed by a key whose period ended with lines left out and no line since.
    struct Summary {
        QString peer;
        uint64_t leftOut = 0;
        int64_t sinceMs = 0;
        Output output;
        QString lastText;
    };

    explicit LogLimiter(Clock clock);
    LogLimiter(Clock clock, const Settings& settings);

    // Decides on one line of reason from peer.
    Verdict admit(const QString& peer, const QByteArray& reason, const Output& output);
    // The text of a line just written for the key admit named, for a later summary.
    void wrote(const QString& peer, const QByteArray& reason, const QString& text);
    // Takes the summaries that are due and forgets the keys whose period ended in silence.
    std::vector<Summary> takeDue();
    // When the next summary falls due (clock time), or -1 when none is owed.
    int64_t nextDue() const;
    int size() const { return int(_entries.size()); }
    int64_t now() const { return _clock(); }
    const Settings& settings() const { return _settings; }

    // Longest kept text of a line, for its summary.
    static constexpr int maxTextKept = 300;

private:
    struct Key {
        QString peer;
        QByteArray reason;
        bool operator==(const Key& other) const { return peer == other.peer && reason == other.reason; }
    };
    friend uint qHash(const Key& key, uint seed) { return qHash(key.peer, seed) ^ qHash(key.reason, seed); }

    struct Entry {
        int64_t windowStart = 0;
        int64_t lastSeen = 0;
        uint64_t leftOut = 0;
        Output output;
        QString lastText;
    };
    struct ReasonBudget {
        int64_t windowStart = 0;
        int newPeers = 0;
    };

    Verdict admitKey(const Key& key, const Output& output, int64_t now, bool isNew);
    void evictOldest();

    Clock _clock;
    Settings _settings;
    QHash<Key, Entry> _entries;
    QHash<QByteArray, ReasonBudget> _budgets;
};

} // namespace kiv
