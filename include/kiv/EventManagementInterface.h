#pragma once

struct kiv_event_subscription_list;

namespace kiv {

class ClientSessionInfo;

// Event subscriptions of a client: function 0xFD01 (subscribe list) and 0xFD02 (unsubscribe all).
class EventManagementInterface {
public:
    virtual ~EventManagementInterface() = default;
    virtual int subscribe(ClientSessionInfo& session, const kiv_event_subscription_list& list) = 0;
    virtual int unsubscribeAll(ClientSessionInfo& session) = 0;
};

} // namespace kiv
