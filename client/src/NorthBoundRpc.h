#pragma once

#include "rpc/BaseRpc.h"
#include "KivClientExport.h"
#include "kiv.h"

namespace kiv {

// The client's RPC endpoint: answers go to the waiting callers, event messages to the
// application's event handling, and a lost connection becomes the daemon-gone event.
class KIV_CLIENT_EXPORT NorthBoundRpc : public BaseClientRpc {
public:
    explicit NorthBoundRpc(BaseIpc* channel);
    ~NorthBoundRpc() override;

    void ipcError(int code, const QString& text) override;
    void onMessage(const RpcMsg& message) override;

    // -3 unless the message is an event for listener id; -1 when its record cannot be decoded
    // (the notification is then empty); else 0.
    static int eventUnmarshall(uint32_t id, const RpcMsg& message, kiv_event_notification& notification);
};

} // namespace kiv
