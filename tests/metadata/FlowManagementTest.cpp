// The flows module through the registry, over the session service of this process: flows by
// handle and by 5-tuple in either direction, view flows with the flow they observe, the flows'
// attributes, and the common names that name no flow.
#include "metadata/FlowManagementHelper.h"

#include "core/ClientManager.h"
#include "core/Flow.h"
#include "core/ManagementRegistry.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/SessionService.h"

#include "yang/YangStream.h"

#include "OutputCapture.h"
#include "TestAddresses.h"

#include <gtest/gtest.h>

using namespace kiv;

namespace {

class FlowManagement : public ::testing::Test {
protected:
    // Built in dependency order: the two managers from the factory, the session service over both,
    // then the helper over _registry. The gets below reach the flows module through that registry.
    void SetUp() override
    {
        _clientManager = std::make_unique<ClientManager>(_factory);
        _protocolManager = std::make_unique<ProtocolManager>(_factory);
        _sessions = std::make_unique<SessionService>(*_clientManager, *_protocolManager);
        _helper = std::make_unique<FlowManagementHelper>(_registry);
    }
    // Clients are released first, while the session service and managers they used still exist.
    // Then the service and the managers go in reverse order of construction.
    void TearDown() override
    {
        _a.reset();
        _b.reset();
        _internal.reset();
        _sessions.reset();
        _protocolManager.reset();
        _clientManager.reset();
    }
    // Creates a new media session for the client, then one flow in it. A nonzero interval makes
    // the flow RTP cooked with that interval. readWrite false creates a view flow. It returns 0 if
    // creation fails, and the EXPECT_EQ reports that failure.
    uint64_t flow(ClientSessionInfo& client, const char* local, quint16 localPort, const char* remote,
                  quint16 remotePort, int protocol, bool readWrite = true, uint16_t interval = 0)
    {
        kiv_session_attr_t sessionAttr{};
        uint64_t media = 0;
        EXPECT_EQ(_sessions->sessionCreate(client, sessionAttr, media), 0);
        kiv_flow_attr_t attr{};
        if (interval) {
            attr.vm_type = KIV_FLOW_RTP_COOKED;
            attr.rtp_cooked_interval = interval;
        }
        const SessionInterface::FlowCreateParams params(media, testaddr::v4(local, localPort),
                                                        testaddr::v4(remote, remotePort), kiv_ip_protocol(protocol),
                                                        attr, readWrite);
        uint64_t handle = 0;
        EXPECT_EQ(_sessions->sessionFlowCreate(client, params, handle), 0);
        return handle;
    }
    // Every get is made as client _a. -1000 is returned for a name that does not parse, so it
    // cannot be mistaken for a code from the registry. The answer is decoded only when the code is
    // not negative.
    template <class T>
    int get(const QString& commonName, T& output)
    {
        CommonName name;
        if (!name.parse(commonName))
            return -1000;
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        const int rc = _registry.get(*_a, name, out);
        if (rc >= 0) {
            QDataStream in(answer);
            EXPECT_TRUE(readYangFromStream(in, output)) << commonName.toStdString();
        }
        return rc;
    }

    // The result of a get whose answer is not looked at.
    int result(const QString& commonName)
    {
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        return _registry.get(*_a, CommonName::create(commonName), out);
    }

