#pragma once

// Which management role may do which operation on which resource: the access-control list of the
// authorization file, read once when the management service is built.

#include "log/Logger.h"

#include <QString>

#include <vector>

class QIODevice;

namespace kiv {

class AuthorizationManager {
public:
    // The value is the operation's bit number in an entry.
    enum Operation { CREATE = 0, READ = 1, UPDATE = 2, DESTROY = 3, EXECUTE = 4 };

    struct AclEntry {
        QString role; // lower case
        QString path; // lower case, starts with "/" in every useful entry
        quint8 operations = 0;
    };

    // Reads the file at the absolute path; a file that group or others may write, or that
    // cannot be opened, is fatal.
    explicit AuthorizationManager(const QString& path);
    // A list made elsewhere (in memory, for a reader of other text).
    explicit AuthorizationManager(std::vector<AclEntry> entries);
    AuthorizationManager(const AuthorizationManager&) = delete;
    AuthorizationManager& operator=(const AuthorizationManager&) = delete;

    // The entries of the file's text in file order; a line that is neither an entry, a comment
    // nor empty is logged and skipped.
    static std::vector<AclEntry> readEntries(QIODevice& device, Logger& logger);

    // Whether the role may do the operation on the resource named by the common name's text;
    // a refusal is logged.
    bool isAuthorized(const QString& role, const QString& commonName, Operation operation) const;

    // "CREATE", "READ", "UPDATE", "DESTROY", "EXECUTE", else "Invalid Operation".
    static QString operationName(int operation);

    const std::vector<AclEntry>& entries() const { return _entries; }

private:
    QString _path;
    std::vector<AclEntry> _entries;
    Logger& _logger;
};

} // namespace kiv
