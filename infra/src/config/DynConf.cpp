/*
 * Holds the process-wide configuration in two tables of sections. The persistent table comes from
 * the INI file or from a compressed blob in persistent storage; the volatile table holds values
 * set at run time that are never saved. search reads the volatile table before the persistent one
 * and exact keys before their "[*]" form, and the typed getters parse its text, falling back to
 * the default with a log line that is not repeated. setValues applies changes under the mutex,
 * checks them against ".minVal"/".maxval" bounds, saves persistent changes and signals subscribers
 * once per touched section. init must succeed before instance is used.
 */
#include "config/DynConf.h"
#include "runtime/FatalError.h"
#include "runtime/SafeConnect.h"

#include "config/IniFile.h"
#include "config/PersistentStorage.h"
#include "runtime/StringList.h"
#include "kiv.h"

#include <QMetaType>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>
#include <limits>
#include <unistd.h>

namespace kiv {

namespace {

// Name of the persistent storage entry that holds the compressed tables.
const char* const storageKey = "KIV.INI";

// Ends the process on an unrecoverable configuration error; a crash handler that returns
// cannot make the store continue in an inconsistent state.
[[noreturn]] void confFatal(const char* text)
{
    fatalError("%s", text);
    std::abort();
}

// A missing section or key and a null value count alike as absent, so search goes on to the next
// table or to the wildcard form.
const QString* lookup(const IniSections& table, const IniKey& section, const IniKey& key)
{
    auto s = table.constFind(section);
    if (s == table.cend())
        return nullptr;
    auto k = s->constFind(key);
    if (k == s->cend() || k->isNull())
        return nullptr;
    return &*k;
}

// Sets the value, keeping the spelling of a section or key that is already there.
void store(IniSections& table, const IniKey& section, const IniKey& key, const QString& value)
{
    auto s = table.find(section);
    if (s == table.end())
        s = table.insert(section, IniSection());
    auto k = s->find(key);
    if (k != s->end())
        *k = value;
    else
        s->insert(key, value);
}

bool remove(IniSections& table, const IniKey& section, const IniKey& key)
{
    auto s = table.find(section);
    if (s == table.end())
        return false;
    bool removed = s->remove(key) > 0;
    // A section whose last key is gone is erased; setValues relies on this when it tests its
    // applied table for emptiness and walks it to notify.
    if (s->isEmpty())
        table.erase(s);
    return removed;
}

// Integer text in C notation: "0x" hexadecimal, a leading "0" octal, else decimal.
bool parseSigned(const QString& text, qint64 min, qint64 max, qint64& out)
{
    bool ok = false;
    // With base 0, "0x10" gives 16 and "010" gives 8. A value outside [min, max] fails just like
    // text that does not parse.
    qint64 v = text.toLongLong(&ok, 0);
    if (!ok || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool parseUnsigned(const QString& text, quint64 max, quint64& out)
{
    // A minus sign is refused before parsing, so negative text never reaches the unsigned
    // conversion.
    if (text.trimmed().startsWith(QLatin1Char('-')))
        return false;
    bool ok = false;
    quint64 v = text.toULongLong(&ok, 0);
    if (!ok || v > max)
        return false;
    out = v;
    return true;
}

bool parseNumber(const QString& text, double& out)
{
    qint64 i;
    if (parseSigned(text, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), i)) {
        out = double(i);
        return true;
    }
    bool ok = false;
    out = text.toDouble(&ok);
    return ok;
}

bool parseIntList(const QString& text, QList<int>& out)
{
    out.clear();
    // simplified collapses any run of whitespace, so "1  2\t3" gives 1, 2, 3. Blank text splits
    // into one empty part, which fails, so it counts as invalid rather than as an empty list. Any
    // bad part clears the whole result.
    for (const QString& part : text.simplified().split(QLatin1Char(' '))) {
        bool ok = false;
        int v = part.toInt(&ok, 10);
        if (!ok) {
            out.clear();
            return false;
        }
        out << v;
    }
    return true;
}

const QString& wildcardKey(const IniKey& key, QString& buffer)
{
    // The greedy match spans from the first "[" to the last "]": "if[eth0]" becomes "if[*]", and
    // "a[x].b[y]" becomes "a[*]". The result refers to buffer, which must outlive it.
    static const QRegularExpression bracketed(QStringLiteral("\\[.*\\]"));
    buffer = key.getLowerCase();
    buffer.replace(bracketed, QStringLiteral("[*]"));
    return buffer;
}

} // namespace

const QString DynConf::separator = QStringLiteral(";");
DynConf* DynConf::_instance = nullptr;

ConfNotifier::ConfNotifier(const QString& section)
{
    setObjectName(section);
}

ConfNotifier::~ConfNotifier() = default;

// Returns 0, or the ConfigException's code after logging it. Other exception types propagate.
int DynConf::init(const QString& file, const Logger& logger)
{
    if (_instance)
        confFatal("DynConf::init called twice. Aborting.");
    try {
        _instance = new DynConf(file, logger);
        return 0;
    } catch (const ConfigException& e) {
        log_error(QStringLiteral("Error reading config file: ") + e.toString());
        return e.getError();
    }
}

bool DynConf::initialized()
{
    return _instance != nullptr;
}

// Valid only after a successful init and before shutdown.
DynConf& DynConf::instance()
{
    return *_instance;
}

void DynConf::shutdown()
{
    delete _instance;
    // Clearing the pointer lets init be called again.
    _instance = nullptr;
}

QStringList DynConf::parseStringList(const QString& text)
{
    return kiv::parseStringList(text);
}

DynConf::DynConf(const QString& file, const Logger& logger)
    : confDir(QFileInfo(file).absolutePath()), logger(const_cast<Logger&>(logger)), confFile(file)
{
    // Persistent storage is used only when both its init and its implementation check report a
    // non-negative result.
    useStorage = PersistentStorage::init() >= 0 && PersistentStorage::isPersistentStorageImplemented() >= 0;
    // The changed signal carries an IniSection, and queued connections need the type registered
    // under each spelling a signature may use.
    qRegisterMetaType<IniSection>("IniSection");
    qRegisterMetaType<IniSection>("kiv::IniSection");
    if (file.isEmpty())
        confFatal("DynamicConfiguration called without configuration file. Aborting");
    try {
        QFileInfo info(file);
        if (!info.exists())
            throw ConfigException(QStringLiteral("doesn't exist"), KIV_ERR_RESOURCE_NOT_FOUND);
        if (!info.isReadable())
            throw ConfigException(QStringLiteral("not readable"), KIV_ERR_PERMISSION_DENIED);
        readConfig();
        persistentConfig = getBool(QStringLiteral("Config"), QStringLiteral("persistent_config"), true);
    } catch (...) {
        if (storage)
            storage->close();
        storage.reset();
        PersistentStorage::shutdown();
        throw;
    }
}

DynConf::~DynConf()
{
    if (storage)
        storage->close();
    storage.reset();
    PersistentStorage::shutdown();
    // The lock is taken and released at once only to find out whether someone still holds it; if
    // it cannot be taken, the process aborts.
    if (!mutex.tryLock())
        confFatal("DynConf internal error: destructor called while mutex hold");
    mutex.unlock();
}

void DynConf::readConfig()
{
    if (!useStorage) {
        persistentValues = readIni(confFile);
        return;
    }
    // Any earlier storage object is dropped before the entry is opened again.
    storage.reset();
    storage = std::make_unique<PersistentStorage>(QString::fromLatin1(storageKey));
    if (!storage->open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        throw ConfigException(QStringLiteral("Cannot open persistent storage: ") + storage->errorMsg(),
                              KIV_ERR_RESOURCE_NOT_FOUND);
    const QByteArray bytes = storage->readAll();
    // An empty blob means nothing has been stored yet. The file is read instead and sync then
    // writes it into storage, so the next start reads the blob.
    if (!bytes.isEmpty()) {
        const QByteArray raw = qUncompress(bytes);
        // qUncompress yields an empty array for data it cannot decompress.
        if (raw.isEmpty())
            throw ConfigException(QStringLiteral("Cannot de-compress custom backend data"), KIV_ERR_WRONG_FORMAT);
        persistentValues = sectionsFromBlob(raw);
    }
    if (persistentValues.isEmpty()) {
        persistentValues = readIni(confFile);
        sync();
    }
}

void DynConf::sync()
{
    // With persistent_config false, persistent changes stay in memory only.
    if (!persistentConfig)
        return;
    // setValues already holds the mutex when it calls sync, and search locks it again under
    // setValues, so the mutex must allow recursive locking.
    QMutexLocker lock(&mutex);
    if (!storage) {
        // Without storage the whole persistent table is written back to the INI file.
        writeIniFile(persistentValues, confFile);
        return;
    }
    if (!storage->isWritable())
        throw ConfigException(QStringLiteral("Cannot write to custom config backend"), KIV_ERR_FAILED);
    // Each sync replaces the stored content with the whole table, compressed at level 9.
    if (storage->write(qCompress(sectionsToBlob(persistentValues), 9)) < 0)
        throw ConfigException(QStringLiteral("Error writing to custom config backend"), KIV_ERR_FAILED);
}

QString DynConf::search(const IniKey& section, const IniKey& key, const QString& def) const
{
    QMutexLocker lock(&mutex);
    // An exact key wins over a "[*]" form in either table: a run-time or registered value for
    // if[*] must not hide the file's if[eth0].
    if (const QString* v = lookup(volatileValues, section, key))
        return *v;
    if (const QString* v = lookup(persistentValues, section, key))
        return *v;
    // For key "if[eth0]", both tables are checked for "if[eth0]" and only then for "if[*]".
    QString buffer;
    const IniKey wildcard(wildcardKey(key, buffer));
    // A key without brackets maps to itself, so the second pass is skipped.
    if (wildcard != key) {
        if (const QString* v = lookup(volatileValues, section, wildcard))
            return *v;
        if (const QString* v = lookup(persistentValues, section, wildcard))
            return *v;
    }
    return def;
}

QString DynConf::getString(const QString& section, const QString& key, const QString& def) const
{
    return search(section, key, def);
}

bool DynConf::getBool(const QString& section, const QString& key, bool def) const
{
    // The default goes in as text and is parsed the same way as a stored value.
    const QString value = search(section, key, def ? QStringLiteral("true") : QStringLiteral("false"));
    const QString text = value.trimmed().toLower();
    // A key that is present with an empty value reads as false, whatever the default.
    if (text.isEmpty() || text == QLatin1String("false") || text == QLatin1String("no") || text == QLatin1String("off"))
        return false;
    if (text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("on"))
        return true;
    qint64 number;
    // Numbers in C notation count too: "2" is true and "0x0" is false.
    if (parseSigned(text, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), number))
        return number != 0;
    reportBadFormat("getBool", section, key, value, def ? QStringLiteral("true") : QStringLiteral("false"));
    return def;
}

int DynConf::getInt32(const QString& section, const QString& key, int def) const
{
    const QString value = search(section, key, QString::number(def));
    qint64 v;
    // "2147483648" is out of range and gives the default, logged.
    if (parseSigned(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v))
        return int(v);
    reportBadFormat("getInt32", section, key, value, QString::number(def));
    return def;
}

quint16 DynConf::getUInt16(const QString& section, const QString& key, quint16 def) const
{
    const QString value = search(section, key, QString::number(def));
    quint64 v;
    // "65536" and "-1" both give the default, logged.
    if (parseUnsigned(value, 0xFFFF, v))
        return quint16(v);
    reportBadFormat("getUInt16", section, key, value, QString::number(def));
    return def;
}

quint32 DynConf::getUInt32(const QString& section, const QString& key, quint32 def) const
{
    const QString value = search(section, key, QString::number(def));
    quint64 v;
    if (parseUnsigned(value, 0xFFFFFFFFu, v))
        return quint32(v);
    reportBadFormat("getUInt32", section, key, value, QString::number(def));
    return def;
}

quint64 DynConf::getUInt64(const QString& section, const QString& key, quint64 def) const
{
    const QString value = search(section, key, QString::number(def));
    quint64 v;
    if (parseUnsigned(value, std::numeric_limits<quint64>::max(), v))
        return v;
    reportBadFormat("getUInt64", section, key, value, QString::number(def));
    return def;
}

void DynConf::reportBadFormat(const char* getter, const QString& section, const QString& key, const QString& value,
                              const QString& used) const
{
    const QString line = QLatin1String(getter) + QStringLiteral(" value has a bad format ") + origin(section, key, value)
        + QStringLiteral(", using ") + used + QStringLiteral(" instead");
    {
        // Keys read at every use (per call, per connection) would repeat the line each time.
        QMutexLocker lock(&mutex);
        // Keyed by the lowercased section and key, then by getter. A repeat of the same line is
        // dropped, but a new value makes a different line and is logged.
        QString& last = reportedBadFormats[section.toLower() + QLatin1Char('/') + key.toLower()][QLatin1String(getter)];
        if (last == line)
            return;
        last = line;
    }
    log_error(line);
}

QString DynConf::origin(const QString& section, const QString& key, const QString& value) const
{
    // Gives for example "[Net] port = 'abc' in <config file>".
    return QStringLiteral("[%1] %2 = '%3' in %4").arg(section, key, value, confFile);
}

QStringList DynConf::getStringList(const QString& section, const QString& key, const QString& def) const
{
    return parseStringList(search(section, key, def));
}

QList<int> DynConf::getIntList(const QString& section, const QString& key, const QString& def) const
{
    QList<int> result;
    if (parseIntList(search(section, key, def), result))
        return result;
    log_error(QStringLiteral("Invalid integer list in [") + section + QStringLiteral("]") + key +
              QStringLiteral(", using default instead"));
    // The default is parsed the same way; if it is invalid too, the result is empty.
    parseIntList(def, result);
    return result;
}

QList<QHostAddress> DynConf::getAddressList(const QString& section, const QString& key) const
{
    QList<QHostAddress> result;
    for (const QString& element : getStringList(section, key, QString())) {
        if (element.contains(QLatin1Char(' '))) {
            log_error(QStringLiteral("Invalid list of address in [") + section + QStringLiteral("]") + key +
                      QStringLiteral(" :\"") + element + QStringLiteral("\" contains spaces and is not a valid address"));
            continue;
        }
        QHostAddress address;
        if (!address.setAddress(element)) {
            log_error(QStringLiteral("Invalid address in [") + section + QStringLiteral("]") + key + QStringLiteral(": ") +
                      element);
            continue;
        }
        result << address;
    }
    return result;
}

QFileInfo DynConf::getFile(const QString& section, const QString& key, const QString& def) const
{
    const QString text = search(section, key, def);
    if (text.isEmpty())
        return QFileInfo();
    return getFile(text);
}

QFileInfo DynConf::getFile(const QString& path) const
{
    // Relative paths resolve against the directory of the configuration file: "certs/a.pem" beside
    // a configuration in /opt/kiv becomes /opt/kiv/certs/a.pem. Absolute and empty paths pass
    // through unchanged.
    if (!path.isEmpty() && QFileInfo(path).isRelative())
        return QFileInfo(confDir + QLatin1Char('/') + path);
    return QFileInfo(path);
}

bool DynConf::hasOption(const QString& section, const QString& key) const
{
    // A null default tells a missing key from one with an empty value, and a "[*]" match counts as
    // present.
    return !search(section, key, QString()).isNull();
}

QStringList DynConf::getKeys(const QString& section, const QString& prefix) const
{
    QMutexLocker lock(&mutex);
    // With prefix "ca" the key "ca/x/y" yields part "x". An empty prefix matches every key and
    // yields the first path element.
    const QString p = prefix.isEmpty() ? QString() : prefix.toLower() + QLatin1Char('/');
    QStringList result;
    QSet<QString> seen;
    // The volatile table is walked first, so its spelling of a part wins.
    for (const IniSections* table : {&volatileValues, &persistentValues}) {
        auto s = table->constFind(section);
        if (s == table->cend())
            continue;
        for (auto k = s->cbegin(); k != s->cend(); ++k) {
            if (!k.key().getLowerCase().startsWith(p))
                continue;
            const QString part = k.key().getOrigCase().mid(p.size()).section(QLatin1Char('/'), 0, 0);
            // Names compare without regard to case, so ca1/x and CA1/y share one part.
            if (!seen.contains(part.toLower())) {
                seen.insert(part.toLower());
                result << part;
            }
        }
    }
    return result;
}

bool DynConf::isNewOrChanged(const IniKey& section, const IniKey& key, const QString& value) const
{
    const QString current = search(section, key, QString());
    // QString treats null and empty as equal, so the null test is needed for a missing key set to
    // an empty value to count as new.
    return current.isNull() || current != value;
}

bool DynConf::checkValueRange(const IniKey& section, const IniKey& key, const QString& value) const
{
    // The bounds live under "<key>.minVal" and "<key>.maxval". Unless both are present, any value
    // passes.
    const IniKey minKey(key.getOrigCase() + QStringLiteral(".minVal"));
    const IniKey maxKey(key.getOrigCase() + QStringLiteral(".maxval"));
    const QString minText = search(section, minKey, QString());
    const QString maxText = search(section, maxKey, QString());
    if (minText.isNull() || maxText.isNull())
        return true;
    // A value or boundary that is no number is refused rather than read as 0.
    double v, min, max;
    // With min "0" and max "0x10", value "17" fails because 17 > 16.
    if (!parseNumber(value, v) || !parseNumber(minText, min) || !parseNumber(maxText, max))
        return false;
    return min <= v && v <= max;
}

bool DynConf::setValueImpl(const IniKey& section, const IniKey& key, const QString& value, bool persist)
{
    if (!checkValueRange(section, key, value))
        return false;
    // A new value is reported again when it is bad.
    reportedBadFormats.remove(section.getLowerCase() + QLatin1Char('/') + key.getLowerCase());
    if (persist) {
        // The volatile entry is removed because it would otherwise go on hiding the new persistent
        // value in search.
        remove(volatileValues, section, key);
        store(persistentValues, section, key, value);
    } else {
        store(volatileValues, section, key, value);
    }
    return true;
}

bool DynConf::setValues(const QList<DynConfChange>& changes, bool persist)
{
    QMutexLocker lock(&mutex);
    IniSections applied;
    for (const DynConfChange& change : changes) {
        // Unchanged values are skipped, so they cause neither a sync nor a signal.
        if (!isNewOrChanged(change.section, change.key, change.value))
            continue;
        // Recorded before it is applied and taken out again when it fails its range check;
        // removing the last key of a section erases the section as well.
        applied[change.section][change.key] = change.value;
        if (!setValueImpl(change.section, change.key, change.value, persist))
            remove(applied, change.section, change.key);
    }
    if (persist && !applied.isEmpty()) {
        try {
            // A failed save is only logged; the values stay applied in memory and the result still
            // reports them.
            sync();
        } catch (const ConfigException& e) {
            log_error(QStringLiteral("Error saving the config: ") + e.toString());
        }
    }
    // Signals are emitted while the mutex is held, so a directly connected receiver runs under it,
    // and its calls back into the store lock again.
    for (auto s = applied.cbegin(); s != applied.cend(); ++s) {
        auto n = notifiers.constFind(s.key());
        if (n == notifiers.cend())
            continue;
        if (logger.isEnabled(Logger::debug))
            logger.log(QStringLiteral("sending notification for section \"") + s.key().getOrigCase() +
                           QStringLiteral("\", changes=") + QString::number(s->size()),
                       Logger::debug);
        // Each section gets one signal, with its original spelling and only the changes applied to
        // it.
        Q_EMIT(*n)->changed(s.key().getOrigCase(), *s);
    }
    // True when at least one value was changed.
    return !applied.isEmpty();
}

bool DynConf::setValue(const QString& section, const QString& key, const QVariant& value, bool persist)
{
    // Any value is stored as its toString text.
    return setValues({DynConfChange{section, key, value.toString()}}, persist);
}

void DynConf::setDefaultValue(const QString& section, const QString& key, const QVariant& value)
{
    QMutexLocker lock(&mutex);
    // Any existing value, a "[*]" match included, blocks the default.
    if (!hasOption(section, key))
        setValue(section, key, value, false);
}

bool DynConf::setBoundaries(const QString& section, const QString& key, const QVariant& min, const QVariant& max)
{
    QMutexLocker lock(&mutex);
    // Both bounds must share one numeric type, with min strictly below max: Int 0 with Double 1.0
    // is refused, and so are Int 5 with Int 5.
    const int type = min.userType();
    if (type != max.userType())
        return false;
    if (type != QMetaType::Int && type != QMetaType::UInt && type != QMetaType::LongLong &&
        type != QMetaType::ULongLong && type != QMetaType::Double)
        return false;
    if (!(min.toDouble() < max.toDouble()))
        return false;
    const IniKey minKey(key + QStringLiteral(".minVal"));
    const IniKey maxKey(key + QStringLiteral(".maxval"));
    // checkValueRange looks for bounds of the bound key itself ("<key>.minVal.minVal"), and
    // without them it passes. Bounds go to the volatile table, so they are never saved.
    if (checkValueRange(section, minKey, min.toString()))
        store(volatileValues, section, minKey, min.toString());
    if (checkValueRange(section, maxKey, max.toString()))
        store(volatileValues, section, maxKey, max.toString());
    // Returns true even when a bound failed its own check and was not stored.
    return true;
}

void DynConf::removeBoundaries(const QString& section, const QString& key)
{
    QMutexLocker lock(&mutex);
    remove(volatileValues, section, key + QStringLiteral(".minVal"));
    remove(volatileValues, section, key + QStringLiteral(".maxval"));
}

void DynConf::subscribe(const QString& section, const QObject* receiver, const char* member, Qt::ConnectionType type)
{
    QMutexLocker lock(&mutex);
    // One notifier per section, made on the first subscription and kept after unsubscribe.
    std::shared_ptr<ConfNotifier>& notifier = notifiers[section];
    if (!notifier)
        notifier = std::make_shared<ConfNotifier>(section);
    safeConnect(notifier.get(), SIGNAL(changed(QString, IniSection)), receiver, member, type);
}

bool DynConf::unsubscribe(const QString& section, const QObject* receiver, const char* member)
{
    QMutexLocker lock(&mutex);
    auto n = notifiers.constFind(section);
    if (n == notifiers.cend())
        return false;
    // An unknown section gives false; otherwise the result of QObject::disconnect.
    return QObject::disconnect(n->get(), SIGNAL(changed(QString, IniSection)), receiver, member);
}

} // namespace kiv
