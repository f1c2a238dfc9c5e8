// The metadata service in a server of this process. Test functions stand in for the RSVP
// instance (0x0701, 0x0702), the traffic rules (0x0C01, 0x0C02) and the management plane (0x0801):
// the state table's calls, their order and results, and the flow-updated notifications.
#include "InProcessServer.h"
#include "KivdProcess.h"
#include "NotificationReceiver.h"

#include "core/ClientManager.h"
#include "config/DynConf.h"
#include "core/Server.h"
#include "metadata/MetadataService.h"

#include "OutputCapture.h"
#include "TestAddresses.h"
#include "kiv/FunctionIds.h"
#include "kiv/SessionInterface.h"
#include "runtime/MainEventLoop.h"
#include "xdr/XdrRecord.h"
#include "yang/ZephlaneFlows.h"

#include <QStandardPaths>

#include <string>
#include <vector>

using namespace kiv;
using namespace e2e;
using rpctest::inLoop;

namespace {

// The RSVP instance's and the traffic rules' functions, recording each call.
struct Peers : FunctionsImplementation {
    QString name() const override { return QStringLiteral("peers"); }
    // Records the call, copies the encoded block, and answers signalResult so a test can make the
    // RSVP side fail.
    int signal(ClientSessionInfo&, const kiv_psb_onflowmd_msg_info_t& info)
    {
        calls.push_back("0701");
        block = QByteArray(reinterpret_cast<const char*>(info.data), int(info.data_len));
        return signalResult;
    }
    int terminate(ClientSessionInfo&, const kiv_psb_onflowmd_sessionid_t& session)
    {
        calls.push_back("0702");
        // Reads the destination port of the withdrawn session, converted from network order, so
        // tests can check which flow was named.
        terminatedPort = ntohs(reinterpret_cast<const sockaddr_in&>(session.dst_addr).sin_port);
        return terminateResult;
    }
    int apply(ClientSessionInfo&, const MetadataInterface::SetAttrsParams& in)
    {
        calls.push_back("0C01");
        rulesIds.clear();
        for (size_t i = 0; i < in.m1.num_attrs; ++i)
            rulesIds.push_back(in.m1.attrs[i].id);
        // Answers -1, yet every set in StateTableCallsInOrder still returns 0 to the client.
        return -1;
    }
    int clear(ClientSessionInfo&, const uint64_t&)
    {
        calls.push_back("0C02");
        return -1;
    }
    // Handlers append on the event loop, so the swap runs there too; the recorded calls are
    // returned and the record is emptied.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        inLoop([&] { out.swap(calls); });
        return out;
    }

    std::vector<std::string> calls;
    QByteArray block;
    int terminatedPort = 0;
    std::vector<uint32_t> rulesIds;
    int signalResult = 0;
    int terminateResult = 0;
};

class MetadataFactory : public ReceivingFactory {
public:
    ClientManager* createClientManager() override
    {
        ClientManager* manager = ReceivingFactory::createClientManager();
        // Traffic-rule handlers go on the client dispatcher, and the RSVP handlers on the protocol
        // dispatcher below; the holders keep the registrations and are reset in TearDown.
        clientPeers = std::make_unique<BasicCppFunctionsHolder<BasicFunctionFactory>>(manager->getClientDispatcher());
        clientPeers->add(fid::TrafficRulesApply, &peers, &Peers::apply);
        clientPeers->add(fid::TrafficRulesClear, &peers, &Peers::clear);
        return manager;
    }
    ProtocolManager* createProtocolManager() override
    {
        ProtocolManager* manager = ReceivingFactory::createProtocolManager();
        rsvp = std::make_unique<BasicCppFunctionsHolder<BasicFunctionFactory>>(manager->getProtocolDispatcher());
        rsvp->add(fid::protocol::MetadataSignal, &peers, &Peers::signal);
        rsvp->add(fid::protocol::MetadataTerminate, &peers, &Peers::terminate);
        return manager;
    }
    Peers peers;
    std::unique_ptr<BasicCppFunctionsHolder<BasicFunctionFactory>> clientPeers;
    std::unique_ptr<BasicCppFunctionsHolder<BasicFunctionFactory>> rsvp;
};

