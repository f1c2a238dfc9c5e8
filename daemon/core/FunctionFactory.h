/*
 * Builds Function wrappers from member functions of an implementing object, picking the wrapper by
 * the member's parameter list through overload resolution. Each create returns an object made with
 * new, which the caller owns. The object is cast to the member's class, so a member inherited from
 * a base class can be registered on a derived object.
 */
#pragma once

#include "core/Function.h"

#include "log/Logger.h"

namespace kiv {

// Builds plain wrappers with the decode flag clear: internal operations between services and
// protocols.
class BasicFunctionFactory {
public:
    // Obj and Impl differ when the member is declared in a base of the object's class; the
    // static_cast makes that conversion.
    template <class Obj, class Impl>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&))
    {
        return new FunctionNone<Impl>(static_cast<Impl*>(object), id, member);
    }
    template <class Obj, class Impl, class In>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&, const In&))
    {
        return new FunctionIn<Impl, In>(static_cast<Impl*>(object), id, member, false);
    }
    // Only this factory has an overload for members taking Handed, so only here can a function
    // keep its input.
    template <class Obj, class Impl, class In>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&, Handed<In>))
    {
        return new FunctionHandedIn<Impl, In>(static_cast<Impl*>(object), id, member, false);
    }
    template <class Obj, class Impl, class Out>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&, Out&))
    {
        return new FunctionOut<Impl, Out>(static_cast<Impl*>(object), id, member);
    }
    template <class Obj, class Impl, class In, class Out>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&, const In&, Out&))
    {
        return new FunctionInOut<Impl, In, Out>(static_cast<Impl*>(object), id, member, false);
    }
};

// Builds the logging wrappers (logger "server.ipc.params") with the decode flag set: the
// client-visible operations, whose null strings arrive as empty ones. Operations without
// parameters are not wrapped.
class LoggableFunctionFactory {
public:
    // The logger is looked up once per factory, and every function it builds refers to it.
    LoggableFunctionFactory()
        : _logger(LoggerRepository::getLogger("server.ipc.params"))
    {
    }
    template <class Obj, class Impl>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&))
    {
        return new FunctionNone<Impl>(static_cast<Impl*>(object), id, member);
    }
    template <class Obj, class Impl, class In>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&, const In&))
    {
        // The decode flag is true in each of this factory's overloads that decode input.
        return new LoggableFunctionIn<FunctionIn<Impl, In>>(_logger, static_cast<Impl*>(object), id, member, true);
    }
    template <class Obj, class Impl, class Out>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&, Out&))
    {
        return new LoggableFunctionOut<FunctionOut<Impl, Out>>(_logger, static_cast<Impl*>(object), id, member);
    }
    template <class Obj, class Impl, class In, class Out>
    Function* create(uint16_t id, Obj* object, int (Impl::*member)(ClientSessionInfo&, const In&, Out&))
    {
        // The wrapped type is the same concrete template the basic factory builds, so only logging
        // and the decode flag differ.
        return new LoggableFunctionInOut<FunctionInOut<Impl, In, Out>>(_logger, static_cast<Impl*>(object), id,
                                                                       member, true);
    }

private:
    Logger& _logger;
};

} // namespace kiv
