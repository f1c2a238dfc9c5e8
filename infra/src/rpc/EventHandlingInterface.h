#pragma once

#include <QString>

#include <cstdint>

struct kiv_event_notification;

namespace kiv {

// Where events for one client go: the daemon's RPC endpoint of that client, or the client
// library's own event handling.
class EventHandlingInterface {
public:
    virtual ~EventHandlingInterface() = default;
    // subId is the subscription id the event travels with (RPC header bytes 7-10).
    virtual int handleEvent(const kiv_event_notification& notification, uint32_t subId) = 0;
    virtual QString toString() const = 0;
    virtual uint32_t getId() const = 0;
};

} // namespace kiv
