#include "discovery/ServiceTemplates.h"

#include "config/IniFile.h"
#include "log/Logger.h"
#include "platform/FilePermission.h"
#include "xdr/CppXdr.h"
#include "kiv.h"

#include <QFile>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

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

void keepTypesForOneAnswer(QStringList& types)
{
    if (types.size() <= int(CppXdr::MAX_ARRAY))
        return;
    log_error(QStringLiteral("%1 service types are more than one answer carries; the last %2 are left out")
                  .arg(types.size())
                  .arg(types.size() - int(CppXdr::MAX_ARRAY)));
    types.erase(types.begin() + int(CppXdr::MAX_ARRAY), types.end());
}

void ServiceTemplates::reload()
{
    _templates.clear();
    // Templates steer every client's searches and the daemon's own: a directory (or file) that
    // others could have written is not read at all (the check logs the path).
    if (_directory.isEmpty() || !check_config_directory_permission(_directory))
        return;
    // Read with readdir: every client's execute rereads the directory, and the entry types come
    // with the listing, without a stat per entry.
    const QByteArray path = QFile::encodeName(_directory);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.constData()), ::closedir);
    if (!dir)
        return;
    QStringList entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Hidden entries, "." and ".." are not templates.
        if (entry->d_name[0] == '.' || ::fnmatch("*.sdt", entry->d_name, FNM_CASEFOLD) != 0)
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st;
            const QByteArray full = path + '/' + entry->d_name;
            if (::stat(full.constData(), &st) != 0)
                continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        // Files and subdirectories; a subdirectory goes on to the reader, which refuses it.
        if (type == DT_REG || type == DT_DIR)
            entries.append(QFile::decodeName(entry->d_name));
    }
    std::sort(entries.begin(), entries.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    for (const QString& entry : entries)
        loadFile(_directory + QLatin1Char('/') + entry);
}

void ServiceTemplates::loadFile(const QString& path)
{
    const QString serviceType = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).section(QLatin1Char('.'), 0, -2);
    IniSections sections;
    try {
        // The permission check is made on the file as opened, so what is checked is what is read.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            sections = readIni(path); // refuses it, with the reader's own error
        else if (!check_config_file_permission(path, file.handle()))
            return;
        else
            sections = readIni(file);
    } catch (ConfigException& e) {
        e.setFilename(path);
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
