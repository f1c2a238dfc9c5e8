/*
 * Implements a size-limited file output. init parses the arguments, checks the path against the
 * repository's allowed directories, and opens the file through checkSize. log formats a line, then
 * under _mutex lets checkSize decide whether it fits, rotating and reopening as needed, before
 * writing and flushing. Problems are collected under the lock and reported after it is released.
 * report uses a thread-local flag to stop recursion when the error logger writes to this same
 * file.
 */
#include "log/FileLoggerBackend.h"

#include "log/LogText.h"
#include "log/PathChecker.h"

#include <QFileInfo>

#include <cstdio>

namespace kiv {

namespace {
// Set while this thread reports a file output's own failure through the logger "error".
thread_local bool reportingFileFailure = false;
} // namespace

FileLoggerBackend::FileLoggerBackend() = default;
FileLoggerBackend::~FileLoggerBackend() = default;

bool FileLoggerBackend::init(const QStringList& args, QString& error)
{
    error.clear();
    if (args.isEmpty()) {
        error = QStringLiteral("Cannot instantiate a file logger backend without filename");
        return false;
    }
    _fileName = args.at(0);
    // The path check is skipped when the repository allows every directory; a negative result
    // means the path is refused.
    if (!LoggerRepository::allowedDirsUnrestricted
        && PathChecker::checkPath(_fileName, LoggerRepository::getAllowedDirs()) < 0) {
        error = QStringLiteral("Given filename is not allowed for logging: ") + _fileName;
        return false;
    }
    if (args.size() > 1) {
        bool ok = false;
        _maxSize = args.at(1).toLongLong(&ok, 10);
        if (!ok) {
            error = QStringLiteral("Cannot parse the maxSize for file logger ") + _fileName + QStringLiteral(": ")
                    + args.at(1);
            return false;
        }
    }
    if (args.size() > 2) {
        bool ok = false;
        _maxFiles = args.at(2).toInt(&ok, 10);
        if (!ok) {
            error = QStringLiteral("Cannot parse the maxFiles for file logger ") + _fileName + QStringLiteral(": ")
                    + args.at(2);
            return false;
        }
    }
    QStringList problems;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A length of 0 opens the file without counting any bytes. If the existing file is already
        // over the limit, it is rotated first.
        ok = checkSize(0, problems);
    }
    if (ok) {
        report(problems); // a failed rotation still leaves an open file
        return true;
    }
    // The repository logs the reason when it falls back to the default output.
    error = LogText::joinLines(problems);
    // On failure the problems become the error text instead of being logged.
    return false;
}

void FileLoggerBackend::log(const QString& loggerName, const QString& text, LoggerBase::Severity)
{
    const QByteArray bytes = formatLine(QString(), loggerName, text);

    QStringList problems;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // If the line does not fit or the file cannot be opened, nothing is written; only open and
        // rename failures are reported.
        if (checkSize(bytes.size(), problems)) {
            _file->write(bytes);
            _file->flush();
        }
    }
    report(problems);
}

void FileLoggerBackend::report(const QStringList& problems)
{
    for (const QString& problem : problems) {
        // A failure met while reporting an earlier one goes to standard error.
        if (reportingFileFailure) {
            // The logger "error" writes to a failing file output: end the chain here.
            writeStandardError("Error: ", problem);
            continue;
        }
        reportingFileFailure = true;
        log_error(problem);
        reportingFileFailure = false;
    }
}

bool FileLoggerBackend::checkSize(qint64 length, QStringList& problems)
{
    // A line longer than _maxSize is dropped without a problem being recorded.
    if (length > _maxSize)
        return false;
    if (_file) {
        if (_currentSize + length > _maxSize) {
            rotate(problems);
            return open(length, problems);
        }
        _currentSize += length;
        return true;
    }
    // On first use the existing file's size is counted, so appending after a restart still
    // respects the limit.
    QFileInfo info(_fileName);
    if (info.exists()) {
        _currentSize = info.size();
        if (_currentSize + length > _maxSize)
            rotate(problems);
    }
    return open(length, problems);
}

bool FileLoggerBackend::open(qint64 length, QStringList& problems)
{
    _file.reset();
    auto file = std::make_unique<QFile>(_fileName);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        problems.append(QStringLiteral("Cannot open '") + _fileName + QStringLiteral("' for writing: ")
                        + file->errorString());
        _currentSize = 0;
        return false;
    }
    // Appending to an existing file continues its size count.
    _currentSize = file->size() + length;
    _file = std::move(file);
    return true;
}

void FileLoggerBackend::rotate(QStringList& problems)
{
    _file.reset();
    _currentSize = 0;
    // A single file keeps one backup, so it neither grows without bound nor loses everything.
    const int files = _maxFiles < 2 ? 2 : _maxFiles;
    auto name = [this](int i) { return i == 0 ? _fileName : _fileName + QLatin1Char('.') + QString::number(i); };
    for (int i = files - 2; i >= 0; --i) {
        const QString from = name(i);
        if (!QFileInfo(from).isFile())
            continue;
        const QString to = name(i + 1);
        // QFile::rename fails when the target exists, so the old backup is removed first.
        QFile::remove(to);
        // After a failed rename, the following open appends to the file that was not moved.
        if (!QFile::rename(from, to))
            problems.append(QStringLiteral("Cannot rename ") + from);
    }
}

} // namespace kiv
