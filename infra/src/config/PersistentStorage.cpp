/*
 * Exposes one value of the embedding host's key/value store as a QIODevice, reaching the store
 * only through C function pointers the host sets, which are null until then. The host supplies a
 * buffer pair, with a size function for reading, or a string pair whose values travel as Base64;
 * when both are set the buffer pair is used. init must run before a device opens, and each device
 * name is recorded in a process-wide set so a second device for one name is reported in errorText.
 * Reads load the whole stored value into a cache and hand it out in pieces; each write goes
 * straight to the host.
 */
#include "config/PersistentStorage.h"

#include "kiv.h"

#include <QDataStream>
#include <QMutex>
#include <QSet>

extern "C" {
int (*kiv_persistent_read_buf)(const char*, char*, int64_t) = nullptr;
int (*kiv_persistent_write_buf)(const char*, const char*, int64_t) = nullptr;
int (*kiv_size_persistent_storage_func)(const char*, int64_t*) = nullptr;
int (*kiv_persistent_read_string)(const char*, char**) = nullptr;
int (*kiv_persistent_write_string)(const char*, const char*) = nullptr;
void (*kiv_shut_persistent_storage_func)(void) = nullptr;

bool is_running_suid(void)
{
    return false;
}

bool user_kiv_exists(void)
{
    return false;
}
}