struct Attr {
    uint32_t id;
    uint32_t value;
    bool signal;
};

class MetadataService_ : public NotifyingServerTest<MetadataFactory> {
protected:
    // The sessions and the handler holders belong to the server's event loop, so they are released
    // inside it before the server shuts down.
    void TearDown() override
    {
        if (isServerRunning()) {
            inLoop([this] {
                _external.reset();
                _internal.reset();
                _factory.holder.reset();
                _factory.clientPeers.reset();
                _factory.rsvp.reset();
            });
            runServerShutdown();
        }
        qunsetenv("KIV_IPC_PORT");
    }

    static CallDispatcher& clients() { return serverState().clientManager->getClientDispatcher(); }

    uint64_t flow(ClientSessionInfo& client, uint16_t port, bool readWrite = true)
    {
        // Every flow has peer port 9000, which the terminate handler reports back; readWrite false
        // makes a read-only view on the same 5-tuple.
        return clientFlow(client, port, 9000, readWrite);
    }
    int set(ClientSessionInfo& client, uint64_t flow, const std::vector<Attr>& attrs)
    {
        std::vector<kiv_md_attribute_t> list(attrs.size());
        for (size_t i = 0; i < attrs.size(); ++i) {
            list[i] = kiv_md_attribute_t{};
            list[i].id = attrs[i].id;
            list[i].signal = attrs[i].signal;
            list[i].value.datatype = KIV_DATA_TYPE_UINT32;
            list[i].value.u.ulvalue = attrs[i].value;
        }
        const MetadataInterface::SetAttrsParams params(flow, kiv_md_attribute_list_t{list.size(), list.data()});
        int r = 0;
        // The dispatcher is used from the event loop only; r carries the service's answer out.
        inLoop([&] { r = clients().call(client, fid::MetadataSetFlowAttributes, params); });
        return r;
    }
    int setOld(ClientSessionInfo& client, uint64_t flow, const std::vector<Attr>& attrs)
    {
        std::vector<kiv_md_attr_t> list(attrs.size());
        for (size_t i = 0; i < attrs.size(); ++i) {
            list[i] = kiv_md_attr_t{};
            list[i].id = attrs[i].id;
            list[i].value.datatype = KIV_DATA_TYPE_UINT32;
            list[i].value.u.ulvalue = attrs[i].value;
        }
        const MetadataInterface::SetAttrsOldParams params(flow, kiv_md_attr_list_t{list.size(), list.data()});
        int r = 0;
        inLoop([&] { r = clients().call(client, fid::MetadataSetFlowAttrsOld, params); });
        return r;
    }
    // The stored list as (id, value, signal); the result in r.
    std::vector<Attr> get(ClientSessionInfo& client, uint64_t flow, int* r = nullptr)
    {
        std::vector<Attr> out;
        inLoop([&] {
            // The decoded reply lives in the XdrRecord, so the values are copied out before the
            // lambda ends.
            XdrRecord<kiv_md_attribute_list_t> list;
            const int rc = clients().call(client, fid::MetadataGetFlowAttributes, flow, list.value);
            if (r)
                *r = rc;
            for (size_t i = 0; i < list.value.num_attrs; ++i)
                out.push_back({list.value.attrs[i].id, list.value.attrs[i].value.u.ulvalue, list.value.attrs[i].signal});
        });
        return out;
    }
    std::vector<uint32_t> getOldIds(ClientSessionInfo& client, uint64_t flow)
    {
        std::vector<uint32_t> ids;
        inLoop([&] {
            XdrRecord<kiv_md_attr_list_t> list;
            EXPECT_EQ(clients().call(client, fid::MetadataGetFlowAttrsOld, flow, list.value), 0);
            for (size_t i = 0; i < list.value.num_attrs; ++i)
                ids.push_back(list.value.attrs[i].id);
        });
        return ids;
    }
    int clear(ClientSessionInfo& client, uint64_t flow)
    {
        int r = 0;
        inLoop([&] { r = clients().call(client, fid::MetadataClearFlowAttributes, flow); });
        return r;
    }
    void destroy(ClientSessionInfo& client, uint64_t flow)
    {
        inLoop([&] { EXPECT_EQ(clients().call(client, fid::SessionFlowDestroy, flow), 0); });
    }
    std::vector<Receiver::Message> updates()
    {
        std::vector<Receiver::Message> out;
        // Only flow-updated notifications of the flows module count; any other notifications are
        // dropped.
        for (const auto& m : _factory.receiver.of(zf::moduleName, 0, 0))
            if (m.message.notificationName == zf::FlowUpdated::name)
                out.push_back(m);
        return out;
    }
    Peers& peers() { return _factory.peers; }

};

