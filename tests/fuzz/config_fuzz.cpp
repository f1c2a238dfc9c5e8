// The configuration store: its blob form (the table kept in an embedding host's store) read,
// written, read again and compared; then the table's values set in a fresh store and read
// back through every typed getter.
#include "FuzzSupport.h"
#include "config/DynConf.h"
#include "config/PersistentStorage.h"

#include <QDir>
#include <QTemporaryFile>

namespace {

// The store reads its file at start; one empty file serves every run and goes with the process.
QString emptyConfigFile()
{
    static QTemporaryFile file(QDir::temp().filePath(QStringLiteral("kiv-config-fuzz-XXXXXX.ini")));
    if (!file.isOpen())
        kivfuzz::check(file.open(), "cannot create the configuration file");
    return file.fileName();
}

void readEveryWay(kiv::DynConf& conf, const QString& section, const QString& key)
{
    conf.getBool(section, key, true);
    conf.getInt32(section, key, -1);
    conf.getUInt16(section, key, 1);
    conf.getUInt32(section, key, 1);
    conf.getUInt64(section, key, 1);
    conf.getStringList(section, key);
    conf.getIntList(section, key, QStringLiteral("1 2"));
    conf.getAddressList(section, key);
    conf.getFile(section, key, QString());
    conf.getKeys(section, key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    const QByteArray blob = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const kiv::IniSections table = kiv::sectionsFromBlob(blob);
    const QByteArray written = kiv::sectionsToBlob(table);
    const kiv::IniSections back = kiv::sectionsFromBlob(written);
    kivfuzz::check(back == table, "the blob reads back changed");
    kivfuzz::check(kiv::sectionsToBlob(back) == written, "the blob form is not stable");

    QList<kiv::DynConfChange> changes;
    for (auto s = table.cbegin(); s != table.cend(); ++s)
        for (auto k = s->cbegin(); k != s->cend(); ++k)
            changes.append(kiv::DynConfChange{s.key(), k.key(), k.value()});
    if (kiv::DynConf::init(emptyConfigFile(), kiv::LoggerRepository::getLogger("fuzz.conf")) != 0)
        kivfuzz::fail("the store does not start on an empty file");
    kiv::DynConf& conf = kiv::DynConf::instance();
    conf.setValues(changes, false);
    for (const kiv::DynConfChange& change : changes) {
        const QString section = change.section.getOrigCase();
        const QString key = change.key.getOrigCase();
        readEveryWay(conf, section, key);
        // A boundary pair of the key may refuse its value; otherwise the store gives it back.
        const bool bounded = conf.hasOption(section, key + QStringLiteral(".minVal")) &&
                             conf.hasOption(section, key + QStringLiteral(".maxval"));
        kivfuzz::check(bounded || conf.getString(section, key) == change.value,
                       "a value set in the store reads back changed", key.toUtf8());
    }
    kiv::DynConf::shutdown();
    return 0;
}
