// The server side of the tests' stand-in peers: channels accepted from a listening socket, each
// with the endpoint that answers on it, owned together and deleted once the client goes away.
#pragma once

#include "rpc/SocketIpc.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>
#include <utility>

namespace testpeers {

// A server-side channel: the peer's close tells the owner, which deletes it later.
template <class Base>
class ServerChannel : public Base {
public:
    ServerChannel(QObject* owner, std::function<void(kiv::SocketIpc*)> onClosed)
        : Base("server.ipc", owner), _onClosed(std::move(onClosed))
    {
    }
    void remoteHostClosed() override
    {
        if (!this->getSocket())
            return;
        delete this->takeSocket();
        _onClosed(this);
    }

private:
    std::function<void(kiv::SocketIpc*)> _onClosed;
};

template <class Endpoint>
using ChannelEndpoints = QHash<kiv::SocketIpc*, Endpoint*>;

template <class Endpoint>
void adoptChannel(ChannelEndpoints<Endpoint>& endpoints, kiv::SocketIpc* channel, Endpoint* endpoint)
{
    endpoints.insert(channel, endpoint);
    // Bytes may have come with the connection.
    QTimer::singleShot(0, channel, [channel] { channel->readPending(); });
}

// Called from inside the channel's own slots: it goes on a later turn of the owner's loop.
template <class Endpoint>
void dropChannelLater(QObject* owner, ChannelEndpoints<Endpoint>& endpoints, kiv::SocketIpc* channel)
{
    QTimer::singleShot(0, owner, [&endpoints, channel] {
        auto it = endpoints.find(channel);
        if (it == endpoints.end())
            return;
        delete it.value();
        endpoints.erase(it);
        delete channel;
    });
}

template <class Endpoint>
void deleteChannels(ChannelEndpoints<Endpoint>& endpoints)
{
    for (auto it = endpoints.begin(); it != endpoints.end(); ++it) {
        delete it.value();
        delete it.key();
    }
}

} // namespace testpeers