using Calls = std::vector<std::string>;

} // namespace

TEST_F(MetadataService_, StateTableCallsInOrder)
{
    // A fresh flow starts in the Absent state; take() drops any calls made while creating it.
    const uint64_t f = flow(*_external, 5000);
    peers().take();
    struct Step {
        const char* what;
        std::vector<Attr> list; // empty: clear
        Calls calls;
    } steps[] = {
        {"Absent, set without flag", {{1, 10, false}}, {"0C01"}},
        {"Stored, set without flag", {{1, 11, false}}, {"0C01"}},
        {"Stored, set with a flag", {{1, 11, true}}, {"0701", "0C01"}},
        {"Signalled, set with a flag", {{1, 12, true}, {2, 1, false}}, {"0701", "0C01"}},
        {"Signalled, set without flag", {{1, 12, false}}, {"0702", "0C01"}},
        {"Stored, clear", {}, {"0C02"}},
        {"Absent, clear", {}, {}},
        {"Absent, set with a flag", {{7, 1, true}}, {"0701", "0C01"}},
        {"Signalled, clear", {}, {"0702", "0C02"}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.list.empty() ? clear(*_external, f) : set(*_external, f, s.list), 0) << s.what;
        EXPECT_EQ(peers().take(), s.calls) << s.what;
    }
    // Set by the last withdrawal, from the clear of the signalled list.
    EXPECT_EQ(peers().terminatedPort, 9000) << "the withdrawal names the flow's 5-tuple";
    // The final clear leaves no entry in the service's table.
    EXPECT_EQ(MetadataService::attributeTable().size(), 0u);

    // Deletion: a flagged list is withdrawn, then the marking goes; a new flow on the same
    // 5-tuple starts from Absent.
    ASSERT_EQ(set(*_external, f, {{3, 1, true}}), 0);
    peers().take();
    destroy(*_external, f);
    EXPECT_EQ(peers().take(), (Calls{"0702", "0C02"}));
    // The same local port 5000 gives the same 5-tuple, which must start without a list.
    const uint64_t again = flow(*_external, 5000);
    EXPECT_TRUE(get(*_external, again).empty());
    ASSERT_EQ(set(*_external, again, {{3, 1, false}}), 0);
    peers().take();
    destroy(*_external, again);
    // An unflagged list on deletion only clears the rules, with no withdrawal.
    EXPECT_EQ(peers().take(), (Calls{"0C02"}));
}

