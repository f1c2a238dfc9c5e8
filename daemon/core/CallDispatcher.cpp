/*
 * Keeps a map from 16-bit function IDs to lists of registered, non-owned Function pointers and
 * routes calls and broadcasts to them. Registration rejects a second function under a
 * non-broadcast ID unless the dispatcher allows several, and always rejects one whose parameter
 * types differ from the first already in the list. So checking only the first entry of a list, as
 * the lookups below do, covers all of them. A call reaches only the first function under an ID; a
 * broadcast reaches each one still registered when its turn comes.
 */
#include "core/CallDispatcher.h"

#include <algorithm>

namespace kiv {

namespace {
// Lower-case hex without padding or prefix; for example, ID 0x001F gives "1f", and callers prepend
// "0x".
QString hex(uint16_t id)
{
    return QString::number(id, 16);
}
// Returned by reference when an ID has no functions, so callers always get a valid list.
const CallDispatcher::FunctionList emptyList;
} // namespace

CallDispatcher::CallDispatcher(bool severalPerId, Logger& logger)
    : _severalPerId(severalPerId)
    , _logger(logger)
{
}

CallDispatcher::~CallDispatcher() = default;

bool CallDispatcher::registerFunction(Function* function)
{
    // operator[] creates an empty list for a new ID, and the function is then appended to it.
    FunctionList& list = _functions[function->getId()];
    if (!list.empty()) {
        // IDs at or above FirstBroadcastId accept several functions even when the dispatcher was
        // created without that permission.
        if (!_severalPerId && function->getId() < FirstBroadcastId) {
            log_error(QStringLiteral("This dispatcher doesn't allow two functions with the same ID: ")
                      + function->getSignature());
            return false;
        }
        const Function* first = list.front();
        if (first->getInType() != function->getInType() || first->getOutType() != function->getOutType()) {
            log_error(QStringLiteral("Two functions with the same ID have different parameters: ")
                      + first->getSignature() + QStringLiteral(" != ") + function->getSignature());
            return false;
        }
    }
    list.push_back(function);
    return true;
}

void CallDispatcher::unregisterFunction(Function* function)
{
    auto it = _functions.find(function->getId());
    if (it == _functions.end()) {
        log_error(QStringLiteral("Trying to unregister function ") + function->getSignature()
                  + QStringLiteral(" that has never been registered"));
        return;
    }
    FunctionList& list = it->second;
    // Every occurrence of the pointer is removed. If the ID exists but the function isn't in its
    // list, nothing changes and nothing is logged.
    list.erase(std::remove(list.begin(), list.end(), function), list.end());
    // Removing an emptied entry lets lookup report the ID as unknown again.
    if (list.empty())
        _functions.erase(it);
}

const CallDispatcher::FunctionList* CallDispatcher::lookup(uint16_t id) const
{
    auto it = _functions.find(id);
    return it == _functions.end() ? nullptr : &it->second;
}

bool CallDispatcher::isRegistered(uint16_t id, const Function* function) const
{
    const FunctionList* list = lookup(id);
    return list && std::find(list->begin(), list->end(), function) != list->end();
}

bool CallDispatcher::isLastRegistered(uint16_t id, const Snapshot& functions, size_t place) const
{
    // Only places after the given one are checked. For a walked copy [A, B, C] at place 1, only C
    // is looked at, so if C has been withdrawn, B counts as last.
    for (size_t i = place + 1; i < size_t(functions.size()); ++i)
        if (isRegistered(id, functions[int(i)]))
            return false;
    return true;
}

const CallDispatcher::FunctionList& CallDispatcher::getFunctions(uint16_t id) const
{
    const FunctionList* list = lookup(id);
    return list ? *list : emptyList;
}

const CallDispatcher::FunctionList& CallDispatcher::getCheckedFunctions(uint16_t id, const char* inType,
                                                                        const char* outType) const
{
    const FunctionList& list = getFunctions(id);
    if (list.empty())
        return list;
    const Function* first = list.front();
    // All functions under an ID share their types (see registerFunction), so the first one stands
    // for the list.
    if (first->getInType() == inType && first->getOutType() == outType)
        return list;
    logInvalidParameters(first, inType, outType);
    return emptyList;
}

Function* CallDispatcher::findFunction(uint16_t id) const
{
    const FunctionList* list = lookup(id);
    if (!list || list->empty()) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Unknown function ID: 0x") + hex(id));
        return nullptr;
    }
    // With several functions, the earliest still registered is used and the rest are ignored.
    if (list->size() > 1)
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("more than one implementation of function ") + list->front()->getSignature());
    return list->front();
}

