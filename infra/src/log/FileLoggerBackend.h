#pragma once

#include "runtime/KivInfraExport.h"
#include "log/LoggerBackend.h"

#include <QFile>
#include <mutex>

#include <memory>

namespace kiv {

// A size-limited log file rotated into name.1, name.2, ... ("[time name] text" per line).
class KIV_INFRA_EXPORT FileLoggerBackend : public LoggerBackend {
public:
    FileLoggerBackend();
    ~FileLoggerBackend() override;

    // Arguments: file name, maximum size in bytes (51200), number of files (1).
    bool init(const QStringList& args, QString& error) override;
    void log(const QString& loggerName, const QString& text, LoggerBase::Severity severity) override;
    QString getName() const override { return QStringLiteral("file:") + _fileName; }

private:
    // Both run under _mutex; failures are collected in problems and logged after unlocking,
    // because the logger "error" may write to this very output.
    bool checkSize(qint64 length, QStringList& problems);
    bool open(qint64 length, QStringList& problems);
    void rotate(QStringList& problems);
    void report(const QStringList& problems);

    QString _fileName;
    qint64 _maxSize = 51200;
    int _maxFiles = 1;
    qint64 _currentSize = 0;
    std::unique_ptr<QFile> _file;
    std::mutex _mutex;
};

} // namespace kiv