namespace kiv {

namespace {

bool initialized = false;

// Function-local statics, built on first use and guarded by instantiatedMutex.
QSet<QString>& instantiated()
{
    static QSet<QString> keys;
    return keys;
}

QMutex& instantiatedMutex()
{
    static QMutex m;
    return m;
}

// Each direction needs one complete pair; the size function is checked only when reading through
// buffers.
bool hooksComplete()
{
    return (kiv_persistent_read_buf && kiv_persistent_write_buf) ||
           (kiv_persistent_read_string && kiv_persistent_write_string);
}

} // namespace

int PersistentStorage::init()
{
    initialized = true;
    return 0;
}

int PersistentStorage::isPersistentStorageImplemented()
{
    if (!initialized)
        return KIV_ERR_NO_INIT;
    return hooksComplete() ? KIV_OK : KIV_ERR_RESOURCE_UNAVAILABLE;
}

void PersistentStorage::shutdown()
{
    initialized = false;
    if (kiv_shut_persistent_storage_func)
        kiv_shut_persistent_storage_func();
}

// The constructor cannot fail: a missing store or a second device for the same name only sets
// errorText.
PersistentStorage::PersistentStorage(const QString& name) : name(name)
{
    if (!initialized || !hooksComplete())
        errorText = QStringLiteral("Persistent Storage API not implemented, could not instantiate device");
    QMutexLocker lock(&instantiatedMutex());
    if (instantiated().contains(name))
        errorText = QStringLiteral("Attempt to instantiate a Persistent Storage IO Device more than once for the same key");
    instantiated().insert(name);
}

PersistentStorage::~PersistentStorage()
{
    QMutexLocker lock(&instantiatedMutex());
    instantiated().remove(name);
}

bool PersistentStorage::open(OpenMode mode)
{
    if (!initialized)
        return false;
    if (!hooksComplete()) {
        errorText = QStringLiteral("PersistentStorage open failed, because PersistentStorage is not implemented");
        return false;
    }
    if (!QIODevice::open(mode))
        return false;
    // Text mode off, so the stored bytes pass through unchanged.
    setTextModeEnabled(false);
    return true;
}

// Dropping the cache makes the next read load the store again.
void PersistentStorage::close()
{
    QIODevice::close();
    position = 0;
    cache.clear();
}

bool PersistentStorage::loadCache() const
{
    const QByteArray key = name.toLatin1();
    if (kiv_persistent_read_buf) {
        // Without the size hook the length of the stored value is unknown: refused.
        if (!kiv_size_persistent_storage_func)
            return false;
        int64_t size = 0;
        kiv_size_persistent_storage_func(key.constData(), &size);
        // Only the low 32 bits of the size are kept; a length that then reads as negative is
        // refused.
        const qint32 length = qint32(quint32(quint64(size) & 0xFFFFFFFFu));
        if (length < 0)
            return false;
        QByteArray bytes(length, Qt::Uninitialized);
        if (kiv_persistent_read_buf(key.constData(), bytes.data(), length) < 0)
            return false;
        cache = bytes;
        return true;
    }
    if (kiv_persistent_read_string) {
        char* text = nullptr;
        if (kiv_persistent_read_string(key.constData(), &text) < 0)
            return false;
        // A null string is an empty value, which still counts as loaded.
        cache = text ? QByteArray::fromBase64(QByteArray(text)) : QByteArray();
        return true;
    }
    return false;
}

qint64 PersistentStorage::bytesAvailable() const
{
    errorText.clear();
    if (cache.isEmpty() && !loadCache()) {
        errorText = QStringLiteral("PersistentStorage:bytesAvailable:ErrorLoadingCache");
        return 0;
    }
    return QIODevice::bytesAvailable() + cache.size();
}

qint64 PersistentStorage::readData(char* data, qint64 maxSize)
{
    if (maxSize < 0 || !data)
        return -1;
    if (maxSize == 0)
        return 0;
    if (cache.isEmpty() && !loadCache())
        return -1;
    // A 10-byte cache read at position 6 with maxSize 8 copies 4 bytes and moves to 10; the next
    // call finds nothing left, clears the cache and returns 0, and the read after that reloads.
    const qint64 left = qMax<qint64>(0, cache.size() - position);
    const qint64 n = qMin(maxSize, left);
    if (n > 0)
        memcpy(data, cache.constData() + position, size_t(n));
    if (left == 0) {
        // Everything was handed out: the next read loads the store again.
        cache.clear();
        position = 0;
    }
    position += n;
    return n;
}

qint64 PersistentStorage::writeData(const char* data, qint64 length)
{
    if (length < 0 || !data)
        return -1;
    const QByteArray key = name.toLatin1();
    int result;
    if (kiv_persistent_write_buf) {
        result = kiv_persistent_write_buf(key.constData(), data, length);
    } else if (kiv_persistent_write_string) {
        QByteArray text = QByteArray::fromRawData(data, int(length)).toBase64();
        result = kiv_persistent_write_string(key.constData(), text.constData());
    } else {
        return -1;
    }
    // All or nothing: the whole length on success, -1 when the host reports an error.
    return result < 0 ? -1 : length;
}

// Layout: section count, then per section, from the last key down, its lower-case name and key
// count followed by lower-case key and value pairs; the original case is not kept.
QByteArray sectionsToBlob(const IniSections& table)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(table.size());
    for (auto s = table.cend(); s != table.cbegin();) {
        --s;
        out << s.key().getLowerCase() << qint32(s->size());
        for (auto k = s->cend(); k != s->cbegin();) {
            --k;
            out << k.key().getLowerCase() << k.value();
        }
    }
    return bytes;
}

IniSections sectionsFromBlob(const QByteArray& blob)
{
    IniSections table;
    QDataStream in(blob);
    qint32 sections = 0;
    in >> sections;
    // Reading stops at the first stream error; any error or a negative count yields an empty
    // table, and the order read does not matter as QMap sorts.
    for (qint32 i = 0; i < sections && in.status() == QDataStream::Ok; ++i) {
        QString section;
        qint32 keys = 0;
        in >> section >> keys;
        IniSection& values = table[section];
        for (qint32 j = 0; j < keys && in.status() == QDataStream::Ok; ++j) {
            QString key, value;
            in >> key >> value;
            values.insert(key, value);
        }
    }
    if (in.status() != QDataStream::Ok || sections < 0)
        return IniSections();
    return table;
}

} // namespace kiv
