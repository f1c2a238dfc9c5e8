/*
 * Implements the factory with one private stub class per service interface. Each stub method
 * forwards its input and output records to a remote call under a fixed function ID and returns
 * that call's integer code unchanged. The StubCall.h helpers are picked by argument shape: callIn
 * takes only an input, callOut only an output, callInOut both and callNone neither, while
 * callAsync carries MonitoringStub::setStats. The ClientSessionInfo argument is unnamed in every
 * method and never used. The factory methods allocate a new stub on each call and leave deletion
 * to the caller.
 */
#include "InterfaceFactory.h"

#include "StubCall.h"
#include "kiv/EventManagementInterface.h"
#include "kiv/HopscanInterface.h"
#include "kiv/LocationInterface.h"
#include "kiv/MetadataInterface.h"
#include "kiv/MonitoringInterface.h"
#include "kiv/NeighborInterface.h"
#include "kiv/RegistrationInterface.h"
#include "kiv/ServiceDiscoveryInterface.h"
#include "kiv/SessionInterface.h"
#include "kiv/TechInterface.h"
#include "kiv/ThresholdInterface.h"

// Every operation is one remote call under its function ID; the stubs hold no state.

namespace kiv {

using stub::callAsync;
using stub::callIn;
using stub::callInOut;
using stub::callNone;
using stub::callOut;
using CSI = ClientSessionInfo;

namespace {

// Enabling or disabling a protocol may take the daemon a while.
constexpr size_t ProtocolStatusTimeoutMs = 10000;

// Its IDs come from three ranges. 0xFD01 and 0xFD02 belong to EventManagmentStub, so a new Tech
// operation must not take those.
class TechStub : public TechInterface {
public:
    // The ID is the only operation selector passed to the helper, so it must stay paired with this
    // record type. Swapping IDs between methods would send a record to a different daemon
    // operation.
    int test(CSI&, const kiv_test_data_t& in) override { return callIn(0xFF01, in); }
    int getVersion(CSI&, kiv_version_t& out) override { return callOut(0x0301, out); }
    int checkVersion(CSI&, const kiv_version_t& in) override { return callIn(0x0302, in); }
    int configureLogger(CSI&, const kiv_logger_config_t& in) override { return callIn(0xFD03, in); }
    int logGetLogs(CSI&, kiv_log_info_list_t& out) override { return callOut(0xFD04, out); }
    int getProtocols(CSI&, kiv_proto_list_t& out) override { return callOut(0xFD05, out); }
    // Its own time-out: concurrent calls keep the endpoint's.
    int setProtocolStatus(CSI&, const kiv_proto_set_status_params_t& in) override
    {
        // The third argument replaces the helper's time-out with ProtocolStatusTimeoutMs, 10000 ms
        // or 10 seconds. Every other method here omits it.
        return callIn(0xFD06, in, ProtocolStatusTimeoutMs);
    }
    int setAppId(CSI&, const kiv_set_app_id_params_t& in) override { return callIn(0xFD07, in); }
    int setClientAttributes(CSI&, const kiv_set_client_attributes_t& in) override { return callIn(0xFD08, in); }
    int getClientAttributes(CSI&, kiv_client_attr_t& out) override { return callOut(0xFD09, out); }
};

class NeighborStub : public NeighborInterface {
public:
    int getNeighbors(CSI&, kiv_nghbr_list_t& out) override { return callOut(0x0101, out); }
    // getNeighborByIf sends a 64-bit value and receives a whole neighbor list, the same list type
    // that getNeighbors returns.
    int getNeighborByIf(CSI&, const uint64_t& in, kiv_nghbr_list_t& out) override { return callInOut(0x0102, in, out); }
    int getEndpointInfo(CSI&, kiv_endpoint_info_t& out) override { return callOut(0x0103, out); }
    int setEndpointInfo(CSI&, const kiv_endpoint_info_t& in) override { return callIn(0x0104, in); }
    int setAppInfo(CSI&, const kiv_app_info_impl_t& in) override { return callIn(0x0105, in); }
    int getAppTlvs(CSI&, kiv_app_spec_tlv_list_t& out) override { return callOut(0x0106, out); }
    int setAppTlvs(CSI&, const kiv_app_spec_tlv_list_t& in) override { return callIn(0x0107, in); }
    int setSnmpInfo(CSI&, const kiv_nghbr_snmp_info_t& in) override { return callIn(0x0108, in); }
};

class LocationStub : public LocationInterface {
public:
    int getAll(CSI&, kiv_location_list_t& out) override { return callOut(0x0201, out); }
    int getBest(CSI&, kiv_location_t& out) override { return callOut(0x0202, out); }
};

// IDs here are not in method order: sessionSetAttr and sessionGetAttr take 0x040C and 0x040D,
// after the flow operations' 0x0405 to 0x040B.
class SessionStub : public SessionInterface {
public:
    // The 64-bit value that sessionCreate writes to out has the same type that the start, end,
    // destroy and attribute methods take as input.
    int sessionCreate(CSI&, const kiv_session_attr_t& in, uint64_t& out) override { return callInOut(0x0401, in, out); }
    int sessionDestroy(CSI&, const uint64_t& in) override { return callIn(0x0402, in); }
    int sessionSetAttr(CSI&, const HandleAttrParams& in) override { return callIn(0x040C, in); }
    int sessionGetAttr(CSI&, const uint64_t& in, kiv_session_attr_t& out) override { return callInOut(0x040D, in, out); }
    int sessionStart(CSI&, const uint64_t& in) override { return callIn(0x0403, in); }
    int sessionEnd(CSI&, const uint64_t& in) override { return callIn(0x0404, in); }
    int sessionGetFlows(CSI&, const uint64_t& in, kiv_flow_list_t& out) override { return callInOut(0x0405, in, out); }
    // sessionFlowCreate takes a parameter struct and, like sessionCreate, yields a 64-bit value
    // through out.
    int sessionFlowCreate(CSI&, const FlowCreateParams& in, uint64_t& out) override { return callInOut(0x0406, in, out); }
    int sessionFlowDestroy(CSI&, const uint64_t& in) override { return callIn(0x0407, in); }
    int sessionFlowGetSession(CSI&, const uint64_t& in, uint64_t& out) override { return callInOut(0x0408, in, out); }
    int sessionFlowGet5Tuple(CSI&, const uint64_t& in, FiveTupleParams& out) override { return callInOut(0x0409, in, out); }
    int sessionFlowSetAttr(CSI&, const FlowAttrParams& in) override { return callIn(0x040A, in); }
    int sessionFlowGetAttr(CSI&, const uint64_t& in, kiv_flow_attr_t& out) override { return callInOut(0x040B, in, out); }
};

class MonitoringStub : public MonitoringInterface {
public:
    int createMonitor(CSI&, const kiv_vm_creation_tuple_t& in, uint64_t& out) override { return callInOut(0x0501, in, out); }
    int destroyMonitor(CSI&, const uint64_t& in) override { return callIn(0x0502, in); }
    int getFlow(CSI&, const uint64_t& in, uint64_t& out) override { return callInOut(0x0503, in, out); }
    int getMonitors(CSI&, const uint64_t& in, kiv_vm_handle_list_t& out) override { return callInOut(0x0504, in, out); }
    int getStats(CSI&, const kiv_vm_getstats_tuple_t& in, kiv_vm_statistics_t& out) override
    {
        return callInOut(0x0505, in, out);
    }
    // setStats is the only method in the file sent through callAsync rather than callIn. It still
    // passes only an input record and still returns the helper's int.
    int setStats(CSI&, const kiv_vm_statistics_t& in) override { return callAsync(0x0506, in); }
};

class HopscanStub : public HopscanInterface {
public:
    int createSession(CSI&, const kiv_hs_creation_tuple_t& in, uint64_t& out) override { return callInOut(0x0601, in, out); }
    // The two reverse-session variants differ only in parameter struct and ID. Both yield a 64-bit
    // value, like createSession.
    int createReverseSessionAuto(CSI&, const ReverseAutoParams& in, uint64_t& out) override
    {
        return callInOut(0x0602, in, out);
    }
    int createReverseSessionTargeted(CSI&, const ReverseTargetedParams& in, uint64_t& out) override
    {
        return callInOut(0x0603, in, out);
    }
    int destroySession(CSI&, const uint64_t& in) override { return callIn(0x0604, in); }
    int getFlow(CSI&, const uint64_t& in, uint64_t& out) override { return callInOut(0x0605, in, out); }
    int getSessionStatus(CSI&, const uint64_t& in, kiv_hs_status_t& out) override { return callInOut(0x0606, in, out); }
    int getReport(CSI&, const kiv_hs_report_info_t& in, kiv_hs_report_tuple_t& out) override
    {
        return callInOut(0x0607, in, out);
    }
};

class ServiceDiscoveryStub : public ServiceDiscoveryInterface {
public:
    int getBackends(CSI&, kiv_sd_backend_list_t& out) override { return callOut(0x0701, out); }
    int getTypes(CSI&, kiv_string_list_t& out) override { return callOut(0x0702, out); }
    // The input is a byte pointer taken by const reference, so callInOut receives the pointer
    // itself. What gets sent from it depends on that helper's handling of unsigned char*.
    int discoverTypes(CSI&, unsigned char* const& in, uint64_t& out) override { return callInOut(0x0706, in, out); }
    int execute(CSI&, const kiv_sd_query_impl_t& in) override { return callIn(0x0703, in); }
    // cancel takes a 32-bit value, unlike the 64-bit values used elsewhere.
    int cancel(CSI&, const uint32_t& in) override { return callIn(0x0704, in); }
    // setTemplateDir reuses kiv_test_data_t as its input record, the same type that TechStub::test
    // sends.
    int setTemplateDir(CSI&, const kiv_test_data_t& in) override { return callIn(0x0705, in); }
};

class EventManagmentStub : public EventManagementInterface {
public:
    int subscribe(CSI&, const kiv_event_subscription_list& in) override { return callIn(0xFD01, in); }
    // There is no input or output record: the operation is named by its ID alone.
    int unsubscribeAll(CSI&) override { return callNone(0xFD02); }
};

class RegistrationStub : public RegistrationInterface {
public:
    int request(CSI&, const kiv_reg_request_attr_impl_t& in) override { return callIn(0x0801, in); }
    int cancel(CSI&, const kiv_reg_cancel_attr_t& in) override { return callIn(0x0802, in); }
    int closeRequest(CSI&, const uint64_t& in) override { return callIn(0x0803, in); }
    int respond(CSI&, const kiv_reg_response_attr_t& in) override { return callIn(0x0804, in); }
    int closeServing(CSI&, const uint64_t& in) override { return callIn(0x0805, in); }
};

class MetadataStub : public MetadataInterface {
public:
    // The Old pair uses its own parameter and list types with IDs 0x0901 and 0x0902. The newer
    // pair uses 0x0904 and 0x0905, and clearFlowAttributes sits between them at 0x0903.
    int setFlowAttrsOld(CSI&, const SetAttrsOldParams& in) override { return callIn(0x0901, in); }
    int getFlowAttrsOld(CSI&, const uint64_t& in, kiv_md_attr_list_t& out) override { return callInOut(0x0902, in, out); }
    int setFlowAttributes(CSI&, const SetAttrsParams& in) override { return callIn(0x0904, in); }
    int getFlowAttributes(CSI&, const uint64_t& in, kiv_md_attribute_list_t& out) override
    {
        return callInOut(0x0905, in, out);
    }
    int clearFlowAttributes(CSI&, const uint64_t& in) override { return callIn(0x0903, in); }
};

class ThresholdStub : public ThresholdInterface {
public:
    int createThreshold(CSI&, const kiv_thresh_creation_tuple_t& in, uint64_t& out) override
    {
        return callInOut(0x0B01, in, out);
    }
    int destroyThreshold(CSI&, const uint64_t& in) override { return callIn(0x0B02, in); }
};

} // namespace

// Defined here, out of line, so this library holds the one definition of the exported base's
// destructor.
InterfaceFactory::~InterfaceFactory() = default;

// Constructed during static initialisation of this library. KivClient's constructor calls its
// create methods.
InterfaceFactoryImpl InterfaceFactoryImpl::instance;

// Every create method returns a new object per call, so two calls give two independent stubs.
// Since stubs hold no state, those stubs behave alike.
TechInterface* InterfaceFactoryImpl::createTech() { return new TechStub; }
NeighborInterface* InterfaceFactoryImpl::createNeighbor() { return new NeighborStub; }
LocationInterface* InterfaceFactoryImpl::createLocation() { return new LocationStub; }
SessionInterface* InterfaceFactoryImpl::createSession() { return new SessionStub; }
MonitoringInterface* InterfaceFactoryImpl::createMonitoring() { return new MonitoringStub; }
HopscanInterface* InterfaceFactoryImpl::createHopscan() { return new HopscanStub; }
ServiceDiscoveryInterface* InterfaceFactoryImpl::createServiceDiscovery() { return new ServiceDiscoveryStub; }
EventManagementInterface* InterfaceFactoryImpl::createEventManagment() { return new EventManagmentStub; }
RegistrationInterface* InterfaceFactoryImpl::createRegistration() { return new RegistrationStub; }
MetadataInterface* InterfaceFactoryImpl::createMetadata() { return new MetadataStub; }
ThresholdInterface* InterfaceFactoryImpl::createThreshold() { return new ThresholdStub; }

} // namespace kiv
