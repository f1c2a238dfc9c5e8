#pragma once

#include "yang/UriHandlerFactory.h"

namespace kiv {

// The factory with the bindings of every resource the management plane serves.
class KIV_INFRA_EXPORT CNameUriBinder : public UriHandlerFactory {
public:
    explicit CNameUriBinder(bool absolute = true);
    ~CNameUriBinder() override;

    UriHandlerFactory& getUriHandlersFactory() { return *this; }

private:
    struct Row;
    template <class T>
    Factory& addResource(const Row& row);
    template <class TI, class TO>
    void addRpc(const char* pattern, const char* cnTemplate);
    template <class TI>
    void addRpc(const char* pattern, const char* cnTemplate);

    void setupBindings();
    void setupSessionUris();
    void setupHopscanUris();
    void setupFlowUris();
    void setupMonitoringUris();
    void setupThresholdUris();
    void setupSubscriptionUris();
    void setupClientUris();
};

// The process's binder of relative URIs, the form the MQTT requests name resources in: made on
// first use and kept until the process ends (event-loop thread only).
KIV_INFRA_EXPORT CNameUriBinder& relativeUriBinder();

} // namespace kiv
