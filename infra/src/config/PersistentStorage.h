#pragma once

// A device over the embedding host's key/value store (the kiv_persistent_* hooks of kiv.h),
// one device per key.

#include "config/IniKey.h"
#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace kiv {

class KIV_INFRA_EXPORT PersistentStorage : public QIODevice {
    Q_OBJECT
public:
    static int init();
    // 0 when a complete pair of hooks is set, -16 when not, -2 before init().
    static int isPersistentStorageImplemented();
    static void shutdown();

    explicit PersistentStorage(const QString& name);
    ~PersistentStorage() override;

    bool isValid() const { return errorText.isEmpty(); }
    QString errorMsg() const { return errorText; }
    QString getName() const { return name; }

    bool isSequential() const override { return true; }
    bool open(OpenMode mode) override;
    void close() override;
    qint64 pos() const override { return position; }
    qint64 size() const override { return bytesAvailable(); }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 length) override;

private:
    bool loadCache() const;

    QString name;
    mutable qint64 position = 0;
    mutable QByteArray cache;
    mutable QString errorText;
};

// The blob form of a section table that the configuration keeps in the host's store:
// a QDataStream of the table with lower-case names, sections and keys in descending order.
KIV_INFRA_EXPORT QByteArray sectionsToBlob(const IniSections& table);
// A blob that does not parse gives the empty table.
KIV_INFRA_EXPORT IniSections sectionsFromBlob(const QByteArray& blob);

} // namespace kiv
