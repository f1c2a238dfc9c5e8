#pragma once

// A VORP manager's responder observer without the path-trace service: every responder session
// is admitted and answers as the service's would, for peers and benches that run the transport
// on its own.
#include "pathtrace/HSResponderSession.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/VORPManager.h"

#include "core/CallDispatcher.h"

#include <memory>

namespace hstest {

struct StandaloneResponders : kiv::VORPResponderBase {
    StandaloneResponders(kiv::CallDispatcher& client, kiv::VORPManager& vorp)
        : client(client)
        , vorp(vorp)
    {
    }
    kiv::VORPClientBase* createResponderSession(kiv::VORPSession* session) override
    {
        statistics->increment(kiv::HopscanStatistics::ResponderSessions);
        return new kiv::HSResponderSession(client, serviceClient, statistics, vorp, session);
    }
    kiv::CallDispatcher& client;
    kiv::VORPManager& vorp;
    kiv::ClientSessionInfo serviceClient{false};
    std::shared_ptr<kiv::HopscanStatistics> statistics = std::make_shared<kiv::HopscanStatistics>();
};

} // namespace hstest
