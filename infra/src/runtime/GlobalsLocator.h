#pragma once

#include "runtime/KivInfraExport.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace kiv {

// An empty record whose address is the key of one service type.
struct KIV_INFRA_EXPORT GlobalsRegistrationId {
    // One record per type name, shared by every module of the process.
    static const GlobalsRegistrationId* forType(const std::type_info& type);
};

template <typename T>
struct GlobalsRegistrationIdT {
    static const GlobalsRegistrationId* getValue()
    {
        static const GlobalsRegistrationId* id = GlobalsRegistrationId::forType(typeid(T));
        return id;
    }
};

// Replaceable process-wide service objects, looked up by type. Filled at start-up, then only
// read; no lock.
class KIV_INFRA_EXPORT GlobalsLocator {
public:
    class KIV_INFRA_EXPORT GlobalRegistration {
    public:
        virtual ~GlobalRegistration();
        virtual void* get() = 0;
    };

    explicit GlobalsLocator(bool refuseDuplicates = true);

    template <typename T>
    void registerGlobal(std::function<T&()> provider)
    {
        add(GlobalsRegistrationIdT<T>::getValue(), std::make_shared<Provided<T>>(std::move(provider)),
            typeText(typeid(T)));
    }

    template <typename T>
    T& lookup() const
    {
        return *static_cast<T*>(find(GlobalsRegistrationIdT<T>::getValue(), typeText(typeid(T))));
    }

    void mergeGlobals(const GlobalsLocator& other);

    // The word type, a blank and the type's name in double quotes.
    static QString typeText(const std::type_info& type);

private:
    template <typename T>
    class Provided : public GlobalRegistration {
    public:
        explicit Provided(std::function<T&()> provider)
            : _provider(std::move(provider))
        {
        }
        void* get() override { return &_provider(); }

    private:
        std::function<T&()> _provider;
    };

    void add(const GlobalsRegistrationId* key, std::shared_ptr<GlobalRegistration> registration,
             const QString& typeName);
    void* find(const GlobalsRegistrationId* key, const QString& typeName) const;

    bool _refuseDuplicates;
    QHash<const GlobalsRegistrationId*, std::shared_ptr<GlobalRegistration>> _registrations;
};

// The library's default registry, filled on first use with the platform services.
KIV_INFRA_EXPORT GlobalsLocator& getInfraGlobalsLocator();

} // namespace kiv
