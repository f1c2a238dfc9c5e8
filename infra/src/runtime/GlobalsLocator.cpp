/*
 * A registry of service providers keyed by the address of a per-type-name record; registering
 * stores a shared provider, and lookup calls it to reach the instance. Duplicate keys throw when
 * the locator refuses them and otherwise replace the earlier provider.
 */
#include "runtime/GlobalsLocator.h"

#include <QMutex>

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <string>

namespace kiv {

const GlobalsRegistrationId* GlobalsRegistrationId::forType(const std::type_info& type)
{
    // Keyed by name: the type_info objects of one type may differ between shared objects.
    static QMutex mutex;
    static std::map<std::string, GlobalsRegistrationId> ids;
    QMutexLocker lock(&mutex);
    // Creates the record on first request; std::map nodes never move, so the returned address
    // stays valid for the life of the process.
    return &ids[type.name()];
}

GlobalsLocator::GlobalRegistration::~GlobalRegistration() = default;

GlobalsLocator::GlobalsLocator(bool refuseDuplicates)
    : _refuseDuplicates(refuseDuplicates)
{
}

QString GlobalsLocator::typeText(const std::type_info& type)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // Falls back to the mangled name when demangling fails.
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return QStringLiteral("type \"%1\"").arg(name);
}

void GlobalsLocator::add(const GlobalsRegistrationId* key, std::shared_ptr<GlobalRegistration> registration,
                         const QString& typeName)
{
    if (_refuseDuplicates && _registrations.contains(key))
        throw std::runtime_error(
            QStringLiteral("a global instance for %1 already exists").arg(typeName).toStdString());
    _registrations.insert(key, std::move(registration));
}

void* GlobalsLocator::find(const GlobalsRegistrationId* key, const QString& typeName) const
{
    auto it = _registrations.constFind(key);
    if (it == _registrations.constEnd())
        throw std::runtime_error(QStringLiteral("cannot find a global instance for %1").arg(typeName).toStdString());
    // The provider runs at every lookup, so it decides whether each call returns the same object.
    return it.value()->get();
}

void GlobalsLocator::mergeGlobals(const GlobalsLocator& other)
{
    for (auto it = other._registrations.constBegin(); it != other._registrations.constEnd(); ++it) {
        if (_refuseDuplicates && _registrations.contains(it.key()))
            throw std::runtime_error("cannot merge globals collections because of duplicates");
        _registrations.insert(it.key(), it.value());
    }
}

} // namespace kiv
