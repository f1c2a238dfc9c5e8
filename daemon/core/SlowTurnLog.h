#pragma once

#include <QString>

#include <memory>

class QEvent;
class QObject;
struct QMetaObject;

namespace kiv {

// A tracing aid for the event loop: with KIV_SLOW_TURN_MS set to a number of milliseconds, each
// delivery of an event that takes longer is logged with what ran (socket notifier, timer, queued
// call and the receiver's class with its parents'), its CPU time and why the thread was off the
// CPU meanwhile (run-queue wait, blocking waits, page faults). Unset, nothing is made and the loop
// pays one pointer test per event.
class SlowTurnLog {
public:
    // Null unless the environment asks for it.
    static std::unique_ptr<SlowTurnLog> fromEnvironment();
    explicit SlowTurnLog(int thresholdMs);
    ~SlowTurnLog();
    SlowTurnLog(const SlowTurnLog&) = delete;
    SlowTurnLog& operator=(const SlowTurnLog&) = delete;

    // Around the outermost delivery; nested deliveries count in their caller's turn.
    class Turn {
    public:
        Turn(SlowTurnLog& log, QObject* receiver, QEvent* event);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        SlowTurnLog& _log;
        bool _outer;
    };

    // What ran, noted before the delivery (the event and even the receiver may be gone after) and
    // told only for a slow turn.
    struct What {
        int event = 0;
        long long socket = -1;
        int notifier = 0;
        int timer = 0;
        const QMetaObject* classes[5] = {};
        static What of(QObject* receiver, QEvent* event);
        QString text() const;
    };

private:
    struct Sample;
    Sample sample() const;
    void begin();
    void end();

    long long _thresholdUs;
    int _depth = 0;
    int _schedstat = -1;
    std::unique_ptr<Sample> _start;
    What _what;
};

} // namespace kiv
