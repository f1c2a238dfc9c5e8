// Media session and flow life cycles per second: create a session, create a flow in it, destroy
// the flow, destroy the session. In process through the client dispatcher (the daemon's request
// path without the socket), with management notifications off (no receiver) and on (a
// receiver that takes every document), and over loopback TCP against a kivd process.
#include "BenchDaemon.h"
#include "BuiltIns.h"
#include "core/BasicCppFunctionsHolder.h"
#include "core/ClientManager.h"
#include "core/NotifMsg.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"
#include "core/ServerFactory.h"
#include "xdr/XdrRecord.h"

#include "kiv/FunctionIds.h"

#include "rpc/ClientTcpIpc.h"
#include "config/DynConf.h"
#include "runtime/MainEventLoop.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"
#include "xdr/Tuple.h"
#include "support/RpcTestPeers.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

using namespace kiv;

namespace {

using FlowCreate = Tuple<uint64_t, kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol, kiv_flow_attr_t, bool>;

// `address` is in host order, so 0x0A000001 becomes 10.0.0.1. The whole kiv_netaddr_t is zeroed
// first, so every byte outside the sockaddr_in fields is defined.
kiv_netaddr_t v4(uint32_t address, uint16_t port)
{
    kiv_netaddr_t a;
    std::memset(&a, 0, sizeof a);
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(address);
    return a;
}

// Registered for NotifMsg on the protocol dispatcher when notifications are on. It counts every
// document and its payload bytes for the per-cycle counters.
struct Sink : FunctionsImplementation {
    QString name() const override { return QStringLiteral("sink"); }
    int take(ClientSessionInfo&, const NotifMsg& message)
    {
        bytes += uint64_t(message.payload.size());
        ++documents;
        return 0;
    }
    uint64_t bytes = 0;
    uint64_t documents = 0;
};

// One cycle through encoded requests, as the RPC server hands them on; false on any failure.
bool cycle(CallDispatcher& dispatcher, ClientSessionInfo& client, const QByteArray& sessionAttr)
{
    QByteArray out;
    uint64_t session = 0, flow = 0;
    if (dispatcher.call(client, fid::SessionCreate, sessionAttr, out) != 0 || !decodeXdr(out, session))
        return false;
    // A one-entry property list (codec=opus), so the create request carries non-empty flow
    // attributes.
    kiv_map_item_t item{(unsigned char*)"codec", (unsigned char*)"opus"};
    kiv_flow_attr_t attr{};
    attr.properties = {1, &item};
    const FlowCreate params(session, v4(0x0A000001, 5004), v4(0x0A000002, 5006), KIV_IP_PROTOCOL_UDP, attr, true);
    if (dispatcher.call(client, fid::SessionFlowCreate, encodeXdr(params), out) != 0 || !decodeXdr(out, flow))
        return false;
    // The flow is destroyed before its session. Because && short-circuits, the session destroy
    // does not run if the flow destroy fails.
    return dispatcher.call(client, fid::SessionFlowDestroy, encodeXdr(flow), out) == 0
           && dispatcher.call(client, fid::SessionDestroy, encodeXdr(session), out) == 0;
}

void BM_SessionFlowCycleInProcess(benchmark::State& state)
{
    // Arg 0 runs without a notification receiver and Arg 1 runs with the Sink.
    const bool notifications = state.range(0) != 0;
    QTemporaryDir dir;
    const QString config = bench::writeBenchConfig(dir, "[Loggers]\ndefault=off\n");
    bench::useFreeIpcPort();

    ServerFactoryImpl factory;
    registerBuiltIns(factory);
    runServer(factory, config);
    // A server that did not come up skips the case before anything is timed.
    if (!isServerRunning()) {
        state.SkipWithError("the server did not come up");
        return;
    }
    Sink sink;
    int64_t failures = 0;
    rpctest::inLoop([&] {
        // The holder lives only inside the lambda, so the Sink's registration is gone before
        // runServerShutdown.
        BasicCppFunctionsHolder<BasicFunctionFactory> holder(serverState().protocolManager->getProtocolDispatcher());
        if (notifications)
            holder.add(fid::protocol::NotifMsg, &sink, &Sink::take);
        CallDispatcher& dispatcher = serverState().clientManager->getClientDispatcher();
        ClientSessionInfo client(true);
        kiv_map_item_t item{(unsigned char*)"topic", (unsigned char*)"bench"};
        // The session attributes, one property topic=bench, are encoded once and reused by every
        // cycle.
        const QByteArray sessionAttr = encodeXdr(kiv_session_attr_t{{1, &item}});
        for (auto _ : state)
            if (!cycle(dispatcher, client, sessionAttr))
                ++failures;
    });
    runServerShutdown();
    // Removes KIV_IPC_PORT from the environment after shutdown, so the next case starts without
    // it.
    qunsetenv("KIV_IPC_PORT");
    state.counters["failures"] = double(failures);
    // The number of documents divided by cycles; for example, 2000 documents over 500 cycles gives
    // 4. With notifications off, nothing is registered and this stays 0.
    state.counters["documents/cycle"] = double(sink.documents) / double(state.iterations());
    // Guarded so that a run with no documents reports 0 instead of dividing by zero.
    state.counters["bytes/document"] = sink.documents ? double(sink.bytes) / double(sink.documents) : 0.0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionFlowCycleInProcess)
    ->ArgName("notifications")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
