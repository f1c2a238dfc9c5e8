#pragma once

// Clients of an RPC server of this process over real loopback connections, as the daemon sees
// them: each accepted connection gets the daemon's own endpoint, session and subscriptions. A
// test resets a client's connection to play a killed application: what the daemon writes to it
// next fails inside the write. Everything runs on the calling thread's event loop (the daemon's
// loop adopts it when none runs yet).
#include "core/CallDispatcher.h"
#include "core/ServerIpc.h"
#include "core/ServerRpc.h"
#include "core/SubscriptionManager.h"

#include "rpc/SocketConfiguration.h"
#include "runtime/ClientSessionInfo.h"
#include "runtime/MainEventLoop.h"
#include "xdr/XdrRecord.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kivtest {

class LoopbackClients {
public:
    explicit LoopbackClients(kiv::CallDispatcher& dispatcher)
    {
        if (!kiv::MainEventLoop::getThread()) {
            kiv::MainEventLoop::switchToUsingMainThread(true);
            _adoptedLoop = true;
        }
        _ipc = new kiv::ServerTcpIpc(kiv::SocketConfiguration::instance);
        _rpc = std::make_unique<Rpc>(_ipc, dispatcher);
        // Port 0 would be the daemon's default port: ask the system for a free one.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(probe);
        EXPECT_TRUE(_ipc->listen(QHostAddress(QHostAddress::LocalHost), ntohs(a.sin_port)));
        _port = _ipc->serverPort();
    }
    ~LoopbackClients()
    {
        for (auto& entry : _fds)
            ::close(entry.second);
        _rpc.reset(); // the server and the endpoints still open go with it
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (_adoptedLoop)
            kiv::MainEventLoop::switchToUsingMainThread(false);
    }
    LoopbackClients(const LoopbackClients&) = delete;
    LoopbackClients& operator=(const LoopbackClients&) = delete;

    // A new connected client: the session the daemon keeps for it, or null.
    kiv::ClientSessionInfo* connect()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(_port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return nullptr;
        }
        _rpc->last = nullptr;
        if (!until([this] { return _rpc->last != nullptr; })) {
            ::close(fd);
            return nullptr;
        }
        kiv::ClientSessionInfo* session = _rpc->last;
        _fds[session->getId()] = fd;
        return session;
    }

    // Subscribes the client to the codes (subscription id 1), as its 0xFD01 call would.
    static int subscribe(kiv::CallDispatcher& dispatcher, kiv::ClientSessionInfo& client, std::vector<uint32_t> codes)
    {
        std::vector<kiv_event_subscription> subs;
        for (uint32_t c : codes)
            subs.push_back(kiv_event_subscription{kiv_event(c), 0});
        kiv_event_subscription_list list{1, subs.size(), subs.data()};
        return dispatcher.call(client, kiv::SubscriptionManager::SubscribeId, list);
    }

    // Ends the client's connection with a reset, as the kernel does for a killed process that
    // left unread bytes. Events are not processed: the daemon learns of it when it next writes
    // to the client, or reads.
    void reset(const kiv::ClientSessionInfo& client)
    {
        auto it = _fds.find(client.getId());
        ASSERT_NE(it, _fds.end());
        linger l{1, 0};
        ::setsockopt(it->second, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(it->second);
        _fds.erase(it);
        QThread::msleep(5); // the reset crosses the loopback
    }

    // Processes events until the daemon has let the client go (at most 5 s).
    static bool waitGone(uint32_t clientId)
    {
        return until([clientId] { return kiv::ClientSessionInfo::getClientSessionInfo(clientId) == nullptr; });
    }

    size_t endpointCount() const { return _rpc->endpointCount(); }

private:
    struct Rpc : kiv::ServerRpcCallDispatcher {
        using kiv::ServerRpcCallDispatcher::ServerRpcCallDispatcher;
        kiv::ServerRpcEndpoint* createEndpoint(kiv::BaseIpc* channel) override
        {
            kiv::ServerRpcEndpoint* endpoint = kiv::ServerRpcCallDispatcher::createEndpoint(channel);
            last = &endpoint->getSession();
            return endpoint;
        }
        kiv::ClientSessionInfo* last = nullptr;
    };

    static sockaddr_in loopback(quint16 port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    static bool until(const std::function<bool()>& done)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > 5000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QThread::msleep(2);
        }
        return true;
    }

    bool _adoptedLoop = false;
    kiv::ServerTcpIpc* _ipc = nullptr;
    std::unique_ptr<Rpc> _rpc;
    quint16 _port = 0;
    std::map<uint32_t, int> _fds;
};

} // namespace kivtest
