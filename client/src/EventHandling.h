#pragma once

#include "KivClientExport.h"
#include "rpc/EventHandlingInterface.h"
#include "kiv.h"

#include <QAtomicInt>
#include <QMutex>

#include <memory>

struct event_attr;

namespace kiv {

class ClientEventInterface;
class EventManagementInterface;
class KivClient;

// The application's side of events: the current delivery strategy, the subscriptions at the
// daemon, and the dispatch calls. Strategies are swapped in the event-loop thread.
class KIV_CLIENT_EXPORT EventHandling : public EventHandlingInterface {
public:
    EventHandling(EventManagementInterface& stub, KivClient& client);
    EventHandling(const EventHandling& other);
    EventHandling& operator=(const EventHandling&) = delete;
    ~EventHandling() override;

    int enableEvents(const event_attr& attr);
    int disableEvents();
    int dispatchEvents();
    int timedDispatchEvents(uint64_t timeout);
    void abort();
    bool isEventSubscribed(uint32_t event) const;

    int handleEvent(const kiv_event_notification& notification, uint32_t id) override;
    QString toString() const override;
    uint32_t getId() const override;

private:
    std::shared_ptr<ClientEventInterface> current() const;
    void changeClientEvent(std::shared_ptr<ClientEventInterface> strategy);
    int unsubscribe();

    EventManagementInterface& _stub;
    KivClient& _client;
    mutable QMutex _strategyMutex;
    std::shared_ptr<ClientEventInterface> _strategy;
    QAtomicInt _dispatchCounter;
};

} // namespace kiv
