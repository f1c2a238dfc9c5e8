#pragma once

#include "runtime/ClientSessionInfo.h"
#include "EventHandling.h"
#include "KivClientExport.h"
#include "kiv.h"

#include <QMutex>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace kiv {

class TechInterface;
class NeighborInterface;
class LocationInterface;
class SessionInterface;
class MonitoringInterface;
class HopscanInterface;
class ServiceDiscoveryInterface;
class EventManagementInterface;
class RegistrationInterface;
class MetadataInterface;
class ThresholdInterface;

KIV_CLIENT_EXPORT int default_kiv_pre_init();
KIV_CLIENT_EXPORT int default_kiv_post_exit();

// The process-wide client: one stub per daemon service, the application's event handling and
// the connection to the daemon.
class KIV_CLIENT_EXPORT KivClient {
public:
    // Work that other parts of the library run when the client stops, before the connection goes.
    class KIV_CLIENT_EXPORT ShutdownCallback {
    public:
        virtual ~ShutdownCallback();
        virtual void operator()(KivClient& client) = 0;
    };
    template <class F>
    class ShutdownCallbackT : public ShutdownCallback {
    public:
        explicit ShutdownCallbackT(F f) : _f(std::move(f)) {}
        void operator()(KivClient& client) override { _f(client); }

    private:
        F _f;
    };

    KivClient();
    ~KivClient();
    KivClient(const KivClient&) = delete;
    KivClient& operator=(const KivClient&) = delete;

    // The started client, or null.
    static KivClient* get() { return _instance.load(); }
    static bool isRunning() { return _running.load(); }

    // Connects, checks the daemon's version; 0 or a negative code.
    int init();
    void shutdown();
    int check_server_version();
    void setupClientSession() {}

    TechInterface* getTech() const { return _tech.get(); }
    NeighborInterface* getNeighbor() const { return _neighbor.get(); }
    LocationInterface* getLocation() const { return _location.get(); }
    SessionInterface* getSession() const { return _session.get(); }
    MonitoringInterface* getMonitoring() const { return _monitoring.get(); }
    HopscanInterface* getHopscan() const { return _hopscan.get(); }
    ServiceDiscoveryInterface* getServiceDiscovery() const { return _serviceDiscovery.get(); }
    RegistrationInterface* getRegistration() const { return _registration.get(); }
    EventManagementInterface* getEventManagment() const { return _eventManagement.get(); }
    MetadataInterface* getMetadata() const { return _metadata.get(); }
    ThresholdInterface* getThreshold() const { return _threshold.get(); }
    EventHandling& getEventHandling() { return _eventHandling; }
    ClientSessionInfo& getClientSession() { return _clientSession; }

    // Any thread; the callbacks run once, in this order, when the client stops.
    template <class F>
    void registerShutdownCallback(F f)
    {
        std::unique_ptr<ShutdownCallback> callback(new ShutdownCallbackT<F>(std::move(f)));
        QMutexLocker lock(&_mutex);
        _shutdownCallbacks.push_back(std::move(callback));
    }

    // The service types of registration requests this application handles (UTF-8 texts).
    void setRegServiceTypesFilter(const kiv_string_list_t& list);
    bool isRegServiceTypeHandled(const QString& type);
    bool isRegServiceTypesFilterSet();

    // True when events of this code reach the application; logs the advice otherwise.
    bool checkEventSubscription(kiv_event event, const char* functionName);

private:
    std::unique_ptr<TechInterface> _tech;
    std::unique_ptr<NeighborInterface> _neighbor;
    std::unique_ptr<LocationInterface> _location;
    std::unique_ptr<SessionInterface> _session;
    std::unique_ptr<MonitoringInterface> _monitoring;
    std::unique_ptr<HopscanInterface> _hopscan;
    std::unique_ptr<ServiceDiscoveryInterface> _serviceDiscovery;
    std::unique_ptr<RegistrationInterface> _registration;
    std::unique_ptr<EventManagementInterface> _eventManagement;
    EventHandling _eventHandling;
    std::unique_ptr<MetadataInterface> _metadata;
    std::unique_ptr<ThresholdInterface> _threshold;
    ClientSessionInfo _clientSession;
    QMutex _mutex;
    QSet<QString> _regServiceTypes;
    std::vector<std::unique_ptr<ShutdownCallback>> _shutdownCallbacks;

    static std::atomic<KivClient*> _instance;
    static std::atomic<bool> _running;
};

} // namespace kiv

extern "C" {
KIV_CLIENT_EXPORT void kiv_client_log_check_initialized(void);
KIV_CLIENT_EXPORT void kiv_client_log_shutdown(void);
}
