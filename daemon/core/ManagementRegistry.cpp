/*
 * Routes management requests to the first registered get or execute function that matches the
 * common name. Any other request gets a code telling whether another operation serves that name.
 * Registration is fatal for a function that an earlier one of the same operation would already
 * take the requests of.
 */
#include "core/ManagementRegistry.h"

#include "log/Logger.h"
#include "runtime/FatalError.h"

namespace kiv {

// Destroys the get functions before the execute functions, the reverse of what member destruction
// alone would do.
ManagementRegistry::~ManagementRegistry()
{
    _get.clear();
    _execute.clear();
}

kiv_err_t ManagementRegistry::get(ClientSessionInfo& station, const CommonName& name, QDataStream& answer)
{
    if (ManagementGetFunction* function = findFunction(_get, name))
        return function->get(station, name, answer);
    return notFound("get", name);
}

// No set, create or delete functions are held, so these three always go to notFound. That gives
// BAD_METHOD when a get or execute function matches the name, else SERVICE_UNAVAILABLE.
kiv_err_t ManagementRegistry::set(ClientSessionInfo&, const CommonName& name, QDataStream&)
{
    return notFound("set", name);
}

kiv_err_t ManagementRegistry::create(ClientSessionInfo&, const CommonName& name, QDataStream&, CommonName&)
{
    return notFound("create", name);
}

kiv_err_t ManagementRegistry::destroy(ClientSessionInfo&, const CommonName& name)
{
    return notFound("delete", name);
}

kiv_err_t ManagementRegistry::execute(ClientSessionInfo& station, const CommonName& name, QDataStream& request,
                                      QDataStream& answer)
{
    if (ManagementExecuteFunction* function = findFunction(_execute, name))
        return function->execute(station, name, request, answer);
    return notFound("execute", name);
}

bool ManagementRegistry::hasAnyFunction(const CommonName& name) const
{
    return findFunction(_get, name) || findFunction(_execute, name);
}

// The error is logged on every miss, in the BAD_METHOD case as well.
kiv_err_t ManagementRegistry::notFound(const char* operation, const CommonName& name) const
{
    log_error(QStringLiteral("No management %1 implementation found for ").arg(QLatin1String(operation))
              + name.toString());
    return hasAnyFunction(name) ? KIV_ERR_MGMT_BAD_METHOD : KIV_ERR_SERVICE_UNAVAILABLE;
}

template <class F>
void ManagementRegistry::add(std::vector<std::unique_ptr<F>>& list, std::unique_ptr<F> function,
                             const char* operation)
{
    // The check runs the new name through each earlier function's matches under that function's
    // match type. So a prefix function registered first refuses any later name it covers.
    if (const F* existing = findFunction(list, function->getCommonName())) {
        // Both names are copied out and the refused function is released before fatalError. The
        // return keeps it out of the list should fatalError come back.
        const QByteArray existingName = existing->getCommonName().toString().toLocal8Bit();
        const QByteArray newName = function->getCommonName().toString().toLocal8Bit();
        function.reset();
        fatalError("Trying to register a second management %s function with a common name already registered "
                   "(%s): %s",
                   operation, existingName.constData(), newName.constData());
        return;
    }
    list.push_back(std::move(function));
}

void ManagementRegistry::addGetFunction(std::unique_ptr<ManagementGetFunction> function)
{
    add(_get, std::move(function), "get");
}

void ManagementRegistry::addExecuteFunction(std::unique_ptr<ManagementExecuteFunction> function)
{
    add(_execute, std::move(function), "execute");
}

} // namespace kiv
