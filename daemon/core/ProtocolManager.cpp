/*
 * Keeps the running protocol instances in step with each protocol section's enabled key. At
 * start-up every registered section is subscribed and the enabled protocols are created, and
 * startAll() then starts them. Later changes of the key arrive in configChangedSlot(), which
 * creates and starts, or stops and deletes, one instance. A protocol that needs admin rights
 * without having them gets its key written back to false.
 */
#include "core/ProtocolManager.h"

#include "core/ServerFactory.h"

#include "kiv/FunctionIds.h"

#include "config/DynConf.h"
#include "platform/AdminPrivileges.h"

#include <QVariant>

namespace kiv {

namespace {
const QString enabledKey = QStringLiteral("enabled");

// Section names from the configuration may differ in case from the registry's names, so the match
// ignores case; the first matching entry is returned.
const ProtocolRegistry::Entry* findSection(const QString& section)
{
    for (const auto& entry : ProtocolRegistry::instance().entries()) {
        if (entry.first.compare(section, Qt::CaseInsensitive) == 0)
            return &entry.second;
    }
    return nullptr;
}
} // namespace

ProtocolManager::ProtocolManager(ServerFactory& factory)
    : _logger(LoggerRepository::getLogger("server.protocols"))
    , _serviceDispatcher(factory.createCallDispatcher(true, _logger))
    , _protocolDispatcher(factory.createCallDispatcher(true, _logger))
    , _session(false)
{
    setObjectName(QStringLiteral("kiv::ProtocolManager"));
}

ProtocolManager::~ProtocolManager()
{
    // Instances withdraw their functions from the dispatchers, so they go first.
    for (auto& entry : _instances)
        delete entry.second;
    _instances.clear();
}

ProtocolInstance* ProtocolManager::getInstance(const QString& name) const
{
    auto it = _instances.find(name);
    return it == _instances.end() ? nullptr : it->second;
}

bool ProtocolManager::startEnabledProtocols()
{
    DynConf& conf = DynConf::instance();
    for (const auto& item : ProtocolRegistry::instance().entries()) {
        const QString& name = item.first;
        // Subscribed whether enabled or not, so that enabling a protocol later reaches
        // configChangedSlot(); instances are only created here and started by startAll().
        conf.subscribe(name, this, SLOT(configChangedSlot(QString, IniSection)));
        if (conf.getBool(name, enabledKey, false)) {
            if (const ProtocolDescriptor* descriptor = checkAdmin(item.second))
                createProtocol(name, descriptor);
        } else {
            KIV_LOG(_logger, Logger::info, QStringLiteral("Not starting ") + name);
        }
    }
    return true;
}

const ProtocolDescriptor* ProtocolManager::checkAdmin(const ProtocolRegistry::Entry& entry)
{
    if (!entry.requiresAdmin || check_admin_privileges())
        return entry.descriptor();
    // The key is written back to false, so the configuration shows the protocol as off.
    setDisabled(entry.name);
    log_error(entry.name + QStringLiteral(" enabled but not running as admin"));
    return nullptr;
}

void ProtocolManager::setDisabled(const QString& name)
{
    DynConf::instance().setValue(name, enabledKey, QVariant(false), false);
}

ProtocolInstance* ProtocolManager::createProtocol(const QString& name, const ProtocolDescriptor* descriptor)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Creating protocol ") + name);
    ProtocolInstance* instance = descriptor && descriptor->creator
                                     ? descriptor->creator(*_serviceDispatcher, *_protocolDispatcher)
                                     : nullptr;
    if (!instance) {
        log_error(QStringLiteral("Cannot create protocol ") + name);
        return nullptr;
    }
    _instances[name] = instance;
    return instance;
}

int ProtocolManager::startAll()
{
    int result = KIV_OK;
    for (auto& entry : _instances) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Starting protocol ") + entry.first);
        const int r = entry.second->start();
        if (r >= 0)
            KIV_LOG(_logger, Logger::success, QStringLiteral("Started protocol ") + entry.first);
        // result follows each r until one is negative and then keeps it: results 0, -3, 1 give -3.
        if (result >= 0)
            result = r;
    }
    // Set even when a start failed, so stopAll() still acts on every instance.
    _started = true;
    return result;
}

int ProtocolManager::stopAll()
{
    // Nothing to stop before startAll() has run.
    if (!_started)
        return KIV_OK;
    int result = KIV_OK;
    for (auto& entry : _instances) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Stopping protocol ") + entry.first);
        const int r = entry.second->stopWithTimeout();
        if (r >= 0)
            KIV_LOG(_logger, Logger::success, QStringLiteral("Stopped protocol ") + entry.first);
        if (result >= 0)
            result = r;
    }
    _started = false;
    return result;
}

void ProtocolManager::configChangedSlot(const QString& section, const IniSection& changes)
{
    auto changed = changes.find(IniKey(enabledKey));
    if (changed == changes.end())
        return;
    const ProtocolRegistry::Entry* entry = findSection(section);
    if (!entry)
        return;
    // The registry's spelling of the name is used from here on, so the instance map is keyed the
    // same way whatever case the section had.
    const QString name = entry->name;
    const bool enabled = QVariant(changed.value()).toBool();
    ProtocolInstance* existing = getInstance(name);

    if (enabled && !existing) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Starting protocol ") + name);
        const ProtocolDescriptor* descriptor = checkAdmin(*entry);
        if (!descriptor)
            return;
        // ProtoInfo is placed in the manager's session before the broadcast, so the services
        // receiving ProtocolStarted can read which protocol it was.
        _session.setData(ProtoInfo::clientDataKey, new ProtoInfo(name));
        ProtocolInstance* instance = createProtocol(name, descriptor);
        if (instance && instance->start() >= 0) {
            KIV_LOG(_logger, Logger::success, QStringLiteral("Started protocol ") + name);
            _serviceDispatcher->broadcast(_session, fid::service::ProtocolStarted);
        } else {
            // The change notification of this value removes an instance that did not start.
            setDisabled(name);
        }
    } else if (!enabled && existing) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Stopping protocol ") + name);
        // Removed from the map before stopping, so getInstance() no longer finds it while it
        // stops.
        _instances.erase(name);
        if (existing->stopWithTimeout() >= 0)
            KIV_LOG(_logger, Logger::success, QStringLiteral("Stopped protocol ") + name);
        // Deleted even when the stop timed out.
        delete existing;
    }
}

} // namespace kiv
