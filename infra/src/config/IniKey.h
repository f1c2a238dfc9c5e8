#pragma once

// The configuration's vocabulary: names that compare without regard to case, the values of
// one section, the table of all sections and one requested change.

#include "runtime/KivInfraExport.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

namespace kiv {

class KIV_INFRA_EXPORT IniKey {
public:
    IniKey() = default;
    IniKey(const QString& name) : lower(name.toLower()), orig(name) {}
    IniKey(const char* utf8) : IniKey(QString::fromUtf8(utf8)) {}
    IniKey(const IniKey&) = default;
    IniKey& operator=(const IniKey&) = default;
    IniKey& operator=(const QString& name)
    {
        lower = name.toLower();
        orig = name;
        return *this;
    }

    const QString& getOrigCase() const { return orig; }
    const QString& getLowerCase() const { return lower; }

    bool operator==(const IniKey& other) const { return lower == other.lower; }
    bool operator!=(const IniKey& other) const { return lower != other.lower; }
    bool operator<(const IniKey& other) const { return lower < other.lower; }

private:
    QString lower;
    QString orig;
};

inline uint qHash(const IniKey& key, uint seed = 0)
{
    return qHash(key.getLowerCase(), seed);
}

// The values of one section, ordered by lower-case key.
typedef QMap<IniKey, QString> IniSection;
// All sections, ordered by lower-case name; the general section has the empty name.
typedef QMap<IniKey, IniSection> IniSections;

struct KIV_INFRA_EXPORT DynConfChange {
    IniKey section;
    IniKey key;
    QString value;
};

} // namespace kiv

Q_DECLARE_METATYPE(kiv::IniKey)
