#pragma once

#include "core/Handle.h"

#include "platform/MemoryRelease.h"
#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "kiv.h"

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

namespace kiv {

class Flow;
class HSResponderSession;
class HSSession;
class MediaSession;
class Monitor;

// How a table ends the objects it still holds when it goes.
enum class HandleDisposal {
    DeleteAscending, // delete each in ascending handle order
    DeleteCopy,      // delete each from a copy of the list: deleting one may touch the table
    Destroy,         // the kind's own destroy operation, which leaves the table by itself
};

// Type number, kind name and disposal of each kind of client object kept in a table.
template <class T>
struct HandleKind;

// Each kind's name is its class name, and its type number the matching HandleType constant.
#define KIV_HANDLE_KIND(Kind, Disposal)                                                           \
    template <>                                                                                  \
    struct HandleKind<Kind> {                                                                    \
        static constexpr uint8_t type = HandleType##Kind;                                        \
        static constexpr const char* name = #Kind;                                               \
        static constexpr HandleDisposal disposal = HandleDisposal::Disposal;                     \
    };

KIV_HANDLE_KIND(MediaSession, DeleteAscending)
KIV_HANDLE_KIND(Flow, Destroy)
KIV_HANDLE_KIND(Monitor, DeleteAscending)
KIV_HANDLE_KIND(HSSession, Destroy)
KIV_HANDLE_KIND(HSResponderSession, DeleteCopy)

#undef KIV_HANDLE_KIND

template <class T>
const char* handleTypeName()
{
    return HandleKind<T>::name;
}

// The destroy operations of the kinds disposed by HandleDisposal::Destroy; each removes the
// object from its table.
void destroyHandleObject(Flow* flow);
void destroyHandleObject(HSSession* session);

// One client's objects of one kind under their handles, in ascending handle order. It lives in
// the client's session data and owns what it holds.
template <class T>
class HandleManager : public ClientSessionData {
public:
    using Kind = HandleKind<T>;
    using Map = std::map<Handle, T*>;

    HandleManager() = default;
    HandleManager(const HandleManager&) = delete;
    HandleManager& operator=(const HandleManager&) = delete;
    ~HandleManager() override
    {
        // The client's session has already let go of this table: while its objects go, it is
        // still found by handle, so that whoever drops work attached to one can look it up.
        disposing().push_back(this);
        disposeAll();
        disposing().erase(std::find(disposing().begin(), disposing().end(), this));
    }

    static const QString& sessionKey()
    {
        static const QString key = QStringLiteral("HandleManager<") + QLatin1String(Kind::name) + QLatin1Char('>');
        return key;
    }

    // The client's table, created empty on first use.
    static HandleManager& of(ClientSessionInfo& client)
    {
        return *client.getOrCreateData<HandleManager>(sessionKey());
    }
    // The client's table, or null without creating one.
    static HandleManager* find(const ClientSessionInfo& client) { return client.getData<HandleManager>(sessionKey()); }

    // The new handle, or 0 (nothing stored) when the table already held it.
    Handle add(T* object)
    {
        const Handle handle = generateHandle(Kind::type);
        if (_objects.count(handle) != 0)
            return 0;
        _objects.emplace(handle, object);
        return handle;
    }

    // 0 with the object; -13 when another client holds it, -5 when nobody does.
    int lookup(Handle handle, T*& object) const
    {
        object = get(handle);
        if (object)
            return KIV_OK;
        if (findAnywhere(handle)) {
            log_error(QLatin1String(Kind::name) + QStringLiteral(" with handle 0x") + handleText(handle)
                      + QStringLiteral(" not owned"));
            return KIV_ERR_PERMISSION_DENIED;
        }
        log_error(QLatin1String(Kind::name) + QStringLiteral(" with handle 0x") + handleText(handle)
                  + QStringLiteral(" not found"));
        return KIV_ERR_INVALID_HANDLE;
    }

    T* get(Handle handle) const
    {
        if (getHandleType(handle) != Kind::type)
            return nullptr;
        auto it = _objects.find(handle);
        return it == _objects.end() ? nullptr : it->second;
    }

    // Out of the table; the caller deletes the object.
    T* take(Handle handle)
    {
        auto it = _objects.find(handle);
        if (it == _objects.end())
            return nullptr;
        T* object = it->second;
        _objects.erase(it);
        MemoryRelease::soon();
        return object;
    }

    void remove(Handle handle)
    {
        if (_objects.erase(handle) != 0)
            MemoryRelease::soon();
    }

    std::vector<Handle> getHandles() const
    {
        std::vector<Handle> handles;
        handles.reserve(_objects.size());
        for (const auto& entry : _objects)
            handles.push_back(entry.first);
        return handles;
    }
    size_t size() const { return _objects.size(); }
    const Map& objects() const { return _objects; }

    // The tables of every external client (every client with the flag), in ascending client id;
    // no table is created.
    static std::vector<HandleManager*> allManagers(bool includeInternal)
    {
        std::vector<HandleManager*> managers;
        for (ClientSessionInfo* client : ClientSessionInfo::getAll()) {
            if (!includeInternal && !client->isExternal())
                continue;
            if (HandleManager* manager = find(*client))
                managers.push_back(manager);
        }
        return managers;
    }

    static std::vector<Handle> allHandles(bool includeInternal)
    {
        std::vector<Handle> handles;
        for (HandleManager* manager : allManagers(includeInternal))
            for (const auto& entry : manager->_objects)
                handles.push_back(entry.first);
        return handles;
    }

    // The objects of every table of allManagers, table after table, each in ascending handle order.
    static std::vector<T*> allObjects(bool includeInternal)
    {
        std::vector<T*> objects;
        for (HandleManager* manager : allManagers(includeInternal))
            for (const auto& entry : manager->_objects)
                objects.push_back(entry.second);
        return objects;
    }

    static T* findAnywhere(Handle handle)
    {
        for (HandleManager* manager : allManagers(true))
            if (T* object = manager->get(handle))
                return object;
        for (HandleManager* manager : disposing())
            if (T* object = manager->get(handle))
                return object;
        return nullptr;
    }

private:
    static std::vector<HandleManager*>& disposing()
    {
        static std::vector<HandleManager*> tables;
        return tables;
    }

    void disposeAll()
    {
        if constexpr (Kind::disposal == HandleDisposal::Destroy) {
            while (!_objects.empty()) {
                const size_t before = _objects.size();
                destroyHandleObject(_objects.begin()->second);
                if (_objects.size() >= before) {
                    log_error(QStringLiteral("Infinite loop detected in HandleManager::dispose, aborting"));
                    std::abort();
                }
            }
        } else if constexpr (Kind::disposal == HandleDisposal::DeleteCopy) {
            std::vector<T*> copy;
            for (const auto& entry : _objects)
                copy.push_back(entry.second);
            for (T* object : copy)
                delete object;
            _objects.clear();
        } else {
            for (const auto& entry : _objects)
                delete entry.second;
            _objects.clear();
        }
    }

    Map _objects;
};

} // namespace kiv
