#pragma once

#include "runtime/KivInfraExport.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace kiv {

// A key of the machine's hierarchical key/value store. The store lives in files under the state
// directory: one folder per key, its values in one file replaced atomically on every change.
// Key and value names compare without regard to case; "\" separates the levels of a path.
//
// Error codes are errno values (ENOENT for a missing key or value, EINVAL for a bad argument or
// a value of an unsupported type, EACCES for a right the key was not opened with).
class KIV_INFRA_EXPORT RegistryKey {
public:
    enum RootKeys { LocalMachine = 0 };

    enum AccessRight {
        CreateSubKey = 1,
        SetValue = 2,
        Write = 3,
        EnumerateSubKeys = 4,
        QueryValue = 8,
        Read = 12,
        Delete = 16,
        AllAccess = 31
    };
    using AccessRights = int;

    // A key created with this persistence is gone after the next restart of the machine.
    static constexpr int Volatile = 1;

    // Opens `path` under the root. Any root but LocalMachine is EINVAL.
    static std::unique_ptr<RegistryKey> open(RootKeys root, const QString& path, AccessRights rights,
                                             bool throwOnError);

    virtual ~RegistryKey();

    virtual void setThrowOnError(bool on) = 0;
    virtual int getLastError() const = 0;
    // Creates the key and any missing key above it, or opens it when it exists.
    virtual std::unique_ptr<RegistryKey> createSubKey(const QString& path, AccessRights rights,
                                                      int persistence) = 0;
    virtual std::unique_ptr<RegistryKey> openSubKey(const QString& path, AccessRights rights) = 0;
    // Deletes the sub-key with everything below it.
    virtual bool deleteSubKeyTree(const QString& path) = 0;
    // int and unsigned int are stored as 32-bit numbers, strings as text; anything else is EINVAL.
    virtual bool setValue(const QString& name, const QVariant& value) = 0;
    // Several values in one write of the key's file: all of them, or none on failure.
    virtual bool setValues(const QList<QPair<QString, QVariant>>& values) = 0;
    // The names of the direct sub-keys, sorted; the store folds names to lower case.
    virtual QStringList subKeyNames() = 0;
    // Gives a QString for text (expandable text with its %VARIABLES% expanded) or a uint.
    virtual bool getValue(const QString& name, QVariant& value) = 0;
};

} // namespace kiv
