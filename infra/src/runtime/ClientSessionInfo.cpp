/*
 * Keeps a process-wide table from id to live session and, for each session, an ordered list of
 * owned data objects keyed by string. Construction registers the session; destruction deletes its
 * data and then unregisters it. Lookups by key walk the list linearly, and setData and
 * getOrCreateData replace or add entries through removeData. The static table has no lock.
 */
#include "runtime/ClientSessionInfo.h"

#include "log/Logger.h"

namespace kiv {

QMap<quint32, ClientSessionInfo*> ClientSessionInfo::_clientSessionInfoMap;
// The counter is incremented before use, so the first session gets id 2.
quint32 ClientSessionInfo::_lastId = 1;

ClientSessionData::~ClientSessionData() = default;

ClientSessionInfo::ClientSessionInfo(bool external) : id(++_lastId), external(external)
{
    _clientSessionInfoMap.insert(id, this);
}

ClientSessionInfo::~ClientSessionInfo()
{
    // Data goes first, while the session can still be found by its id.
    clear();
    // Only our own entry: after a wrap of the counter the id may belong to a newer session.
    auto it = _clientSessionInfoMap.find(id);
    if (it != _clientSessionInfoMap.end() && it.value() == this)
        _clientSessionInfoMap.erase(it);
}

ClientSessionInfo* ClientSessionInfo::getClientSessionInfo(quint32 id)
{
    return _clientSessionInfoMap.value(id, nullptr);
}

QList<ClientSessionInfo*> ClientSessionInfo::getAll()
{
    return _clientSessionInfoMap.values();
}

bool ClientSessionInfo::hasData(const QString& key) const
{
    return getDataFromKey(key) != nullptr;
}

ClientSessionData* ClientSessionInfo::getDataFromKey(const QString& key) const
{
    for (const auto& entry : data)
        if (entry.first == key)
            return entry.second;
    return nullptr;
}

void ClientSessionInfo::setData(const QString& key, ClientSessionData* value)
{
    // Replacing a key deletes its previous object, so each key appears at most once in the list.
    removeData(key);
    data.append(qMakePair(key, value));
}

bool ClientSessionInfo::removeData(const QString& key)
{
    for (int i = 0; i < data.size(); ++i) {
        if (data[i].first == key) {
            // Out of the list before deletion: a destructor may look at this session.
            ClientSessionData* old = data.takeAt(i).second;
            delete old;
            return true;
        }
    }
    return false;
}

void ClientSessionInfo::erase(const QString& key)
{
    if (!removeData(key))
        log_error(QStringLiteral("Client session data unknown: ") + key);
}

void ClientSessionInfo::clear()
{
    while (!data.isEmpty()) {
        ClientSessionData* last = data.takeLast().second;
        delete last;
    }
}

} // namespace kiv