TEST_F(MetadataService_, FailedRsvpCallsLeaveTheStateOrStillEndTheMarking)
{
    const uint64_t f = flow(*_external, 5002);
    ASSERT_EQ(set(*_external, f, {{1, 1, false}}), 0);
    peers().take();
    peers().signalResult = -25;
    {
        kivtest::OutputCapture log;
        // The -25 from signalling is logged, and the client gets -11 instead.
        EXPECT_EQ(set(*_external, f, {{1, 2, true}}), -11) << "no RSVP instance: the service answers -11";
        EXPECT_TRUE(log.contains("Metadata attributes cannot be set because of a protocol error (-25)")) << log.text();
        EXPECT_TRUE(log.contains("Metadata command cannot be executed because the RSVP protocol is not available"));
    }
    EXPECT_EQ(peers().take(), (Calls{"0701"})) << "no 0x0C01 after a failed set";
    // A failed signal leaves the stored list at value 1, and the traffic rules are not told.
    EXPECT_EQ(get(*_external, f).front().value, 1u) << "the previous list stays";

    peers().signalResult = 0;
    ASSERT_EQ(set(*_external, f, {{1, 3, true}}), 0);
    peers().terminateResult = -3;
    peers().take();
    {
        kivtest::OutputCapture log;
        // A failed withdrawal on a set keeps the signalled list, with value 3, and skips 0x0C01.
        EXPECT_EQ(set(*_external, f, {{1, 4, false}}), -11);
        EXPECT_EQ(peers().take(), (Calls{"0702"}));
        EXPECT_EQ(get(*_external, f).front().value, 3u);

        // A failed withdrawal on clear still removes the entry and the marking.
        EXPECT_EQ(clear(*_external, f), -11);
        EXPECT_TRUE(log.contains("Metadata attributes might have not been cleared because of a protocol error (-3)"));
        EXPECT_TRUE(log.contains("Signaling clear metadata attributes failed with error -11"));
    }
    EXPECT_EQ(peers().take(), (Calls{"0702", "0C02"}));
    EXPECT_TRUE(get(*_external, f).empty());

    // The same on deletion.
    peers().terminateResult = 0;
    ASSERT_EQ(set(*_external, f, {{1, 5, true}}), 0);
    peers().terminateResult = -1;
    peers().take();
    // Deletion with a failing withdrawal still clears the rules and empties the table.
    destroy(*_external, f);
    EXPECT_EQ(peers().take(), (Calls{"0702", "0C02"}));
    EXPECT_EQ(MetadataService::attributeTable().size(), 0u);
}

TEST_F(MetadataService_, ListsAreSortedAndTheOlderFormIsAlwaysSignalled)
{
    const uint64_t f = flow(*_external, 5004);
    // A read-only view on the same 5-tuple as f, opened by the internal session.
    const uint64_t view = flow(*_internal, 5004, false);
    ASSERT_EQ(set(*_external, f, {{9, 1, true}, {3, 2, false}, {5, 3, true}}), 0);
    EXPECT_EQ(peers().rulesIds, (std::vector<uint32_t>{3, 5, 9})) << "the traffic rules get the sorted list";
    const QByteArray block = peers().block;
    // Two flagged uint32 values: by the layout in MetadataBlockTest, 28 + 2 × 8 specifier bytes +
    // 2 × 4 value bytes after the 8-byte header.
    ASSERT_EQ(block.size(), 8 + 28 + 16 + 8);
    // Offset 32 is where the first field specifier starts, as in MetadataBlockTest.
    EXPECT_EQ(block.mid(32, 2).toHex(), "8005") << "flagged 5 before 9";
    const auto stored = get(*_external, f);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].id, 3u);
    EXPECT_EQ(stored[2].id, 9u);
    EXPECT_EQ(getOldIds(*_external, f), (std::vector<uint32_t>{5, 9})) << "only flagged ones in the older form";
    int r = 1;
    EXPECT_EQ(get(*_internal, view, &r).size(), 3u) << "a view reads its 5-tuple's list";
    EXPECT_EQ(r, 0);
    // The view may read but neither set nor clear; both answer -13.
    EXPECT_EQ(set(*_internal, view, {{1, 1, false}}), -13);
    EXPECT_EQ(clear(*_internal, view), -13);

    // Given in the order 2, 1; stored sorted and all flagged.
    ASSERT_EQ(setOld(*_external, f, {{2, 7, false}, {1, 8, false}}), 0);
    const auto old = get(*_external, f);
    ASSERT_EQ(old.size(), 2u);
    EXPECT_TRUE(old[0].signal && old[1].signal);
    EXPECT_EQ(old[0].id, 1u);

    ASSERT_EQ(set(*_external, f, {{4, 1, false}}), 0);
    EXPECT_TRUE(getOldIds(*_external, f).empty()) << "nothing flagged: an empty older-form list";
    // An empty list in the older form answers -3.
    EXPECT_EQ(setOld(*_external, f, {}), -3);
}

