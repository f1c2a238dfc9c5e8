#include "management/AuthorizationManager.h"

#include "platform/FilePermission.h"
#include "platform/UniqueFd.h"
#include "runtime/FatalError.h"
#include "runtime/ScopeKeeper.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

#include <fcntl.h>

namespace kiv {

namespace {

Logger& managementLogger()
{
    return LoggerRepository::getLogger("server.services.management");
}

// Role, colon, the path in double quotes, colon, the operation letters; checked after the
// blanks are gone and the line is lower case. \w as Qt's own: letters and digits of any script.
const QRegularExpression& entryPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\w+:\"(\\w|/)+\":(c|r|u|d|x)+$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

quint8 operationBits(const QString& letters)
{
    static const QString order = QStringLiteral("crudx"); // the letter of each Operation value
    quint8 bits = 0;
    for (const QChar letter : letters)
        bits |= quint8(1u << order.indexOf(letter));
    return bits;
}

// The entry's path names whole elements: "/session" covers "/session", "/session/flows" and
// "/session[1]", never "/session-service". An entry path ending in "/" covers what follows it.
bool coversPath(const QString& entryPath, const QString& requestPath)
{
    if (!requestPath.startsWith(entryPath, Qt::CaseInsensitive))
        return false;
    if (requestPath.size() == entryPath.size() || entryPath.endsWith(QLatin1Char('/')))
        return true;
    const QChar next = requestPath.at(entryPath.size());
    return next == QLatin1Char('/') || next == QLatin1Char('[');
}

QByteArray local8(const QString& path)
{
    return QFile::encodeName(path);
}

} // namespace

AuthorizationManager::AuthorizationManager(std::vector<AclEntry> entries)
    : _entries(std::move(entries))
    , _logger(managementLogger())
{
}

AuthorizationManager::AuthorizationManager(const QString& path)
    : _path(path)
    , _logger(managementLogger())
{
    ScopeKeeper privileges(privilege_raise, privilege_reduce);
    // Opened without blocking (a FIFO in its place must not hang the start), then checked as
    // opened, so that what is checked is what is read.
    UniqueFd fd(::open(local8(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid() && !check_config_file_permission(path, fd.get())) {
        fatalError("AuthorizationManager: Checking file permissions failed on %s", local8(path).constData());
        return;
    }
    QFile file;
    if (!fd.valid() || !file.open(fd.get(), QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        fatalError("AuthorizationManager: Cannot open authorization file %s", local8(path).constData());
        return;
    }
    fd.release();
    _entries = readEntries(file, _logger);
    file.close();
    KIV_LOG(_logger, Logger::info, QStringLiteral("AuthorizationManager: Parsed authorization file ") + path);
}

std::vector<AuthorizationManager::AclEntry> AuthorizationManager::readEntries(QIODevice& device, Logger& logger)
{
    std::vector<AclEntry> entries;
    QTextStream in(&device);
    in.setCodec("UTF-8");
    QString raw;
    while (in.readLineInto(&raw)) {
        // Only blanks go: a tab stays and makes the line malformed.
        const QString line = QString(raw).remove(QLatin1Char(' ')).toLower();
        if (entryPattern().match(line).hasMatch()) {
            const QStringList parts = line.split(QLatin1Char(':'));
            AclEntry entry;
            entry.role = parts.at(0);
            entry.path = QString(parts.at(1)).remove(QLatin1Char('"'));
            entry.operations = operationBits(parts.at(2));
            entries.push_back(entry);
        } else if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            KIV_LOG(logger, Logger::warn,
                    QStringLiteral("AuthorizationManager: Malformed credential entry (") + line + QLatin1Char(')'));
        }
    }
    return entries;
}

bool AuthorizationManager::isAuthorized(const QString& role, const QString& commonName, Operation operation) const
{
    if (_entries.empty()) {
        KIV_LOG(_logger, Logger::warn, QStringLiteral("AuthorizationManager: Access Control List is empty"));
        return false;
    }
    const QString requestPath = QLatin1Char('/') + commonName;
    const quint8 bit = operation >= CREATE && operation <= EXECUTE ? quint8(1u << operation) : 0;
    for (const AclEntry& entry : _entries) {
        if ((entry.operations & bit) && QString::compare(entry.role, role, Qt::CaseInsensitive) == 0
            && coversPath(entry.path, requestPath))
            return true;
    }
    KIV_LOG(_logger, Logger::warn,
            QStringLiteral("AuthorizationManager: ") + role + QStringLiteral(" is not authorized for ")
                + operationName(operation) + QStringLiteral(" on ") + requestPath);
    return false;
}

QString AuthorizationManager::operationName(int operation)
{
    switch (operation) {
    case CREATE:
        return QStringLiteral("CREATE");
    case READ:
        return QStringLiteral("READ");
    case UPDATE:
        return QStringLiteral("UPDATE");
    case DESTROY:
        return QStringLiteral("DESTROY");
    case EXECUTE:
        return QStringLiteral("EXECUTE");
    default:
        return QStringLiteral("Invalid Operation");
    }
}

} // namespace kiv
