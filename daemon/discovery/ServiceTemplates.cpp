#include "discovery/ServiceTemplates.h"

#include "config/IniFile.h"
#include "log/Logger.h"
#include "platform/FilePermission.h"
#include "kiv.h"

#include <QDir>
#include <QFileInfo>

namespace kiv {

int backendTypeFromName(const QString& name)
{
    if (name == QLatin1String("dhcp-v4"))
        return KIV_SD_BACKEND_TYPE_DHCP;
    if (name == QLatin1String("dns-sd"))
        return KIV_SD_BACKEND_TYPE_DNS_SD;
    log_error(QStringLiteral("Unknown service discovery backend ") + name);
    return KIV_SD_BACKEND_TYPE_NOT_SPEC;
}

void ServiceTemplates::reload()
{
    _templates.clear();
    // Templates steer every client's searches and the daemon's own: a directory (or file) that
    // others could have written is not read at all (the check logs the path).
    if (_directory.isEmpty() || !check_config_directory_permission(_directory))
        return;
    const QDir dir(_directory);
    const QStringList entries = dir.entryList({QStringLiteral("*.sdt")}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                                              QDir::Name | QDir::IgnoreCase);
    for (const QString& entry : entries)
        loadFile(dir.absoluteFilePath(entry));
}

void ServiceTemplates::loadFile(const QString& path)
{
    const QFileInfo info(path);
    const QString fileName = info.fileName();
    const QString serviceType = fileName.left(fileName.lastIndexOf(QLatin1Char('.')));
    // A subdirectory named like a template goes on to the reader, which refuses it.
    if (info.isFile() && !check_config_file_permission(path))
        return;
    IniSections sections;
    try {
        sections = readIni(path);
    } catch (const ConfigException& e) {
        log_error(QStringLiteral("Error parsing SDT: ") + e.toString());
        return;
    }
    static const IniKey queryKey(QStringLiteral("query"));
    int valid = 0;
    bool unknownSection = false;
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        const QString& sectionName = section.key().getOrigCase();
        const auto query = section->constFind(queryKey);
        if (query == section->cend()) {
            log_error(QStringLiteral("File ") + path + QStringLiteral(": missing attribute 'query' in [") + sectionName
                      + QStringLiteral("], skipping"));
            continue;
        }
        const int backendType = backendTypeFromName(sectionName);
        if (backendType == KIV_SD_BACKEND_TYPE_NOT_SPEC) {
            unknownSection = true;
            continue;
        }
        ++valid;
        // An empty query is still a query: only a missing one reads as null.
        _templates[serviceType][backendType] = query->isNull() ? QStringLiteral("") : *query;
    }
    if (valid == 0 || unknownSection)
        log_error(QStringLiteral("Error parsing file ") + path + QStringLiteral(", ") + QString::number(valid)
                  + QStringLiteral(" valid queries found"));
}

QStringList ServiceTemplates::serviceTypes() const
{
    QStringList types;
    for (const auto& entry : _templates)
        if (!entry.second.empty())
            types.append(entry.first);
    return types;
}

QString ServiceTemplates::query(const QString& serviceType, int backendType) const
{
    const auto type = _templates.find(serviceType);
    if (type == _templates.end())
        return QString();
    const auto query = type->second.find(backendType);
    return query == type->second.end() ? QString() : query->second;
}

} // namespace kiv
