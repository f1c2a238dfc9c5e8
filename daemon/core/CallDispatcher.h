#pragma once

#include "core/Function.h"
#include "xdr/XdrRecord.h"

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "kiv.h"

#include <QByteArray>
#include <QVarLengthArray>
#include <QString>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kiv {

// Maps 16-bit function IDs to the functions registered under them (not owned). IDs from 0xFF00
// are broadcasts and may carry several functions even where other IDs carry one.
class CallDispatcher {
public:
    using FunctionList = std::vector<Function*>;
    static constexpr uint16_t FirstBroadcastId = 0xFF00;

    CallDispatcher(bool severalPerId, Logger& logger);
    virtual ~CallDispatcher();
    CallDispatcher(const CallDispatcher&) = delete;
    CallDispatcher& operator=(const CallDispatcher&) = delete;

    bool registerFunction(Function* function);
    void unregisterFunction(Function* function);

    const FunctionList& getFunctions(uint16_t id) const;
    // The registered functions when their parameter types are the given ones, else none (logged).
    const FunctionList& getCheckedFunctions(uint16_t id, const char* inType, const char* outType) const;
    Function* findFunction(uint16_t id) const;
    Function* findFunction(uint16_t id, const QString& implementationName) const;
    int checkFunction(const Function* function, const char* inType, const char* outType) const;
    int reportUnimplementedBroadcast(bool noFunction, uint16_t id) const;

    // From encoded records: the output bytes receive the encoded output.
    int call(ClientSessionInfo& session, uint16_t id, const QByteArray& input, QByteArray& output);
    int broadcast(ClientSessionInfo& session, uint16_t id, const QByteArray& input);

    // With records in memory: the registered parameter types must be the given ones.
    int call(ClientSessionInfo& session, uint16_t id);
    template <class In>
    int call(ClientSessionInfo& session, uint16_t id, const In& input);
    template <class Out>
    int callOut(ClientSessionInfo& session, uint16_t id, Out& output);
    template <class In, class Out>
    int call(ClientSessionInfo& session, uint16_t id, const In& input, Out& output);
    int broadcast(ClientSessionInfo& session, uint16_t id);
    template <class In>
    int broadcast(ClientSessionInfo& session, uint16_t id, const In& input);
    // The caller needs the input no more: the last function still registered may take its
    // content (see Handed), those before it read it.
    template <class In>
    int broadcastTaking(ClientSessionInfo& session, uint16_t id, In& input);
    // The function one implementation registered under the ID, where several serve it.
    template <class In>
    int callImplementation(ClientSessionInfo& session, uint16_t id, const QString& implementation, const In& input);
    template <class Out>
    int callImplementationOut(ClientSessionInfo& session, uint16_t id, const QString& implementation, Out& output);

    bool allowsSeveralPerId() const { return _severalPerId; }
    Logger& getLogger() const { return _logger; }

private:
    const FunctionList* lookup(uint16_t id) const;
    // A broadcast walks a copy of the list: a function withdrawn by an earlier one is skipped.
    bool isRegistered(uint16_t id, const Function* function) const;
    void logInvalidParameters(const Function* function, const char* inType, const char* outType) const;
    // The checked function's answer, or the code of the exception it threw.
    template <class Invoke>
    int callChecked(Function* function, const char* inType, const char* outType, Invoke invoke) const;
    // Each checked function still registered in turn; the first failure stands, else the last answer.
    template <class Invoke>
    int broadcastChecked(uint16_t id, const char* inType, const char* outType, Invoke invoke) const;
    // The functions a broadcast walks, copied before the walk: on the stack, as a broadcast
    // rarely reaches more than a few.
    using Snapshot = QVarLengthArray<Function*, 8>;
    // Whether no function after the given place of the walked list is still registered.
    bool isLastRegistered(uint16_t id, const Snapshot& functions, size_t place) const;

    std::unordered_map<uint16_t, FunctionList> _functions;
    bool _severalPerId;
    Logger& _logger;
};

template <class Invoke>
int CallDispatcher::callChecked(Function* function, const char* inType, const char* outType, Invoke invoke) const
{
    const int check = checkFunction(function, inType, outType);
    if (check != 0)
        return check;
    try {
        return invoke(function);
    } catch (const KivException& e) {
        return e.code();
    }
}

template <class Invoke>
int CallDispatcher::broadcastChecked(uint16_t id, const char* inType, const char* outType, Invoke invoke) const
{
    const FunctionList& registered = getCheckedFunctions(id, inType, outType);
    const Snapshot functions(registered.begin(), registered.end());
    int result = reportUnimplementedBroadcast(functions.empty(), id);
    for (size_t i = 0; i < size_t(functions.size()); ++i) {
        Function* function = functions[int(i)];
        if (!isRegistered(id, function))
            continue;
        int r;
        try {
            r = invoke(function, functions, i);
        } catch (const KivException& e) {
            r = e.code();
        }
        if (result >= 0)
            result = r;
    }
    return result;
}

template <class In>
int CallDispatcher::call(ClientSessionInfo& session, uint16_t id, const In& input)
{
    return callChecked(findFunction(id), kivTypeName<In>(), nullptr, [&](Function* function) {
        return static_cast<FunctionBaseIn<In>*>(function)->invoke(session, input);
    });
}

template <class In>
int CallDispatcher::callImplementation(ClientSessionInfo& session, uint16_t id, const QString& implementation,
                                       const In& input)
{
    return callChecked(findFunction(id, implementation), kivTypeName<In>(), nullptr, [&](Function* function) {
        return static_cast<FunctionBaseIn<In>*>(function)->invoke(session, input);
    });
}

template <class Out>
int CallDispatcher::callImplementationOut(ClientSessionInfo& session, uint16_t id, const QString& implementation,
                                          Out& output)
{
    return callChecked(findFunction(id, implementation), nullptr, kivTypeName<Out>(), [&](Function* function) {
        return static_cast<FunctionBaseOut<Out>*>(function)->invoke(session, output);
    });
}

template <class Out>
int CallDispatcher::callOut(ClientSessionInfo& session, uint16_t id, Out& output)
{
    return callChecked(findFunction(id), nullptr, kivTypeName<Out>(), [&](Function* function) {
        return static_cast<FunctionBaseOut<Out>*>(function)->invoke(session, output);
    });
}

template <class In, class Out>
int CallDispatcher::call(ClientSessionInfo& session, uint16_t id, const In& input, Out& output)
{
    return callChecked(findFunction(id), kivTypeName<In>(), kivTypeName<Out>(), [&](Function* function) {
        return static_cast<FunctionBaseInOut<In, Out>*>(function)->invoke(session, input, output);
    });
}

template <class In>
int CallDispatcher::broadcast(ClientSessionInfo& session, uint16_t id, const In& input)
{
    return broadcastChecked(id, kivTypeName<In>(), nullptr, [&](Function* function, const Snapshot&, size_t) {
        return static_cast<FunctionBaseIn<In>*>(function)->invoke(session, input);
    });
}

template <class In>
int CallDispatcher::broadcastTaking(ClientSessionInfo& session, uint16_t id, In& input)
{
    return broadcastChecked(id, kivTypeName<In>(), nullptr, [&](Function* function, const Snapshot& functions, size_t place) {
        auto* typed = static_cast<FunctionBaseIn<In>*>(function);
        return isLastRegistered(id, functions, place) ? typed->invokeTaking(session, input) : typed->invoke(session, input);
    });
}

} // namespace kiv
