#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace kiv {

// The error of the INI reader and of the configuration store: a message, a result code, and
// where known the file and line it refers to.
class KIV_INFRA_EXPORT ConfigException : public std::runtime_error {
public:
    ConfigException(const QString& message, int error, int lineNumber = 0, const QString& filename = QString());
    ConfigException(const ConfigException&) = default;
    ConfigException& operator=(const ConfigException&) = default;
    ~ConfigException() override;

    const QByteArray& getMessage() const { return message; }
    int getError() const { return error; }
    int getLineNumber() const { return lineNumber; }
    void setLineNumber(int line) { lineNumber = line; }
    const QString& getFilename() const { return filename; }
    void setFilename(const QString& name) { filename = name; }

    // message[ file=<name>][ line=<n>][ error=<text of the code>]
    QString toString() const;

private:
    QByteArray message;
    int error;
    int lineNumber;
    QString filename;
};

} // namespace kiv
