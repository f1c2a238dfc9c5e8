/*
 * Serves the flows part of the management tree, which is read-only. The constructor registers
 * getters for the flow list, for one flow element and for its attributes. Each element is named
 * either by five key parts or by one handle. resolveFlowCN picks the form by the number of parts.
 * It finds the Flow either by primary-flow lookup on the 5-tuple, trying both directions, or
 * through the handle registry. The getters then fill the YANG nodes from that flow. Failures come
 * back in FlowLookup.result, and the getters return that value as it is.
 */
#include "metadata/FlowManagementHelper.h"

#include "metadata/FlowMetadata.h"

#include "core/Flow.h"
#include "core/FlowTupleEntry.h"
#include "core/HandleManager.h"
#include "core/ManagementRegistry.h"
#include "core/MediaSession.h"

#include "capi/NetAddr.h"
#include "log/Logger.h"
#include "yang/IetfInetTypes.h"
#include "yang/YangUtils.h"

namespace kiv {

namespace {

const QString flowsName = QStringLiteral("session/flows");

QString attributesNameOf(const Flow& flow)
{
    // The handle is printed in decimal, so handle 0x1a gives
    // "session/flows/flow-element[26]/flow-attributes".
    return QStringLiteral("session/flows/flow-element[%1]/flow-attributes").arg(flow.getHandle());
}

// A plain IPv4 or IPv6 address. A zone or brackets name no flow: the flows' 5-tuples hold
// neither, so such a text is refused rather than matched without its zone.
bool parseAddress(const QString& text, QHostAddress& address)
{
    // Brackets and zones are refused before parsing, so "[::1]" or "fe80::1%eth0" never reaches
    // QHostAddress.
    if (text.contains(QLatin1Char('%')) || text.contains(QLatin1Char('[')) || text.contains(QLatin1Char(']')))
        return false;
    // The text must pass the YANG address syntax check first. The family test then also rejects
    // text that QHostAddress could not parse, since that leaves the protocol unknown.
    if (!inet::Ipv4AddressPr::check(text) && !inet::Ipv6AddressPr::check(text))
        return false;
    address = QHostAddress(text);
    const auto family = address.protocol();
    return family == QAbstractSocket::IPv4Protocol || family == QAbstractSocket::IPv6Protocol;
}

bool parsePort(const QString& text, quint16& port)
{
    bool ok = false;
    // Example: "443" is accepted. "70000" is over the range, and "" or "-1" fails toUInt.
    const uint value = text.toUInt(&ok, 10);
    if (!ok || value > 65535)
        return false;
    port = quint16(value);
    return true;
}

FiveTuple reversed(const FiveTuple& tuple)
{
    // Source and destination are swapped and the protocol is kept, so a request that names the
    // reply direction still finds the flow.
    return FiveTuple(tuple.getDestination(), tuple.getSource(), tuple.getProtocol());
}

FlowManagementHelper::FlowLookup refused(const char* line)
{
    // Each refusal is logged once and returns with a null flow and KIV_ERR_INVALID_PARAMETER,
    // which the getters return.
    log_error(QLatin1String(line));
    FlowManagementHelper::FlowLookup lookup;
    lookup.result = KIV_ERR_INVALID_PARAMETER;
    return lookup;
}

} // namespace

FlowManagementHelper::FlowManagementHelper(ManagementRegistry& registry)
    : ManagementHelper(QStringLiteral("SESSION_SERVICE"), registry)
{
    // The index lists give the shapes of a flow-element name: five key parts for the 5-tuple form,
    // or one for the handle form. Both forms are registered for the element and for its
    // attributes.
    registry.registerGet(flowsName, CommonName::SameShape, this, &FlowManagementHelper::getFlows);
    registry.registerGet(QStringLiteral("session/flows/flow-element[0,1,2,3,4]"), CommonName::SameShape, this,
                         &FlowManagementHelper::getFlowElement);
    registry.registerGet(QStringLiteral("session/flows/flow-element[0]"), CommonName::SameShape, this,
                         &FlowManagementHelper::getFlowElement);
    registry.registerGet(QStringLiteral("session/flows/flow-element[0,1,2,3,4]/flow-attributes"),
                         CommonName::SameShape, this, &FlowManagementHelper::getFlowAttributes);
    registry.registerGet(QStringLiteral("session/flows/flow-element[0]/flow-attributes"), CommonName::SameShape,
                         this, &FlowManagementHelper::getFlowAttributes);
}

FlowManagementHelper::FlowLookup FlowManagementHelper::getFlowFromCN(const CommonNameElement& element)
{
    QHostAddress sourceAddress, destinationAddress;
    quint16 sourcePort = 0, destinationPort = 0;
    // The parts are read in this order: source address, source port, destination address,
    // destination port, protocol. The first part that fails stops the lookup.
    if (!parseAddress(element.at(0), sourceAddress))
        return refused("getFlowFromCN: could not get source address");
    if (!parsePort(element.at(1), sourcePort))
        return refused("getFlowFromCN: could not get source port");
    if (!parseAddress(element.at(2), destinationAddress))
        return refused("getFlowFromCN: could not get destination address");
    if (!parsePort(element.at(3), destinationPort))
        return refused("getFlowFromCN: could not get destination port");
    zb::IpProtocol yangProtocol;
    // The protocol text is read as the YANG enum and then converted to the daemon's protocol type.
    // Either step can refuse it.
    if (!zb::fromStringIpProtocol(element.at(4), yangProtocol))
        return refused("getFlowFromCN: could not get protocol");
    kiv_ip_protocol protocol;
    if (!yangutils::yangIpProtocolToKivIpProtocol(yangProtocol, protocol))
        return refused("getFlowFromCN: could not convert yang protocol");

    FlowLookup lookup;
    lookup.tuple = FiveTuple(NetAddr(sourcePort, sourceAddress), NetAddr(destinationPort, destinationAddress), protocol);
    // If the flow is only found through the reversed tuple, lookup.tuple still keeps the direction
    // the request named. getFlowElement reports that direction.
    Flow* flow = Flow::findPrimaryFlow(lookup.tuple);
    if (!flow)
        flow = Flow::findPrimaryFlow(reversed(lookup.tuple));
    if (!flow) {
        // The tuple is cleared when nothing is found, so a failed lookup carries no partial
        // result.
        lookup.tuple = FiveTuple();
        lookup.result = KIV_ERR_RESOURCE_NOT_FOUND;
        return lookup;
    }
    lookup.flow = flow;
    lookup.attributesName = attributesNameOf(*flow);
    return lookup;
}

FlowManagementHelper::FlowLookup FlowManagementHelper::getFlowFromHandleCN(const CommonNameElement& element)
{
    // Both an empty element and non-numeric text give handle 0, because toULongLong returns 0 when
    // it fails. Either way the handle goes to findAnywhere.
    const Handle handle = element.isEmpty() ? 0 : element.first().toULongLong(nullptr, 10);
    FlowLookup lookup;
    Flow* flow = HandleManager<Flow>::findAnywhere(handle);
    if (!flow) {
        log_error(QStringLiteral("getFlowFromHandleCN: Could not find flow for handle 0x") + QString::number(handle, 16));
        lookup.result = KIV_ERR_INVALID_HANDLE;
        return lookup;
    }
    lookup.flow = flow;
    lookup.tuple = flow->getFiveTuple();
    lookup.attributesName = attributesNameOf(*flow);
    return lookup;
}

FlowManagementHelper::FlowLookup FlowManagementHelper::resolveFlowCN(const CommonName& name)
{
    // The registry lets only names of the registered shapes through; anything else is no flow.
    if (name.size() < 3) {
        FlowLookup lookup;
        lookup.result = KIV_ERR_INVALID_PARAMETER;
        return lookup;
    }
    const CommonNameElement& element = name.at(2);
    // Any part count other than five takes the handle form, which reads only the first part.
    return element.size() == 5 ? getFlowFromCN(element) : getFlowFromHandleCN(element);
}

kiv_err_t FlowManagementHelper::getFlows(ClientSessionInfo&, const CommonName&, zf::Flows& flows)
{
    QList<YangLink> links;
    // One link per flow, named by handle, so every entry resolves through the handle form of
    // getFlowElement.
    for (const Flow* flow : HandleManager<Flow>::allObjects(false))
        links.append(YangLink(QStringLiteral("session/flows/flow-element[%1]").arg(flow->getHandle())));
    flows.getFlowListGrouping().setFlowElementLinks(links);
    return KIV_OK;
}

kiv_err_t FlowManagementHelper::getFlowElement(ClientSessionInfo&, const CommonName& name,
                                               zf::FlowListGrouping::FlowElement& element)
{
    const FlowLookup lookup = resolveFlowCN(name);
    if (lookup.result < 0)
        return lookup.result;
    // This fails when the tuple has no YANG flow descriptor form, and the element is then left
    // partly filled.
    if (!lookup.tuple.toYangFlowDescriptor(element.getFlowDescriptorGrouping()))
        return KIV_ERR_FAILED;
    element.setFlowAttributesLink(YangLink(lookup.attributesName));
    element.getSessionIdGrouping().setSessionId(lookup.flow->getSessionHandle());
    element.getFlowIdGrouping().setFlowId(lookup.flow->getHandle());
    // A flow that is not read-write also reports the handle of the primary flow with the same
    // 5-tuple, if there is one.
    if (!lookup.flow->isReadWrite()) {
        if (const Flow* primary = Flow::findPrimaryFlow(lookup.flow->getFiveTuple()))
            element.setObservedFlowId(primary->getHandle());
    }
    return KIV_OK;
}

kiv_err_t FlowManagementHelper::getFlowAttributes(ClientSessionInfo&, const CommonName& name,
                                                  zf::FlowListGrouping::FlowElement::FlowAttributes& attributes)
{
    const FlowLookup lookup = resolveFlowCN(name);
    if (lookup.result < 0)
        return lookup.result;
    // The interval and properties come from the flow's tuple entry. The metadata comes from
    // flowMetadataToYang, whose result is returned.
    const FlowTupleEntry& entry = lookup.flow->getEntry();
    attributes.setMinimumMonInterval(getAcquisitionInterval(entry));
    fillProperties(getFlowAttrProperties(entry), attributes.getPropertiesGrouping());
    return flowMetadataToYang(*lookup.flow, attributes.getMetadataGrouping());
}

} // namespace kiv
