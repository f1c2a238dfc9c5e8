// A service query template file: loaded as the service loads it, then every stored query is
// checked against what the INI reader itself gives for the file's exact-case backend sections.
#include "FuzzSupport.h"
#include "IniText.h"

#include "discovery/ServiceTemplates.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// One private directory per process; the template file is rewritten for every input.
const QString& templatePath()
{
    // The static directory lives for the whole process, so every input reuses one file.
    static QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("kiv-sdt-fuzz-XXXXXX")));
    static const QString path = dir.filePath(QStringLiteral("_fuzz.inner._tcp.sdt"));
    return path;
}

// This returns the query of the first section whose original-case name equals backend and that has
// a query key; sections without one are passed over. A present but null query becomes an empty,
// non-null string, and no match gives a null QString. This keeps "empty" apart from "absent".
QString expectedQuery(const kiv::IniSections& sections, const char* backend)
{
    for (auto s = sections.cbegin(); s != sections.cend(); ++s) {
        if (s.key().getOrigCase() != QLatin1String(backend))
            continue;
        const auto query = s->constFind(kiv::IniKey(QStringLiteral("query")));
        if (query != s->cend())
            return query->isNull() ? QStringLiteral("") : *query;
    }
    return QString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    const QByteArray content = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QFile file(templatePath());
    kivfuzz::check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the template file");
    file.write(content);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    kiv::ServiceTemplates templates;
    // The service loads the file before the INI reader parses the same bytes.
    templates.loadFile(templatePath());
    kiv::IniSections sections;
    bool readable = true;
    try {
        sections = kivtest::readIniText(content);
    } catch (const kiv::ConfigException&) {
        // readIniText signals an unreadable file with ConfigException; such a file must add no
        // type.
        readable = false;
    }
    const QString type = QStringLiteral("_fuzz.inner._tcp");
    const QStringList types = templates.serviceTypes();
    if (!readable) {
        kivfuzz::check(types.isEmpty(), "an unreadable file added a type");
        return 0;
    }
    const QString dhcp = expectedQuery(sections, "dhcp-v4");
    const QString dns = expectedQuery(sections, "dns-sd");
    // QString equality treats null and empty as equal, so nullness is compared separately.
    kivfuzz::check(templates.query(type, 1) == dhcp && templates.query(type, 1).isNull() == dhcp.isNull(),
                   "the DHCP query is not the file's");
    kivfuzz::check(templates.query(type, 2) == dns && templates.query(type, 2).isNull() == dns.isNull(),
                   "the DNS-SD query is not the file's");
    // The type is listed exactly when at least one backend query is non-null.
    kivfuzz::check(types == (dhcp.isNull() && dns.isNull() ? QStringList() : QStringList{type}),
                   "the type list does not follow the queries");
    return 0;
}
