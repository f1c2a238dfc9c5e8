#pragma once

#include <QString>
#include <QStringList>

#include <map>

namespace kiv {

// The service query templates: one "<service type>.sdt" INI file per service type in one
// directory, a section per backend ("dhcp-v4", "dns-sd") whose "query" key holds that
// backend's query text. Reread wholly on every reload; nothing watches the directory.
class ServiceTemplates {
public:
    // Stored only; the next reload reads it.
    void setDirectory(const QString& path) { _directory = path; }
    const QString& directory() const { return _directory; }

    // Forgets every template and loads the directory's "*.sdt" entries in name order. A bad
    // file is logged and skipped; a missing directory, or one that others may write to, gives
    // no templates.
    void reload();
    void loadFile(const QString& path);

    // Ascending; only types with at least one query.
    QStringList serviceTypes() const;
    // Null when the type has no query for that backend type.
    QString query(const QString& serviceType, int backendType) const;

private:
    std::map<QString, std::map<int, QString>> _templates;
    QString _directory;
};

// 1 for "dhcp-v4", 2 for "dns-sd" (exact case); any other name is logged and gives 0.
int backendTypeFromName(const QString& name);
// Cuts a list of service types to what one answer to a client carries (the record codec's list
// limit), keeping the first ones; a cut is logged.
void keepTypesForOneAnswer(QStringList& types);

} // namespace kiv
