#pragma once

#include "core/CallDispatcher.h"
#include "core/ProtocolInstance.h"
#include "core/ProtocolRegistry.h"

#include "runtime/ClientSessionInfo.h"
#include "config/IniKey.h"
#include "log/Logger.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>

namespace kiv {

class ServerFactory;

// Owns the protocol instances and the two internal dispatchers: services register their
// internal operations on the service dispatcher, protocols theirs (and the internal
// notifications) on the protocol dispatcher. Instances follow their section's `enabled` key.
class ProtocolManager : public QObject {
    Q_OBJECT

public:
    explicit ProtocolManager(ServerFactory& factory);
    ~ProtocolManager() override;

    CallDispatcher& getServiceDispatcher() const { return *_serviceDispatcher; }
    CallDispatcher& getProtocolDispatcher() const { return *_protocolDispatcher; }
    ClientSessionInfo& getSession() { return _session; }

    // Subscribes to every registered protocol's section and creates the enabled instances.
    virtual bool startEnabledProtocols();
    ProtocolInstance* createProtocol(const QString& name, const ProtocolDescriptor* descriptor);
    // First negative result wins; every instance is still started (stopped).
    int startAll();
    int stopAll();

    ProtocolInstance* getInstance(const QString& name) const;
    const std::map<QString, ProtocolInstance*>& getInstances() const { return _instances; }

public Q_SLOTS:
    void configChangedSlot(const QString& section, const IniSection& changes);

private:
    const ProtocolDescriptor* checkAdmin(const ProtocolRegistry::Entry& entry);
    void setDisabled(const QString& name);

    std::map<QString, ProtocolInstance*> _instances;
    Logger& _logger;
    std::unique_ptr<CallDispatcher> _serviceDispatcher;
    std::unique_ptr<CallDispatcher> _protocolDispatcher;
    bool _started = false;
    ClientSessionInfo _session;
};

} // namespace kiv
