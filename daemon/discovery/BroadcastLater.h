#pragma once

#include "core/CallDispatcher.h"

#include "runtime/ClientSessionInfo.h"
#include "runtime/MainEventLoop.h"
#include "xdr/XdrRecord.h"

#include <cstdint>

namespace kiv {

// A backend's report to the service, broadcast on a later turn of the event loop so that the
// service never runs inside the backend's own callback. It holds its own copy of the record and
// the id of the client that asked, looked up when it runs.
template <class T>
class BroadcastLater : public MainEventLoop::Runnable {
public:
    // What a report does when its client has gone meanwhile: results and completions still
    // clear the service's tables (under a passing internal session); what lives in the client's
    // session only is dropped.
    enum class ClientGone { UseInternalSession, Drop };

    // False (nothing posted) when the record cannot be copied.
    static bool post(CallDispatcher& dispatcher, uint16_t id, const T& record, quint32 clientId,
                     ClientGone whenGone = ClientGone::UseInternalSession)
    {
        auto* runnable = new BroadcastLater(dispatcher, id, clientId, whenGone);
        if (!copyXdrRecord(record, runnable->_record.value)) {
            delete runnable;
            return false;
        }
        MainEventLoop::runLater(runnable);
        return true;
    }

    void run() override
    {
        if (ClientSessionInfo* client = ClientSessionInfo::getClientSessionInfo(_clientId)) {
            _dispatcher.broadcast(*client, _id, _record.value);
            return;
        }
        if (_whenGone == ClientGone::Drop)
            return;
        ClientSessionInfo passing(false);
        _dispatcher.broadcast(passing, _id, _record.value);
    }

private:
    BroadcastLater(CallDispatcher& dispatcher, uint16_t id, quint32 clientId, ClientGone whenGone)
        : _dispatcher(dispatcher)
        , _id(id)
        , _clientId(clientId)
        , _whenGone(whenGone)
    {
    }

    CallDispatcher& _dispatcher;
    uint16_t _id;
    quint32 _clientId;
    ClientGone _whenGone;
    XdrRecord<T> _record;
};

} // namespace kiv
