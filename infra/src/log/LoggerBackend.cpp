/*
 * Gives every log output a common line format, and StdioLoggerBackend writes those lines to a C
 * stream. formatLine builds one UTF-8 line from a local time stamp, a tag, the logger name and the
 * text. The stdio output puts the severity letter and a per-thread number in the tag, then writes
 * and flushes each line with a single call.
 */
#include "log/LoggerBackend.h"

#include "log/LogText.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace kiv {

LoggerBackend::~LoggerBackend() = default;

// Outputs that need no arguments accept any and always succeed.
bool LoggerBackend::init(const QStringList&, QString& error)
{
    error.clear();
    return true;
}

namespace {

// "yy/MM/dd hh:mm:ss.zzz" of the local time into text; its length.
int timeStamp(char (&text)[32])
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    // localtime_r fills a local struct rather than a shared static one, so threads stamping at
    // once do not overwrite each other's fields.
    localtime_r(&now.tv_sec, &local);
    // The milliseconds are the nanoseconds divided by a million, e.g. 123456789 ns gives 123; the
    // length returned is what snprintf wrote, 21 characters when every field has its usual digits.
    return std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d.%03d", local.tm_year % 100,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                         static_cast<int>(now.tv_nsec / 1000000));
}

} // namespace

QString LoggerBackend::getTimeStamp()
{
    char text[32];
    const int n = timeStamp(text);
    return QString::fromLatin1(text, n);
}

QByteArray LoggerBackend::formatLine(const QString& tag, const QString& loggerName, const QString& text)
{
    // Built in UTF-8 at once: one allocation, and the text escaped as it is encoded.
    QByteArray line;
    // UTF-8 needs at most three bytes per UTF-16 unit, and 32 covers the stamp and brackets; a
    // longer line only makes the array grow.
    line.reserve(32 + 3 * (tag.size() + loggerName.size() + text.size()));
    char stamp[32];
    line += '[';
    line.append(stamp, timeStamp(stamp));
    line += ' ';
    LogText::appendUtf8(line, tag);
    LogText::appendUtf8(line, loggerName);
    line += "] ";
    LogText::appendUtf8(line, text);
    line += '\n';
    return line;
}

void LoggerBackend::writeStandardError(const char* prefix, const QString& text)
{
    QByteArray line(prefix);
    LogText::appendUtf8(line, text);
    line += '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

StdioLoggerBackend::StdioLoggerBackend(FILE* stream, const QString& name)
    : _stream(stream)
    , _name(name)
{
}

const char* StdioLoggerBackend::severityLetter(LoggerBase::Severity severity)
{
    switch (severity) {
    case LoggerBase::debug: return "D";
    case LoggerBase::info: return "I";
    case LoggerBase::success: return "S";
    case LoggerBase::warn: return "W";
    case LoggerBase::error: return "";
    }
    return "?";
}

unsigned StdioLoggerBackend::threadNumber()
{
    // Computed once per thread from the kernel thread id, e.g. id 4711 gives 11, so threads whose
    // ids end in the same two digits share a number.
    static thread_local unsigned number = static_cast<unsigned>(syscall(SYS_gettid)) % 100;
    return number;
}

void StdioLoggerBackend::log(const QString& loggerName, const QString& text, LoggerBase::Severity severity)
{
    // Error has no letter, so its tag is only the number, e.g. "7 ", while info on thread 42 gives
    // "I42 ".
    const QString tag = QLatin1String(severityLetter(severity)) + QString::number(threadNumber()) + QLatin1Char(' ');
    const QByteArray bytes = formatLine(tag, loggerName, text);
    // One write per line keeps lines of different threads whole.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), _stream);
    std::fflush(_stream);
}

} // namespace kiv