Function* CallDispatcher::findFunction(uint16_t id, const QString& implementationName) const
{
    const FunctionList* list = lookup(id);
    if (!list || list->empty()) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Unknown function ID: 0x") + hex(id));
        return nullptr;
    }
    for (Function* function : *list) {
        // Functions without an implementation object can never match a name.
        if (function->getImplementation() && function->getImplementation()->name() == implementationName)
            return function;
    }
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Unknown implementation: ") + implementationName);
    return nullptr;
}

void CallDispatcher::logInvalidParameters(const Function* function, const char* inType, const char* outType) const
{
    // For example, ID 0x1f with only an input type "A" logs "invalid parameters for functionID
    // 0x1f(in A) != " followed by the registered signature.
    QString text = QStringLiteral("invalid parameters for functionID 0x") + hex(function->getId());
    if (inType && outType)
        text += QStringLiteral("(in ") + QLatin1String(inType) + QStringLiteral(", out ") + QLatin1String(outType)
                + QStringLiteral(") != ");
    else if (inType)
        text += QStringLiteral("(in ") + QLatin1String(inType) + QStringLiteral(") != ");
    else if (outType)
        text += QStringLiteral("(out ") + QLatin1String(outType) + QStringLiteral(") != ");
    else
        text += QStringLiteral("() != ");
    log_error(text + function->getSignature());
}

int CallDispatcher::checkFunction(const Function* function, const char* inType, const char* outType) const
{
    // A null function, as findFunction returns for an unknown ID, is reported as the service being
    // unavailable rather than as a type mismatch.
    if (!function)
        return KIV_ERR_SERVICE_UNAVAILABLE;
    if (function->getInType() == inType && function->getOutType() == outType)
        return KIV_OK;
    logInvalidParameters(function, inType, outType);
    return KIV_ERR_INVALID_PARAMETER;
}

int CallDispatcher::reportUnimplementedBroadcast(bool noFunction, uint16_t id) const
{
    // The starting result of a broadcast: KIV_OK when functions exist, otherwise the unavailable
    // code, which is also returned unchanged because the loop then has nothing to walk.
    if (!noFunction)
        return KIV_OK;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("Broadcasted function id 0x") + hex(id) + QStringLiteral(" not implemented"));
    return KIV_ERR_SERVICE_UNAVAILABLE;
}

int CallDispatcher::call(ClientSessionInfo& session, uint16_t id, const QByteArray& input, QByteArray& output)
{
    Function* function = findFunction(id);
    if (!function) {
        // The output is cleared so that an unknown ID never leaves earlier bytes behind.
        output.clear();
        return KIV_ERR_SERVICE_UNAVAILABLE;
    }
    return function->call(session, input, output);
}

int CallDispatcher::broadcast(ClientSessionInfo& session, uint16_t id, const QByteArray& input)
{
    // The list is copied by value, so functions registering or withdrawing during the walk don't
    // disturb the iteration; isRegistered then skips any that were withdrawn.
    const FunctionList functions = getFunctions(id);
    int result = reportUnimplementedBroadcast(functions.empty(), id);
    for (Function* function : functions) {
        if (!isRegistered(id, function))
            continue;
        // Hitting a function with an output type stops the broadcast at once, after the functions
        // before it in the list have already been called.
        if (function->getOutType()) {
            log_error(QStringLiteral("cannot broadcast to functions that have an output parameter: ")
                      + function->getSignature());
            return KIV_ERR_INVALID_PARAMETER;
        }
        // Each function gets a fresh output buffer, which is discarded.
        QByteArray scratch;
        const int r = function->call(session, input, scratch);
        // Once result holds a negative code, later answers no longer replace it; otherwise the
        // last function's answer is returned.
        if (result >= 0)
            result = r;
    }
    return result;
}

int CallDispatcher::call(ClientSessionInfo& session, uint16_t id)
{
    // Both type names are null, so only a function registered without parameters passes the check
    // before the cast.
    return callChecked(findFunction(id), nullptr, nullptr,
                       [&](Function* function) { return static_cast<FunctionBaseNone*>(function)->invoke(session); });
}

int CallDispatcher::broadcast(ClientSessionInfo& session, uint16_t id)
{
    return broadcastChecked(id, nullptr, nullptr, [&](Function* function, const Snapshot&, size_t) {
        return static_cast<FunctionBaseNone*>(function)->invoke(session);
    });
}

} // namespace kiv
