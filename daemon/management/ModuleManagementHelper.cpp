/*
 * Answers the modules get with the agent's version and the YANG modules it serves. The constructor
 * registers getModules on the registry under "modules/modules". Each call builds the list anew,
 * reading the [Services] switches at that moment, so a service switched off drops its modules from
 * the next answer.
 */
#include "management/ModuleManagementHelper.h"

#include "core/ManagementRegistry.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "yang/HopscanEndpoint.h"
#include "yang/KivClients.h"
#include "yang/KivPresence.h"
#include "yang/ZephlaneFlows.h"
#include "yang/ZephlaneNotifications.h"
#include "yang/ZephlanePerformanceMonitoring.h"
#include "yang/ZephlaneSessions.h"
#include "yang/ZephlaneThresholds.h"

namespace kiv {

namespace {

// One list entry, whose URI prefix is the module's own name unless the caller changes it.
km::Modules::ModuleElement element(const QString& name, const QString& description, const QString& revision)
{
    km::Modules::ModuleElement module;
    module.setName(name);
    module.setDescription(description);
    module.setRevision(revision);
    module.setUriPrefix(name);
    return module;
}

// A switch missing from [Services] counts as on.
bool serviceOn(const char* name)
{
    // The defaults the server's start of services uses.
    return DynConf::instance().getBool(QStringLiteral("Services"), QLatin1String(name), true);
}

} // namespace

ModuleManagementHelper::ModuleManagementHelper(ManagementRegistry& registry)
    : ManagementHelper(QStringLiteral("MODULE_SERVICE"), registry)
{
    registry.registerGet(QStringLiteral("modules/modules"), CommonName::SameShape, this,
                         &ModuleManagementHelper::getModules);
}

kiv_err_t ModuleManagementHelper::getModules(ClientSessionInfo&, const CommonName&, km::Modules& modules)
{
    modules.setKivVersion(kivVersionNumber());
    QList<km::Modules::ModuleElement> list;
    list.append(element(km::moduleName, km::description, km::revision));
    // The modules module itself is listed with an empty URI prefix instead of its name.
    list.back().setUriPrefix(QStringLiteral(""));
    // The Session switch governs two modules at once, zs and zf.
    if (serviceOn("Session")) {
        list.append(element(zs::moduleName, zs::description, zs::revision));
        list.append(element(zf::moduleName, zf::description, zf::revision));
    }
    if (serviceOn("Hopscan"))
        list.append(element(hsep::moduleName, hsep::description, hsep::revision));
    if (serviceOn("Monitoring"))
        list.append(element(pm::moduleName, pm::description, pm::revision));
    if (serviceOn("Threshold"))
        list.append(element(zth::moduleName, zth::description, zth::revision));
    // These three are listed whatever the switches say, always after the switched ones.
    list.append(element(sub::moduleName, sub::description, sub::revision));
    list.append(element(kp::moduleName, kp::description, kp::revision));
    list.append(element(kc::moduleName, kc::description, kc::revision));
    modules.setModuleElements(list);
    return KIV_OK;
}

} // namespace kiv
