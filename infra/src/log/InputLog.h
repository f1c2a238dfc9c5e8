#pragma once

// Lines caused by outside input (a peer's frame, message or answer) go through one LogLimiter
// per process: while a thread handles a peer's input it holds an InputPeerScope naming the peer,
// and the lines it writes with KIV_LOG_INPUT or KIV_LOG_INPUT_ERROR are limited per peer and
// place in the code. Outside any scope, and at debug severity, those macros write every line.
#include "runtime/KivInfraExport.h"
#include "log/LogLimiter.h"
#include "log/Logger.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace kiv {

// Names the peer whose input the calling thread handles while it lives; scopes nest.
class KIV_INFRA_EXPORT InputPeerScope {
public:
    explicit InputPeerScope(const QString& peer);
    // A hardware address (at most 16 bytes), named as colon-separated hex: formatted only when a
    // line is admitted, so a frame that makes nothing log costs no text.
    InputPeerScope(const char* address, int length);
    ~InputPeerScope();
    InputPeerScope(const InputPeerScope&) = delete;
    InputPeerScope& operator=(const InputPeerScope&) = delete;

    // The innermost scope's peer on this thread; null outside every scope.
    static const QString* current();

private:
    mutable QString _peer;
    const InputPeerScope* _outer;
    // The address still to be formatted into _peer; 0 bytes once done (or for a text).
    mutable unsigned char _addressLength = 0;
    char _address[16];
};

class KIV_INFRA_EXPORT InputLog {
public:
    // Whether to write one line, and what it owes.
    struct Ticket {
        bool write = true;
        bool limited = false;
        uint64_t leftOut = 0;
        int64_t sinceMs = 0;
        QString peer;
        QByteArray reason;
    };

    static Ticket admit(const QString& loggerName, LoggerBase::Severity severity, const QByteArray& reason);
    // The line to write for an admitted ticket: the text, after the count of those left out when
    // there are any.
    static QString line(const Ticket& ticket, const QString& text);
    // A line already built, for a reason of the caller's choosing: through the logger (when it
    // takes the severity), or through log_error.
    static void write(Logger& logger, LoggerBase::Severity severity, const QByteArray& reason, const QString& text);
    static void writeError(const QByteArray& reason, const QString& text);
    // Writes the summaries that are due; runs on its own on the event loop of the thread that
    // left lines out (when that thread has one).
    static void flush();
    // A fresh table on the given clock (the steady clock when null); for tests.
    static void reset(LogLimiter::Clock clock = nullptr, const LogLimiter::Settings& settings = LogLimiter::Settings());
    // Keys held now.
    static int size();
    // Flushes armed on the event loop that have not fired yet.
    static int armedFlushes();

    // A place in the code as a reason, without a copy of the literal.
    template <std::size_t N>
    static QByteArray reason(const char (&place)[N])
    {
        return QByteArray::fromRawData(place, int(N - 1));
    }
    // "<n> more like this from <peer> left out in the last <s> s: " + text.
    static QString summaryText(uint64_t leftOut, const QString& peer, int64_t sinceMs, const QString& text);

    static const QString errorLoggerName;
};

} // namespace kiv

#define KIV_LOG_STRINGIFY_(x) #x
#define KIV_LOG_STRINGIFY(x) KIV_LOG_STRINGIFY_(x)
#define KIV_LOG_REASON ::kiv::InputLog::reason(__FILE__ ":" KIV_LOG_STRINGIFY(__LINE__))

// KIV_LOG for a line caused by outside input: the message is built only when it is written.
#define KIV_LOG_INPUT(logger, severity, message)                                                              \
    do {                                                                                                       \
        ::kiv::Logger& kivInputLogger_ = (logger);                                                             \
        if (kivInputLogger_.isEnabled(severity)) {                                                             \
            const ::kiv::InputLog::Ticket kivInputTicket_ =                                                    \
                ::kiv::InputLog::admit(kivInputLogger_.getName(), (severity), KIV_LOG_REASON);                 \
            if (kivInputTicket_.write)                                                                         \
                kivInputLogger_.log(::kiv::InputLog::line(kivInputTicket_, (message)), (severity));            \
        }                                                                                                      \
    } while (0)

// log_error for a line caused by outside input.
#define KIV_LOG_INPUT_ERROR(message)                                                                          \
    do {                                                                                                       \
        const ::kiv::InputLog::Ticket kivInputTicket_ =                                                        \
            ::kiv::InputLog::admit(::kiv::InputLog::errorLoggerName, ::kiv::LoggerBase::error, KIV_LOG_REASON); \
        if (kivInputTicket_.write)                                                                             \
            ::kiv::log_error(::kiv::InputLog::line(kivInputTicket_, (message)));                               \
    } while (0)
