#pragma once

#include "core/FiveTuple.h"
#include "core/ManagementHelper.h"

#include "kiv.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/ZephlaneFlows.h"

#include <QString>

namespace kiv {

class Flow;

// The flows module: every flow of the daemon, read by handle or by 5-tuple (either direction),
// with its attributes and metadata. Any station may read any flow; nothing is written.
class FlowManagementHelper : public ManagementHelper {
public:
    explicit FlowManagementHelper(ManagementRegistry& registry);

    kiv_err_t getFlows(ClientSessionInfo& station, const CommonName& name, zf::Flows& flows);
    kiv_err_t getFlowElement(ClientSessionInfo& station, const CommonName& name,
                             zf::FlowListGrouping::FlowElement& element);
    kiv_err_t getFlowAttributes(ClientSessionInfo& station, const CommonName& name,
                                zf::FlowListGrouping::FlowElement::FlowAttributes& attributes);

    // A flow named by a common name's flow-element.
    struct FlowLookup {
        QString attributesName; // the flow's flow-attributes resource
        FiveTuple tuple;        // as the request named it (the flow's own for the handle form)
        Flow* flow = nullptr;   // borrowed
        kiv_err_t result = KIV_OK;
    };
    // Five parameters (addresses, ports, "tcp" or "udp") or one (the handle).
    static FlowLookup resolveFlowCN(const CommonName& name);

private:
    static FlowLookup getFlowFromCN(const CommonNameElement& element);
    static FlowLookup getFlowFromHandleCN(const CommonNameElement& element);
};

} // namespace kiv