TEST_F(MetadataService_, FlowUpdatedOnlyOnChangesOfExternalFlows)
{
    const uint64_t f = flow(*_external, 5006);
    const uint64_t internal = flow(*_internal, 5008);
    peers().take();
    ASSERT_EQ(set(*_external, f, {{2, 20, false}, {1, 10, true}}), 0);
    // The same attributes in another order sort to the same list, so only the first set notifies;
    // both sets still signal and reach the traffic rules.
    ASSERT_EQ(set(*_external, f, {{1, 10, true}, {2, 20, false}}), 0);
    EXPECT_EQ(updates().size(), 1u) << "the same list again is no change";
    EXPECT_EQ(peers().take(), (Calls{"0701", "0C01", "0701", "0C01"}));
    // Only the flag of id 2 changes, and that alone is a change worth a notification.
    ASSERT_EQ(set(*_external, f, {{1, 10, true}, {2, 20, true}}), 0);
    ASSERT_EQ(set(*_internal, internal, {{1, 1, false}}), 0);
    ASSERT_EQ(set(*_internal, internal, {{1, 2, false}}), 0);
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 2u) << "a changed flag counts; internal sessions never notify";

    // The last notification names f and carries the sorted attributes with their values as text.
    const auto last = readBack<zf::FlowUpdated>(sent.back());
    EXPECT_EQ(last.getFlowNotifGrouping().getFlowIdGrouping().getFlowId(), f);
    const auto attrs = last.getMetadataGrouping().getMetadata().getAttributes();
    ASSERT_EQ(attrs.size(), 2);
    EXPECT_EQ(attrs[0].getId(), 1u);
    EXPECT_EQ(attrs[0].getValue(), QStringLiteral("10"));
    EXPECT_EQ(attrs[0].getDatatype(), zf::MetadataGrouping::Metadata::Attribute::Attribute1Enum::Uint32);
    EXPECT_TRUE(attrs[1].getIsSignaled());
    const auto first = readBack<zf::FlowUpdated>(sent.front());
    EXPECT_FALSE(first.getMetadataGrouping().getMetadata().getAttributes()[1].getIsSignaled());
    // Consecutive notifications carry consecutive sequence numbers.
    EXPECT_EQ(last.getNotificationBaseGrouping().getMessageSeqNumber(),
              first.getNotificationBaseGrouping().getMessageSeqNumber() + 1);
}

TEST_F(MetadataService_, SizeLimitFollowsItsSettingAtRunTime)
{
    const uint64_t f = flow(*_external, 5010);
    // 60 attributes of 20 bytes each: 1204 bytes encoded, over a 1 KB limit.
    std::vector<Attr> sixty;
    for (uint32_t i = 1; i <= 60; ++i)
        sixty.push_back({i, i, false});
    // With the default limit the 1204 bytes pass.
    ASSERT_EQ(set(*_external, f, sixty), 0);
    const auto setLimit = [](const char* kb) {
        bool ok = false;
        inLoop([&] {
            // The limit is read again on each set, so a changed setting applies at once without a
            // restart.
            ok = DynConf::instance().setValue(QStringLiteral("Metadata"), QStringLiteral("clientlimits.max_attributes_kb"),
                                              QString::fromLatin1(kb), false);
        });
        return ok;
    };
    ASSERT_TRUE(setLimit("1"));
    // Over the lowered limit the set is refused with -25.
    EXPECT_EQ(set(*_external, f, sixty), -25) << "the lowered limit holds for the next set";
    // A single small attribute still fits under 1 KB.
    EXPECT_EQ(set(*_external, f, {{1, 1, false}}), 0);
    ASSERT_TRUE(setLimit("10"));
    // Raising the limit to 10 KB lets the sixty through again.
    EXPECT_EQ(set(*_external, f, sixty), 0);
}
