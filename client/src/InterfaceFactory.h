/*
 * Declares an abstract factory with one create method per daemon service interface, and
 * InterfaceFactoryImpl, its concrete form, reached through a static instance. Each create call
 * returns a fresh heap object. KivClient keeps the results in unique_ptr members and reaches the
 * services only through these interface pointers.
 */
#pragma once

#include "KivClientExport.h"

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

// Builds the client's service stubs; the caller owns what it gets.
class KIV_CLIENT_EXPORT InterfaceFactory {
public:
    // Virtual so a factory can be deleted through a base pointer, whichever subclass it is.
    virtual ~InterfaceFactory();
    // Every create method is pure, so any subclass must provide all eleven.
    virtual TechInterface* createTech() = 0;
    virtual NeighborInterface* createNeighbor() = 0;
    virtual LocationInterface* createLocation() = 0;
    virtual SessionInterface* createSession() = 0;
    virtual MonitoringInterface* createMonitoring() = 0;
    virtual HopscanInterface* createHopscan() = 0;
    virtual ServiceDiscoveryInterface* createServiceDiscovery() = 0;
    virtual EventManagementInterface* createEventManagment() = 0;
    virtual RegistrationInterface* createRegistration() = 0;
    virtual MetadataInterface* createMetadata() = 0;
    virtual ThresholdInterface* createThreshold() = 0;
};

// The stubs of this library, each a remote call per operation.
class KIV_CLIENT_EXPORT InterfaceFactoryImpl : public InterfaceFactory {
public:
    // Shared by every caller. The class declares no data members, so the object holds no state.
    static InterfaceFactoryImpl instance;

    TechInterface* createTech() override;
    NeighborInterface* createNeighbor() override;
    LocationInterface* createLocation() override;
    SessionInterface* createSession() override;
    MonitoringInterface* createMonitoring() override;
    HopscanInterface* createHopscan() override;
    ServiceDiscoveryInterface* createServiceDiscovery() override;
    EventManagementInterface* createEventManagment() override;
    RegistrationInterface* createRegistration() override;
    MetadataInterface* createMetadata() override;
    ThresholdInterface* createThreshold() override;
};

} // namespace kiv
