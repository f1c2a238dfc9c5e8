/*
 * Keeps a hierarchical key and value store on disk, under the state directory's registry folder.
 * Each key is a folder named by its encoded, case-folded level name; its values live in a JSON
 * file keyed by lower-cased name. A volatile key carries a marker holding the boot id it was made
 * in, so it counts as gone after a reboot. RegistryKey::open makes a root key for local_machine
 * and opens the path from it, and each derived key carries the store root, its folder, its rights
 * and the throw mode. Changes take a store-wide file lock and replace files by rename, so readers
 * take no lock.
 */
#include "platform/RegistryKey.h"

#include "log/Logger.h"
#include "runtime/SystemError.h"
#include "platform/Directories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

namespace {

// Names inside a key folder that start with a dot are ours: encoded key names never do.
const char kValuesFile[] = ".values";
const char kVolatileFile[] = ".volatile";
const char kLockFile[] = ".lock";
const char kTrashPrefix[] = ".trash-";

// This limits a level both in UTF-16 units and, once encoded, in bytes.
const int kMaxNameLength = 255;
// readValues refuses a larger values file with EFBIG.
const qint64 kMaxValuesFileSize = 16 * 1024 * 1024;

QString storeRoot()
{
    return stateDirectory() + QStringLiteral("/registry");
}

QByteArray bootId()
{
    // Read once per process and cached, so markers written and checked in one run compare equal
    // even when the fallback is used.
    static const QByteArray id = [] {
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return f.open(QIODevice::ReadOnly) ? f.read(64).trimmed() : QByteArray("unknown");
    }();
    return id;
}

// Folder name of one key level: case folded, and every byte that could mean something to the
// file system (separators, a leading dot, controls) percent-encoded.
QString encodeComponent(const QString& name)
{
    // Case folding makes names that differ only in case map to one folder. '%' is encoded as well,
    // so subKeyNames decodes names unambiguously: "A/b" becomes "a%2Fb" and ".x" becomes "%2Ex",
    // while "x.y" stays.
    QByteArray utf8 = name.toLower().toUtf8();
    QByteArray out;
    for (int i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // Bytes from 0x80 up are kept, so non-ASCII names stay in their UTF-8 form.
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ' '
                     || (c == '.' && i > 0) || c >= 0x80;
        if (plain)
            out.append(static_cast<char>(c));
        else
            out.append('%').append(QByteArray::number(c, 16).rightJustified(2, '0').toUpper());
    }
    return QString::fromUtf8(out);
}

// Splits a key path into its levels; false for a level the store cannot hold.
bool splitPath(const QString& path, QStringList& levels)
{
    levels.clear();
    // Doubled, leading and trailing backslashes yield no empty level, and an empty path gives no
    // levels, which names the key itself.
    for (const QString& part : path.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (part.size() > kMaxNameLength)
            return false;
        QString encoded = encodeComponent(part);
        // Encoding can triple the size: 100 slashes are 100 units but 300 bytes once encoded,
        // which this second check refuses.
        if (encoded.toUtf8().size() > kMaxNameLength)
            return false;
        levels.append(encoded);
    }
    return true;
}

// Takes the store's lock for a change: one writer at a time across processes.
class StoreLock {
public:
    explicit StoreLock(const QString& root)
    {
        QByteArray file = QFile::encodeName(root + QLatin1Char('/') + QLatin1String(kLockFile));
        // The lock file sits at the store root, so one lock covers every key. flock waits for any
        // other holder, and EINTR restarts the wait.
        _fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (_fd >= 0) {
            while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock()
    {
        if (_fd >= 0)
            ::close(_fd); // releases the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int _fd = -1;
};

// A key from an earlier boot of the machine that was created volatile no longer exists.
bool isStale(const QString& dir)
{
    // A key without a marker is persistent and never stale, while an unreadable marker counts as
    // stale.
    QFile marker(dir + QLatin1Char('/') + QLatin1String(kVolatileFile));
    if (!marker.exists())
        return false;
    if (!marker.open(QIODevice::ReadOnly))
        return true;
    return marker.read(64).trimmed() != bootId();
}

bool keyExists(const QString& dir)
{
    return QFileInfo(dir).isDir() && !isStale(dir);
}

// Removes a folder tree so that readers see it either whole or gone.
bool removeTree(const QString& root, const QString& dir)
{
    // The rename moves the tree out of local_machine in one step, to a unique dot name under the
    // store root where no lookup reaches. The slower recursive removal comes afterwards.
    QString trash = root + QLatin1Char('/') + QLatin1String(kTrashPrefix)
                    + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (::rename(QFile::encodeName(dir).constData(), QFile::encodeName(trash).constData()) != 0)
        return false;
    QDir(trash).removeRecursively();
    return true;
}

// Replaces each %NAME% with the variable's value. "%NOPE%HOME%" with NOPE unset gives "%NOPE"
// followed by HOME's value, and a '%' without a partner stays as written.
QString expandEnvironment(const QString& text)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    QString out;
    int pos = 0;
    while (pos < text.size()) {
        int start = text.indexOf(QLatin1Char('%'), pos);
        int end = start < 0 ? -1 : text.indexOf(QLatin1Char('%'), start + 1);
        if (end < 0) {
            out += text.mid(pos);
            break;
        }
        out += text.mid(pos, start - pos);
        QString name = text.mid(start + 1, end - start - 1);
        QByteArray value = qgetenv(name.toLocal8Bit().constData());
        // An empty name, as in "%%", counts as unknown and is left as written.
        if (!name.isEmpty() && qEnvironmentVariableIsSet(name.toLocal8Bit().constData())) {
            out += QString::fromLocal8Bit(value);
            pos = end + 1;
        } else {
            // An unknown variable stays as written; its closing sign may open the next one.
            out += text.mid(start, end - start);
            pos = end;
        }
    }
    return out;
}

class RegistryKeyImpl final : public RegistryKey {
public:
    RegistryKeyImpl(QString root, QString dir, AccessRights rights, bool throwOnError)
        : _root(std::move(root))
        , _dir(std::move(dir))
        , _rights(rights)
        , _throwOnError(throwOnError)
    {
    }

    void setThrowOnError(bool on) override { _throwOnError = on; }
    int getLastError() const override { return _lastError; }

    std::unique_ptr<RegistryKey> createSubKey(const QString& path, AccessRights rights, int persistence) override
    {
        QStringList levels;
        if (!splitPath(path, levels))
            return failKey(EINVAL);
        // The parent must exist and not be stale before anything is made under it.
        if (!keyExists(_dir))
            return failKey(ENOENT);
        // Every level's existence is checked again under the lock, so two writers making the same
        // level do not clash.
        StoreLock lock(_root);
        QString dir = _dir;
        for (const QString& level : levels) {
            dir += QLatin1Char('/') + level;
            if (keyExists(dir))
                continue;
            // Rights matter only for levels that must be made, so a path that fully exists opens
            // without CreateSubKey.
            if (!(_rights & CreateSubKey))
                return failKey(EACCES);
            // A folder left by a stale volatile key is removed first, so its old values and
            // children do not reappear in the new key.
            if (QFileInfo::exists(dir) && !removeTree(_root, dir))
                return failKey(errno);
            if (::mkdir(QFile::encodeName(dir).constData(), 0750) != 0 && errno != EEXIST)
                return failKey(errno);
            // Only levels made in this call get the marker; levels that existed keep their
            // persistence.
            if (persistence == Volatile) {
                QSaveFile marker(dir + QLatin1Char('/') + QLatin1String(kVolatileFile));
                if (!marker.open(QIODevice::WriteOnly) || marker.write(bootId()) < 0 || !marker.commit())
                    return failKey(EIO);
            }
        }
        return succeedKey(dir, rights);
    }

    std::unique_ptr<RegistryKey> openSubKey(const QString& path, AccessRights rights) override
    {
        QStringList levels;
        if (!splitPath(path, levels))
            return failKey(EINVAL);
        // Opening takes no lock and only checks each level's existence, so a stale level hides
        // every key below it.
        QString dir = _dir;
        if (!keyExists(dir))
            return failKey(ENOENT);
        for (const QString& level : levels) {
            dir += QLatin1Char('/') + level;
            if (!keyExists(dir))
                return failKey(ENOENT);
        }
        return succeedKey(dir, rights);
    }

    bool deleteSubKeyTree(const QString& path) override
    {
        QStringList levels;
        // An empty path is refused, so a key cannot delete itself this way.
        if (!splitPath(path, levels) || levels.isEmpty())
            return fail(EINVAL);
        QString dir = _dir + QLatin1Char('/') + levels.join(QLatin1Char('/'));
        StoreLock lock(_root);
        if (!keyExists(dir))
            return fail(ENOENT);
        if (!removeTree(_root, dir))
            return fail(errno);
        return succeed();
    }

    bool setValue(const QString& name, const QVariant& value) override
    {
        QJsonObject entry;
        if (!makeEntry(name, value, entry))
            return fail(EINVAL);
        if (!(_rights & SetValue))
            return fail(EACCES);

        // Reading, changing and writing happen under one lock, so concurrent writers do not drop
        // each other's values.
        StoreLock lock(_root);
        QJsonObject values;
        if (int err = readValues(values))
            return fail(err);
        // The lower-cased name makes lookups ignore case, while the entry keeps the name as given.
        values.insert(name.toLower(), entry);
        return writeValues(values) ? succeed() : fail(EIO);
    }

    bool setValues(const QList<QPair<QString, QVariant>>& list) override
    {
        if (!(_rights & SetValue))
            return fail(EACCES);
        QJsonObject entries;
        // Every entry is checked before the store is touched, so one bad value means none is
        // written. Among names equal but for case, the later one wins.
        for (const auto& item : list) {
            QJsonObject entry;
            if (!makeEntry(item.first, item.second, entry))
                return fail(EINVAL);
            entries.insert(item.first.toLower(), entry);
        }
        StoreLock lock(_root);
        QJsonObject values;
        if (int err = readValues(values))
            return fail(err);
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
            values.insert(it.key(), it.value());
        return writeValues(values) ? succeed() : fail(EIO);
    }

    QStringList subKeyNames() override
    {
        QStringList names;
        if (!(_rights & EnumerateSubKeys)) {
            fail(EACCES);
            return names;
        }
        if (!keyExists(_dir)) {
            fail(ENOENT);
            return names;
        }
        // Dot names are store files and are skipped below, as are stale volatile keys.
        const QStringList folders = QDir(_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        for (const QString& folder : folders) {
            if (folder.startsWith(QLatin1Char('.')) || !keyExists(_dir + QLatin1Char('/') + folder))
                continue;
            // Names come back decoded but case-folded, so a key made as "Foo" is listed as "foo".
            names.append(QString::fromUtf8(QByteArray::fromPercentEncoding(folder.toUtf8())));
        }
        succeed();
        return names;
    }

    bool getValue(const QString& name, QVariant& value) override
    {
        if (!(_rights & QueryValue))
            return fail(EACCES);
        // Reading takes no lock: QSaveFile replaces the file by rename, so a reader sees the old
        // or the new file whole.
        QJsonObject values;
        if (int err = readValues(values))
            return fail(err);
        auto it = values.constFind(name.toLower());
        if (it == values.constEnd() || !it->isObject())
            return fail(ENOENT);
        QJsonObject entry = it->toObject();
        QString type = entry.value(QStringLiteral("type")).toString();
        QJsonValue data = entry.value(QStringLiteral("data"));
        if (type == QLatin1String("sz") && data.isString()) {
            value = data.toString();
        } else if (type == QLatin1String("expand_sz") && data.isString()) {
            value = expandEnvironment(data.toString());
        } else if (type == QLatin1String("dword") && data.isDouble()) {
            // JSON holds numbers as doubles, and anything outside 0 to 4294967295 is refused as
            // EINVAL.
            qint64 number = data.toVariant().toLongLong();
            if (number < 0 || number > 0xFFFFFFFFLL)
                return fail(EINVAL);
            value = static_cast<uint>(number);
        } else {
            return fail(EINVAL);
        }
        return succeed();
    }

private:
    static bool makeEntry(const QString& name, const QVariant& value, QJsonObject& entry)
    {
        // Int and UInt both go through value<uint>, so an Int of -1 is stored as 4294967295; every
        // other type, bool included, is refused.
        switch (value.userType()) {
        case QMetaType::Int:
        case QMetaType::UInt:
            entry.insert(QStringLiteral("type"), QStringLiteral("dword"));
            entry.insert(QStringLiteral("data"), static_cast<qint64>(value.value<uint>()));
            break;
        case QMetaType::QString:
            entry.insert(QStringLiteral("type"), QStringLiteral("sz"));
            entry.insert(QStringLiteral("data"), value.toString());
            break;
        default:
            return false;
        }
        entry.insert(QStringLiteral("name"), name);
        return true;
    }

    bool writeValues(const QJsonObject& values) const
    {
        QSaveFile file(valuesPath());
        // QSaveFile writes a temporary file and renames it over the old one at commit.
        return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(values).toJson(QJsonDocument::Indented)) >= 0
               && file.commit();
    }

    QString valuesPath() const { return _dir + QLatin1Char('/') + QLatin1String(kValuesFile); }

    // 0 with the key's values (none when the file is missing), ENOENT when the key is gone, else
    // the error code.
    int readValues(QJsonObject& values) const
    {
        if (!keyExists(_dir))
            return ENOENT;
        QFile file(valuesPath());
        // A key with no values yet has no file, which counts as success with an empty set.
        if (!file.exists())
            return 0;
        if (!file.open(QIODevice::ReadOnly))
            return EIO;
        if (file.size() > kMaxValuesFileSize) {
            log_error(QStringLiteral("Registry store file '%1' is too large").arg(file.fileName()));
            return EFBIG;
        }
        QJsonParseError error;
        QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            log_error(QStringLiteral("Registry store file '%1' is damaged: %2")
                          .arg(file.fileName(), error.errorString()));
            return EBADMSG;
        }
        values = doc.object();
        return 0;
    }

    bool succeed()
    {
        _lastError = 0;
        return true;
    }

    bool fail(int code)
    {
        _lastError = code;
        // The code is recorded before throwing, so getLastError reports it either way.
        if (_throwOnError)
            throw SystemError("kiv::RegistryKey", code);
        return false;
    }

    std::unique_ptr<RegistryKey> succeedKey(const QString& dir, AccessRights rights)
    {
        _lastError = 0;
        // The child shares the store root and this key's throw mode.
        return std::make_unique<RegistryKeyImpl>(_root, dir, rights, _throwOnError);
    }

    std::unique_ptr<RegistryKey> failKey(int code)
    {
        fail(code);
        return nullptr;
    }

    QString _root;
    QString _dir;
    AccessRights _rights;
    bool _throwOnError;
    int _lastError = 0;
};

} // namespace

RegistryKey::~RegistryKey() = default;

std::unique_ptr<RegistryKey> RegistryKey::open(RootKeys root, const QString& path, AccessRights rights,
                                               bool throwOnError)
{
    // The store holds only the local machine root.
    if (root != LocalMachine) {
        if (throwOnError)
            throw SystemError("kiv::RegistryKey", EINVAL);
        return nullptr;
    }
    QString base = storeRoot();
    QString machine = base + QStringLiteral("/local_machine");
    if (!ensurePrivateDirectory(base) || !ensurePrivateDirectory(machine)) {
        // When the directory step failed without setting errno, the code falls back to EACCES.
        int code = errno ? errno : EACCES;
        if (throwOnError)
            throw SystemError("kiv::RegistryKey", code);
        return nullptr;
    }
    // A temporary root key with all rights serves only to open the path; the key returned has the
    // rights asked for.
    RegistryKeyImpl rootKey(base, machine, AllAccess, throwOnError);
    return rootKey.openSubKey(path, rights);
}

} // namespace kiv
