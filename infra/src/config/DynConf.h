#pragma once

// The process-wide configuration: sections of key/value text read from the INI file (or from
// an embedding host's store), typed getters with defaults, run-time changes with boundaries,
// one change notification per section, and write-back.

#include "config/ConfigException.h"
#include "config/IniKey.h"
#include "runtime/KivInfraExport.h"
#include "log/Logger.h"

#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace kiv {

class PersistentStorage;

// Announces the changes of one section; receivers connect through DynConf::subscribe.
class KIV_INFRA_EXPORT ConfNotifier : public QObject {
    Q_OBJECT
public:
    explicit ConfNotifier(const QString& section);
    ~ConfNotifier() override;

Q_SIGNALS:
    void changed(const QString& section, const IniSection& changes);
};

class KIV_INFRA_EXPORT DynConf {
public:
    // The list separator of configuration values.
    static const QString separator;

    // 0, or the negative code of the error that kept the store from being built (logged).
    static int init(const QString& file, const Logger& logger);
    static bool initialized();
    static DynConf& instance();
    static void shutdown();

    // Split at ";", empty parts dropped, every part trimmed.
    static QStringList parseStringList(const QString& text);

    ~DynConf();
    DynConf(const DynConf&) = delete;
    DynConf& operator=(const DynConf&) = delete;

    // Getters never throw: a value that does not convert is logged and def is returned.
    QString getString(const QString& section, const QString& key, const QString& def = QString()) const;
    bool getBool(const QString& section, const QString& key, bool def) const;
    int getInt32(const QString& section, const QString& key, int def) const;
    quint16 getUInt16(const QString& section, const QString& key, quint16 def) const;
    quint32 getUInt32(const QString& section, const QString& key, quint32 def) const;
    quint64 getUInt64(const QString& section, const QString& key, quint64 def) const;
    QStringList getStringList(const QString& section, const QString& key, const QString& def = QString()) const;
    QList<int> getIntList(const QString& section, const QString& key, const QString& def) const;
    QList<QHostAddress> getAddressList(const QString& section, const QString& key) const;
    // A relative path resolves against the configuration file's directory.
    QFileInfo getFile(const QString& section, const QString& key, const QString& def) const;
    QFileInfo getFile(const QString& path) const;
    bool hasOption(const QString& section, const QString& key) const;
    // "[Section] key = 'value' in <file>": what a message about a configured value names.
    QString origin(const QString& section, const QString& key, const QString& value) const;
    // The first parts of the "/"-separated keys below prefix.
    QStringList getKeys(const QString& section, const QString& prefix = QString()) const;

    // persist: the values go to the persistent table and are written back.
    bool setValues(const QList<DynConfChange>& changes, bool persist);
    bool setValue(const QString& section, const QString& key, const QVariant& value, bool persist);
    void setDefaultValue(const QString& section, const QString& key, const QVariant& value);
    bool setBoundaries(const QString& section, const QString& key, const QVariant& min, const QVariant& max);
    void removeBoundaries(const QString& section, const QString& key);

    // member as SLOT() gives it; the slot takes (QString, IniSection).
    void subscribe(const QString& section, const QObject* receiver, const char* member,
                   Qt::ConnectionType type = Qt::AutoConnection);
    bool unsubscribe(const QString& section, const QObject* receiver, const char* member);

private:
    DynConf(const QString& file, const Logger& logger);

    QString search(const IniKey& section, const IniKey& key, const QString& def) const;
    bool checkValueRange(const IniKey& section, const IniKey& key, const QString& value) const;
    bool isNewOrChanged(const IniKey& section, const IniKey& key, const QString& value) const;
    bool setValueImpl(const IniKey& section, const IniKey& key, const QString& value, bool persist);
    void readConfig();
    void sync();
    // Logs "<getter> value has a bad format" with the value's origin and the value used instead;
    // a line the same getter already gave for the key's present value is not repeated.
    void reportBadFormat(const char* getter, const QString& section, const QString& key, const QString& value,
                         const QString& used) const;

    QString confDir;
    Logger& logger;
    QString confFile;
    IniSections volatileValues;
    IniSections persistentValues;
    std::unique_ptr<PersistentStorage> storage;
    bool useStorage = false;
    QMap<IniKey, std::shared_ptr<ConfNotifier>> notifiers;
    mutable QRecursiveMutex mutex;
    bool persistentConfig = true;
    // The bad-format lines given for the present values, by "section/key" (lower case) and getter.
    mutable QHash<QString, QHash<QString, QString>> reportedBadFormats;

    static DynConf* _instance;
};

} // namespace kiv
