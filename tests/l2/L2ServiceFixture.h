/*
 * Runs NeighborService and LocationService in this process against an INI file written for each
 * test. StandInAdapter records the application needs and TLV lists pushed on the protocol
 * dispatcher, and EventClient keeps every neighbour and location event it receives. start writes
 * the file, initialises DynConf and then builds ClientManager, ProtocolManager, both services and
 * the client in that order, each later object holding references to earlier ones. TearDown
 * releases them in reverse order before shutting DynConf down. answer sends a client call through
 * the client dispatcher as the `proto` session and decodes the encoded reply, so a test sees both
 * the result code and the size on the wire.
 */
#pragma once

// The Neighbor and Location services in this process with a configuration of their own, a
// stand-in protocol adapter that records what the Neighbor service pushes, and a client whose
// neighbour and location events are kept.
#include "l2/LocationService.h"
#include "l2/NeighborService.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/ClientManager.h"
#include "core/FunctionFactory.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/SubscriptionRegistry.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "runtime/MainEventLoop.h"
#include "xdr/XdrRecord.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace l2test {

using namespace kiv;

// Casts away const so string literals can be passed where the C structures want `unsigned char*`;
// nothing may write through the result, since a literal is read-only.
inline unsigned char* utf8(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }
inline QString text(const unsigned char* value) { return QStringFromUtf8(value); }

// Records the application needs and TLV lists pushed on the protocol dispatcher.
class StandInAdapter : public ProtocolInstance {
public:
    // With takesTlvs false, AppTlvsSet is never registered, so a call for that id finds no handler
    // on this adapter.
    StandInAdapter(ProtocolManager& manager, bool takesTlvs = true)
        : ProtocolInstance(QStringLiteral("ODP"), manager.getServiceDispatcher(), manager.getProtocolDispatcher())
    {
        _functions.add(fid::protocol::AppInfoSet, this, &StandInAdapter::appInfoSet);
        if (takesTlvs)
            _functions.add(fid::protocol::AppTlvsSet, this, &StandInAdapter::appTlvsSet);
    }
    // Always reports running, and start and stop succeed without doing anything, so the manager
    // sees a live protocol with no network behind it.
    bool isRunning() override { return true; }
    int start() override { return 0; }
    int stop() override { return 0; }

    struct AppInfo {
        QString name;
        // Records whether app_name was null, apart from `name`, so a test can tell a null name
        // from any text that was converted into `name`.
        bool nullName;
        std::vector<uint8_t> types;
    };
    // Keeps the name and each sub-application's type in order, one AppInfo per call, and returns
    // appInfoResult so a test can make the push fail.
    int appInfoSet(ClientSessionInfo&, const kiv_app_info_impl_t& info)
    {
        AppInfo got{text(info.app_name), info.app_name == nullptr, {}};
        for (size_t i = 0; i < info.sub_apps.num_sub_apps; ++i)
            got.types.push_back(info.sub_apps.sub_apps[i].app_type);
        infos.push_back(got);
        return appInfoResult;
    }
    // Keeps only the tags of each list, one vector per call in call order, and always succeeds.
    int appTlvsSet(ClientSessionInfo&, const kiv_app_spec_tlv_list_t& list)
    {
        std::vector<uint16_t> tags;
        for (size_t i = 0; i < list.num_tlvs; ++i)
            tags.push_back(list.tlvs[i].tag);
        tlvLists.push_back(tags);
        return 0;
    }

    std::vector<AppInfo> infos;
    std::vector<std::vector<uint16_t>> tlvLists;
    // Zero means success; a test sets another value to see how a failed push is handled.
    int appInfoResult = 0;
};

// A client subscribed to every neighbour and location event.
struct EventClient : EventListener<kiv_nghbr_t>, EventListener<kiv_location_t> {
    // Both event kinds are flattened into one record: neighbour events leave the five has-flags
    // false, and location events leave `chassis` empty.
    struct Event {
        uint32_t code;
        uint64_t mask;
        QString chassis;
        bool hasString, hasElin, hasCivic, hasGeo, hasCustom;
        uint64_t netifId;
    };
    // Subscribes to every neighbour and location code under this client's session id; EXPECT
    // reports a refused subscription without stopping construction.
    explicit EventClient(SubscriptionRegistry& registry) : _registry(registry)
    {
        EXPECT_EQ(registry.subscribe<kiv_nghbr_t>(KIV_EVENT_NGHBR_ALL, this, session.getId()), 0);
        EXPECT_EQ(registry.subscribe<kiv_location_t>(KIV_EVENT_LOCATION_ALL, this, session.getId()), 0);
    }
    // Each listener base is removed through its own pointer, because the two bases are distinct
    // subobjects with different addresses. The registry must still exist at this point, which is
    // why TearDown resets the client first.
    ~EventClient() override
    {
        _registry.removeListener(static_cast<EventListener<kiv_nghbr_t>*>(this));
        _registry.removeListener(static_cast<EventListener<kiv_location_t>*>(this));
    }
    int onEvent(uint32_t code, const kiv_nghbr_t& n) override
    {
        // `chassis_name` is converted to text; location fields stay false for a neighbour event.
        events.push_back({code, n.change_mask, text(n.chassis_name), false, false, false, false, false, n.netif_id});
        return 0;
    }
    int onEvent(uint32_t code, const kiv_location_t& l) override
    {
        // For locations, only the presence of each field is kept, not its content.
        events.push_back({code, l.change_mask, QString(), l.string != nullptr, l.elin != nullptr, l.civic != nullptr,
                          l.geospatial != nullptr, l.custom != nullptr, l.netif_id});
        return 0;
    }