    ServerFactoryImpl _factory;
    std::unique_ptr<ClientManager> _clientManager;
    std::unique_ptr<ProtocolManager> _protocolManager;
    std::unique_ptr<SessionService> _sessions;
    ManagementRegistry _registry;
    std::unique_ptr<FlowManagementHelper> _helper;
    // _a and _b are constructed with true and _internal with false. The listing test shows that
    // only flows of the first two are listed.
    std::unique_ptr<ClientSessionInfo> _a = std::make_unique<ClientSessionInfo>(true);
    std::unique_ptr<ClientSessionInfo> _b = std::make_unique<ClientSessionInfo>(true);
    std::unique_ptr<ClientSessionInfo> _internal = std::make_unique<ClientSessionInfo>(false);
};

TEST_F(FlowManagement, FlowsOfExternalClientsAreListed)
{
    // With no flows yet, the list is empty and the get still returns 0.
    zf::Flows none;
    ASSERT_EQ(get(QStringLiteral("session/flows"), none), 0);
    EXPECT_TRUE(none.getFlowListGrouping().getFlowElementLinks().isEmpty());

    const uint64_t first = flow(*_a, "10.0.0.1", 5000, "10.0.0.2", 6000, KIV_IP_PROTOCOL_UDP);
    const uint64_t second = flow(*_b, "10.0.0.1", 5001, "10.0.0.2", 6000, KIV_IP_PROTOCOL_TCP);
    flow(*_internal, "10.0.0.1", 5002, "10.0.0.2", 6000, KIV_IP_PROTOCOL_TCP);
    zf::Flows flows;
    ASSERT_EQ(get(QStringLiteral("session/flows"), flows), 0);
    QStringList links;
    for (const YangLink& link : flows.getFlowListGrouping().getFlowElementLinks())
        links << link.uri;
    // The internal client's flow is missing from the list. The two listed links follow the order
    // in which the flows were created.
    EXPECT_EQ(links, (QStringList{QStringLiteral("session/flows/flow-element[%1]").arg(first),
                                  QStringLiteral("session/flows/flow-element[%1]").arg(second)}));
}

TEST_F(FlowManagement, ElementsByHandleAndByTupleInEitherDirection)
{
    const uint64_t owned = flow(*_a, "10.0.0.1", 5000, "10.0.0.2", 6000, KIV_IP_PROTOCOL_UDP, true, 5);
    // A view flow of _b on the same tuple as owned. It should report owned as the flow it
    // observes.
    const uint64_t view = flow(*_b, "10.0.0.1", 5000, "10.0.0.2", 6000, KIV_IP_PROTOCOL_UDP, false);
    const QString attributes = QStringLiteral("session/flows/flow-element[%1]/flow-attributes").arg(owned);
    struct Case {
        QString name;
        uint64_t flow;
        const char* source;
        bool observed;
    };
    const Case cases[] = {
        {QStringLiteral("session/flows/flow-element[%1]").arg(owned), owned, "10.0.0.1", false},
        {QStringLiteral("session/flows/flow-element[%1]").arg(view), view, "10.0.0.1", true},
        {QStringLiteral("session/flows/flow-element[\"10.0.0.1\",\"5000\",\"10.0.0.2\",\"6000\",\"udp\"]"), owned,
         "10.0.0.1", false},
        // The reverse direction finds the same flow; the descriptor keeps the request's order.
        {QStringLiteral("session/flows/flow-element[\"10.0.0.2\",\"6000\",\"10.0.0.1\",\"5000\",\"udp\"]"), owned,
         "10.0.0.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        zf::FlowListGrouping::FlowElement element;
        ASSERT_EQ(get(c.name, element), 0);
        EXPECT_EQ(element.getFlowIdGrouping().getFlowId(), c.flow);
        EXPECT_EQ(*element.getFlowDescriptorGrouping().getSourceIp().getPtr<QString>(), QLatin1String(c.source));
        EXPECT_EQ(element.getFlowDescriptorGrouping().getIpProtocol(), zb::IpProtocol::Udp);
        YangLink link;
        ASSERT_TRUE(element.getFlowAttributesLink(link));
        EXPECT_EQ(link.uri, QStringLiteral("session/flows/flow-element[%1]/flow-attributes").arg(c.flow));
        quint64 observed = 0;
        // getObservedFlowId returns true only for the view flow. For the others, observed is not
        // checked.
        EXPECT_EQ(element.getObservedFlowId(observed), c.observed);
        if (c.observed) {
            EXPECT_EQ(observed, owned);
        }
    }

    zf::FlowListGrouping::FlowElement::FlowAttributes attrs;
    ASSERT_EQ(get(attributes, attrs), 0);
    // Comes from the RTP cooked interval of 5 given to flow(). A flow without RTP cooked reports
    // 1.
    EXPECT_EQ(attrs.getMinimumMonInterval(), 5u);
    EXPECT_TRUE(attrs.getMetadataGrouping().getMetadata().getAttributes().isEmpty());
    const uint64_t tcp = flow(*_a, "10.0.0.3", 80, "10.0.0.4", 8080, KIV_IP_PROTOCOL_TCP);
    ASSERT_EQ(get(QStringLiteral("session/flows/flow-element[%1]/flow-attributes").arg(tcp), attrs), 0);
    EXPECT_EQ(attrs.getMinimumMonInterval(), 1u) << "not RTP cooked";
}

TEST_F(FlowManagement, NamesThatNameNoFlow)
{
    flow(*_a, "10.0.0.1", 5000, "10.0.0.2", 6000, KIV_IP_PROTOCOL_UDP);
    struct Case {
        const char* parameters;
        int expected;
        const char* line; // empty: nothing is logged
    };
    // -17 is a well-formed tuple that matches no flow, and nothing is logged. -3 is a part that
    // does not parse: a bad address, a scoped or bracketed IPv6, a port outside 0–65535, or an
    // unknown protocol. -5 is one handle parameter with no flow behind it. "abc", "0" and 2^64,
    // which overflows 64 bits, all end up as handle 0. 216172782113783961 is 0x300000000000099.
    const Case cases[] = {
        {"\"10.0.0.1\",\"5000\",\"10.0.0.2\",\"6001\",\"udp\"", -17, ""},
        {"\"10.0.0.1\",\"5000\",\"10.0.0.2\",\"6000\",\"tcp\"", -17, ""},
        {"\"10.0.0.x\",\"5000\",\"10.0.0.2\",\"6000\",\"udp\"", -3, "getFlowFromCN: could not get source address"},
        {"\"fe80::1%eth0\",\"5000\",\"10.0.0.2\",\"6000\",\"udp\"", -3, "could not get source address"},
        {"\"[::1]\",\"5000\",\"10.0.0.2\",\"6000\",\"udp\"", -3, "could not get source address"},
        {"\"10.0.0.1\",\"65536\",\"10.0.0.2\",\"6000\",\"udp\"", -3, "getFlowFromCN: could not get source port"},
        {"\"10.0.0.1\",\"-1\",\"10.0.0.2\",\"6000\",\"udp\"", -3, "could not get source port"},
        {"\"10.0.0.1\",\"5000\",\"\",\"6000\",\"udp\"", -3, "getFlowFromCN: could not get destination address"},
        {"\"10.0.0.1\",\"5000\",\"10.0.0.2\",\"x\",\"udp\"", -3, "getFlowFromCN: could not get destination port"},
        {"\"10.0.0.1\",\"5000\",\"10.0.0.2\",\"6000\",\"sctp\"", -3, "getFlowFromCN: could not get protocol"},
        {"\"abc\"", -5, "getFlowFromHandleCN: Could not find flow for handle 0x0"},
        {"\"0\"", -5, "Could not find flow for handle 0x0"},
        {"\"18446744073709551616\"", -5, "Could not find flow for handle 0x0"},
        {"\"216172782113783961\"", -5, "Could not find flow for handle 0x300000000000099"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        // Each name is checked both as the element and as its flow-attributes child. Both must
        // give the same code and the same log line.
        for (const char* suffix : {"", "/flow-attributes"}) {
            kivtest::OutputCapture log;
            EXPECT_EQ(result(QStringLiteral("session/flows/flow-element[%1]%2")
                                 .arg(QLatin1String(c.parameters), QLatin1String(suffix))),
                      c.expected);
            log.restore();
            // An empty expected line means the get must log nothing from either lookup function.
            if (*c.line) {
                EXPECT_TRUE(log.contains(c.line)) << log.text();
            } else {
                EXPECT_FALSE(log.contains("getFlowFrom")) << log.text();
            }
        }
    }
    // Two or three parameters are no flow name at all.
    EXPECT_EQ(result(QStringLiteral("session/flows/flow-element[\"1\",\"2\"]")), -11);
}

} // namespace
