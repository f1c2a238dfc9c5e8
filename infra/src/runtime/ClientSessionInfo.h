#pragma once

// The record of one connected client: a sequential id, whether it is external, and the data
// objects that services keep for it under string keys, all destroyed with the session.

#include "runtime/KivInfraExport.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

namespace kiv {

// Base of every per-client data object; the session that holds it deletes it.
class KIV_INFRA_EXPORT ClientSessionData {
public:
    virtual ~ClientSessionData();
};

class KIV_INFRA_EXPORT ClientSessionInfo {
public:
    explicit ClientSessionInfo(bool external);
    ~ClientSessionInfo();
    ClientSessionInfo(const ClientSessionInfo&) = delete;
    ClientSessionInfo& operator=(const ClientSessionInfo&) = delete;

    quint32 getId() const { return id; }
    bool isExternal() const { return external; }

    static ClientSessionInfo* getClientSessionInfo(quint32 id);
    // Ascending id.
    static QList<ClientSessionInfo*> getAll();

    bool hasData(const QString& key) const;
    // The object stored under the key, or null.
    ClientSessionData* getDataFromKey(const QString& key) const;
    // Deletes what the key held and stores data (owned from now on) as the newest entry.
    void setData(const QString& key, ClientSessionData* data);
    // Deletes the key's data; logs when the key holds nothing.
    void erase(const QString& key);
    // Deletes every data object, the newest first.
    void clear();

    // The key's data as T, or null when absent or of another class.
    template <class T> T* getData(const QString& key) const { return dynamic_cast<T*>(getDataFromKey(key)); }

    // The key's data as T, a new T() stored under the key when there is none.
    template <class T> T* getOrCreateData(const QString& key)
    {
        if (T* data = getData<T>(key))
            return data;
        T* data = new T();
        setData(key, data);
        return data;
    }

private:
    bool removeData(const QString& key);

    QList<QPair<QString, ClientSessionData*>> data;
    quint32 id;
    bool external;

    static QMap<quint32, ClientSessionInfo*> _clientSessionInfoMap;
    static quint32 _lastId;
};

} // namespace kiv