    ClientSessionInfo session{true};
    std::vector<Event> events;

private:
    SubscriptionRegistry& _registry;
};

// Another reader of a report broadcast beside the service: what it saw, as printed records.
template <class In>
struct ReportReader : FunctionsImplementation {
    // `holder` is constructed in the initializer list before this body registers `read` under `id`
    // on the given dispatcher.
    ReportReader(CallDispatcher& dispatcher, uint16_t id)
        : holder(dispatcher)
    {
        EXPECT_TRUE(holder.add(id, this, &ReportReader::read));
    }
    QString name() const override { return QStringLiteral("reader"); }
    int read(ClientSessionInfo&, const In& report)
    {
        // Each report is kept as its printed XDR form, in arrival order.
        seen.push_back(xdrToString(report));
        return 0;
    }
    std::vector<QString> seen;
    BasicCppFunctionsHolder<BasicFunctionFactory> holder;
};

class L2ServiceFixture : public ::testing::Test {
protected:
    // By default the INI file is empty; fixtures that need a configuration override SetUp and call
    // start themselves.
    void SetUp() override { start(""); }
    void start(const char* ini)
    {
        // Switched on before anything is built; TearDown switches it back as its last step.
        MainEventLoop::switchToUsingMainThread(true);
        // The file lives in the QTemporaryDir, so it is removed with the fixture; each start
        // overwrites it.
        const QString file = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ini);
        f.close();
        // Initialised before the managers and services below, so they are built with the
        // configuration already in place.
        ASSERT_EQ(DynConf::init(file, LoggerRepository::getLogger("server.services")), 0);
        clients = std::make_unique<ClientManager>(_factory);
        protocols = std::make_unique<ProtocolManager>(_factory);
        // The services hold references to `clients` and `protocols`, which therefore must outlive
        // them.
        neighbors = std::make_unique<NeighborService>(*clients, *protocols);
        locations = std::make_unique<LocationService>(*clients, *protocols);
        client = std::make_unique<EventClient>(clients->getSubscriptionRegistry());
    }
    // The order is the reverse of construction: the client leaves the registry first, the adapter
    // goes before the services, and DynConf shuts down only after every user is gone. Tests may
    // call TearDown and then start again within one test.
    void TearDown() override
    {
        client.reset();
        adapter.reset();
        locations.reset();
        neighbors.reset();
        protocols.reset();
        clients.reset();
        DynConf::shutdown();
        MainEventLoop::switchToUsingMainThread(false);
    }

    CallDispatcher& serviceDispatcher() { return protocols->getServiceDispatcher(); }
    CallDispatcher& clientDispatcher() { return clients->getClientDispatcher(); }
    // A client call as it travels: the answer encoded as the server sends it, then decoded as the
    // client reads it. The encoded size goes to `bytes`.
    template <class T>
    int answer(uint16_t id, const QByteArray& input, XdrRecord<T>& out, qsizetype* bytes = nullptr)
    {
        QByteArray wire;
        const int rc = clientDispatcher().call(proto, id, input, wire);
        // The encoded size is reported even when the call fails.
        if (bytes)
            *bytes = wire.size();
        // A negative code is returned without decoding. A non-negative code whose reply cannot be
        // decoded becomes KIV_ERR_WRONG_FORMAT.
        if (rc < 0)
            return rc;
        return decodeXdr(wire, out.value) ? rc : KIV_ERR_WRONG_FORMAT;
    }

    // Declared before the managers, so the temporary directory and the factory are destroyed after
    // any objects still held by the unique pointers.
    QTemporaryDir _dir;
    ServerFactoryImpl _factory;
    std::unique_ptr<ClientManager> clients;
    std::unique_ptr<ProtocolManager> protocols;
    std::unique_ptr<NeighborService> neighbors;
    std::unique_ptr<LocationService> locations;
    std::unique_ptr<StandInAdapter> adapter;
    std::unique_ptr<EventClient> client;
    // The session under which `answer` sends its calls.
    ClientSessionInfo proto{true};
};

} // namespace l2test
