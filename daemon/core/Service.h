#pragma once

#include "core/BasicCppFunctionsHolder.h"
#include "core/ClientManager.h"
#include "core/FunctionsImplementation.h"
#include "core/ProtocolManager.h"

namespace kiv {

// Base of the client-facing services. A service that marks itself failed while it is built is
// treated as not created.
class Service : public FunctionsImplementation {
public:
    Service(ClientManager& clientManager, ProtocolManager& protocolManager)
        : _clientManager(clientManager)
        , _protocolDispatcher(protocolManager.getProtocolDispatcher())
        , _clientDispatcher(clientManager.getClientDispatcher())
    {
    }
    virtual void markFailed() { _failed = true; }
    bool isFailed() const { return _failed; }

protected:
    ClientManager& _clientManager;
    CallDispatcher& _protocolDispatcher;
    CallDispatcher& _clientDispatcher;
    bool _failed = false;
};

// A service with its two holders: client-visible operations (logged calls) on the client
// dispatcher, internal ones on the protocol manager's service dispatcher. Both are withdrawn
// when the service goes.
template <class ClientHolder, class InternalHolder>
class ServiceImplT : public Service {
public:
    ServiceImplT(ClientManager& clientManager, ProtocolManager& protocolManager)
        : Service(clientManager, protocolManager)
        , _clientFunctions(clientManager.getClientDispatcher())
        , _internalFunctions(protocolManager.getServiceDispatcher())
    {
    }

protected:
    ClientHolder _clientFunctions;
    InternalHolder _internalFunctions;
};

using ServiceImpl =
    ServiceImplT<BasicCppFunctionsHolder<LoggableFunctionFactory>, BasicCppFunctionsHolder<BasicFunctionFactory>>;

} // namespace kiv
