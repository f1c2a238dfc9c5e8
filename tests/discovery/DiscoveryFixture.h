/*
 * Runs the service-discovery service inside the test process, with its client and protocol
 * managers, a configuration file of its own, and a template directory. Each StandInBackend
 * registers its functions on the protocol dispatcher and posts its results, completions and type
 * lists back through BroadcastLater, so they only arrive once the fixture calls settle(). Each
 * Client subscribes to the result and types events under its session id and keeps what it gets.
 * SetUp builds the configuration, the managers and then the service. TearDown drains posted work
 * before it destroys the backends and then the service.
 */
#pragma once

// The service-discovery service in this process: its managers, a configuration of its own, a
// template directory, stand-in backends that report through posted runnables like real ones,
// and a client whose events are kept.
#include "discovery/BroadcastLater.h"
#include "discovery/ServiceDiscoveryService.h"
#include "discovery/TextHash.h"

#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"

#include "config/DynConf.h"
#include "runtime/MainEventLoop.h"
#include "kiv/FunctionIds.h"
#include "kiv/ServiceRegistration.h"

#include "../rpc/LogCapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace sdtest {

using namespace kiv;

// Casts away const for the unsigned char fields of the records. Nothing may write through the
// result.
inline unsigned char* utf8(const char* text)
{
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text));
}

inline QString text(const unsigned char* value)
{
    return QStringFromUtf8(value);
}

// A backend as the contract wants it: info, execute, cancel, type discovery and client gone on
// the protocol dispatcher; results, completions and types posted to the service later.
class StandInBackend : public ProtocolInstance {
public:
    // Registers the backend's calls on the protocol dispatcher. With discoversTypes false, type
    // discovery is not registered, so such a call finds no handler.
    StandInBackend(const QString& name, kiv_sd_backend_type type, ProtocolManager& manager, bool discoversTypes = true)
        : ProtocolInstance(name, manager.getServiceDispatcher(), manager.getProtocolDispatcher())
        , _type(type)
    {
        _functions.add(fid::protocol::SdBackendInfo, this, &StandInBackend::getInfo);
        _functions.add(fid::protocol::SdBackendExecute, this, &StandInBackend::executeQuery);
        _functions.add(fid::protocol::SdBackendCancel, this, &StandInBackend::cancelQuery);
        if (discoversTypes)
            _functions.add(fid::protocol::SdBackendDiscoverTypes, this, &StandInBackend::discoverTypes);
        _functions.add(fid::protocol::SdBackendClientGone, this, &StandInBackend::clientGone);
    }
    ClientSessionInfo& session() { return _session; }
    bool isRunning() override { return true; }
    int start() override { return 0; }
    int stop() override { return 0; }

    // A negative infoResult is returned before any field is filled. Otherwise the name and vendor
    // strings are duplicated with kivDup.
    int getInfo(ClientSessionInfo&, kiv_psb_sd_info& info)
    {
        if (infoResult < 0)
            return infoResult;
        info.type = _type;
        info.version = 3;
        info.name = kivDup(utf8("stand-in"));
        info.vendor_name = kivDup(utf8("tests"));
        return 0;
    }
    // Records the query only when executeResult is not negative, and then returns that value, so a
    // positive result is passed on unchanged.
    int executeQuery(ClientSessionInfo& client, const kiv_pdisp_sd_query& query)
    {
        if (executeResult < 0)
            return executeResult;
        executed.push_back({query.handle, text(query.attr.specific), text(query.attr.domain_search), client.getId()});
        return executeResult;
    }
    int cancelQuery(ClientSessionInfo&, const uint64_t& id)
    {
        cancelled.push_back(id);
        return cancelResult;
    }
    int discoverTypes(ClientSessionInfo& client, unsigned char* const& domain)
    {
        // Records the request only when discoverResult is not negative.
        if (discoverResult >= 0)
            discoveries.push_back({client.getId(), text(domain)});
        return discoverResult;
    }
    int clientGone(ClientSessionInfo& client)
    {
        gone.push_back(client.getId());
        return 0;
    }

    // One service instance found by the query; extension false sends the result without one;
    // now delivers it inside this call instead of on a later turn.
    void report(uint64_t id, const char* instance, bool extension = false, const char* as = nullptr, bool now = false)
    {
        // The record points at locals of this call, so it is only valid until report returns.
        kiv_sd_netres_named_instance_t named{utf8(const_cast<char*>(instance)), utf8("host.local"), 5060, nullptr};
        kiv_sd_query_result_ext_t ext{};
        kiv_psb_sd_query_result_t found{};
        found.event_type = KIV_EVENT_SD_QUERY_NEW_RESULT;
        found.result.net_res.type = KIV_SD_NETID_TYPE_NAMED_INSTANCE;
        found.result.net_res.u.named_instance = &named;
        found.result.specific = utf8("spec");
        if (extension)
            found.result.extension = &ext;
        // Reports under the backend's own name unless `as` names another reporter.
        const QByteArray reporter = as ? QByteArray(as) : name().toLatin1();
        kiv_sdisp_sd_query_result_t record{id, &found, const_cast<char*>(reporter.constData())};
        // With now set, the result is broadcast during this call. Otherwise it is posted and
        // arrives only after settle().
        if (now)
            _serviceDispatcher.broadcast(_session, fid::service::SdQueryResult, record);
        else
            post(fid::service::SdQueryResult, record);
    }
    void complete(uint64_t id, const char* as = nullptr)
    {
        const QByteArray reporter = as ? QByteArray(as) : name().toLatin1();
        kiv_sdisp_sd_query_complete_t record{id, const_cast<char*>(reporter.constData())};
        post(fid::service::SdQueryCompleted, record);
    }
    void reportTypes(uint32_t clientId, const QString& domain, std::vector<const char*> types,
                     uint32_t backendId = 0)
    {
        std::vector<unsigned char*> strings;
        for (const char* t : types)
            strings.push_back(utf8(t));
        // The record carries the domain's text hash and the strings. The backend id defaults to
        // the hash of this backend's name, and a nonzero backendId replaces it.
        kiv_sdisp_sd_types_discovery_t record{textHash(domain), {strings.size(), strings.data()}, _type,
                                              backendId ? backendId : textHash(name())};
        // Posted for the given client with ClientGone::Drop. The strings vector and the record are
        // locals, valid only inside this call.
        ASSERT_TRUE(BroadcastLater<kiv_sdisp_sd_types_discovery_t>::post(
            _serviceDispatcher, fid::service::SdTypesDiscoveryResult, record, clientId,
            BroadcastLater<kiv_sdisp_sd_types_discovery_t>::ClientGone::Drop));
    }

    struct Executed {
        uint64_t id;
        QString specific;
        QString domain;
        uint32_t client;
    };
    std::vector<Executed> executed;
    std::vector<uint64_t> cancelled;
    std::vector<std::pair<uint32_t, QString>> discoveries;
    std::vector<uint32_t> gone;
    // Return values the matching calls report. Setting one to a negative number makes that call
    // fail.
    int infoResult = 0;
    int executeResult = 0;
    int cancelResult = 0;
    int discoverResult = 0;

private:
    template <class T>
    void post(uint16_t id, const T& record)
    {
        // Posted for the backend's own session id.
        ASSERT_TRUE(BroadcastLater<T>::post(_serviceDispatcher, id, record, _session.getId()));
    }

    kiv_sd_backend_type _type;
};

// One client and the service-discovery events it receives.
struct Client : EventListener<kiv_sd_event>, EventListener<kiv_sd_types_event> {
    // One result event as the client saw it. The backend id, address, transport and properties are
    // filled only for events with exactly one result.
    struct Result {
        uint64_t handle;
        int error;
        size_t results;
        uint64_t backendId;
        QString instance;
        QString host;
        uint16_t port;
        uint32_t transport;
        std::vector<std::pair<QString, QByteArray>> properties;
    };
    // Both subscriptions use the session id as listener id, so an event targeted at this client's
    // session reaches it.
    explicit Client(SubscriptionRegistry& registry)
    {
        EXPECT_EQ(registry.subscribe<kiv_sd_event>(KIV_EVENT_SD_QUERY_NEW_RESULT, this, session.getId()), 0);
        EXPECT_EQ(registry.subscribe<kiv_sd_types_event>(KIV_EVENT_SD_SERVICE_TYPES_RESULT, this, session.getId()), 0);
        _registry = &registry;
    }
    // The two bases give two listener pointers, so each must be removed on its own before the
    // client goes.
    ~Client() override
    {
        _registry->removeListener(static_cast<EventListener<kiv_sd_event>*>(this));
        _registry->removeListener(static_cast<EventListener<kiv_sd_types_event>*>(this));
    }
    int onEvent(uint32_t, const kiv_sd_event& e) override
    {
        Result r{e.handle, e.error, e.result.num_res, 0, QString(), QString(), 0, 0, {}};
        // Events with zero or several results keep only handle, error and count.
        if (e.result.num_res == 1) {
            const kiv_sd_query_result_t& found = e.result.res[0];
            // The backend id is read only when the result carries an extension, and stays 0
            // otherwise.
            r.backendId = found.extension ? found.extension->backend_id : 0;
            r.transport = found.net_res.trans;
            if (found.net_res.type == KIV_SD_NETID_TYPE_NAMED_INSTANCE && found.net_res.u.named_instance) {
                r.instance = text(found.net_res.u.named_instance->name);
                r.host = text(found.net_res.u.named_instance->host_name);
                r.port = found.net_res.u.named_instance->port;
            }
            if (found.extension)
                for (size_t i = 0; i < found.extension->properties.num_items; ++i) {
                    const kiv_binary_map_item_t& item = found.extension->properties.items[i];
                    r.properties.push_back({text(item.key), QByteArray(reinterpret_cast<const char*>(item.value.data),
                                                                       int(item.value.data_len))});
                }
        }
        results.push_back(r);
        return 0;
    }
    int onEvent(uint32_t, const kiv_sd_types_event& e) override
    {
        QStringList list;
        for (size_t i = 0; i < e.types.num_strings; ++i)
            list.append(text(e.types.strings[i]));
        types.push_back({e.handle, list});
        return 0;
    }
    int finalEvents() const
    {
        int n = 0;
        for (const Result& r : results)
            n += r.error == KIV_ERR_NO_MORE_RESOURCE;
        return n;
    }

    ClientSessionInfo session{true};
    std::vector<Result> results;
    std::vector<std::pair<uint64_t, QStringList>> types;

private:
    SubscriptionRegistry* _registry = nullptr;
};

class DiscoveryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Switched on before anything is built and switched back off in TearDown.
        MainEventLoop::switchToUsingMainThread(true);
        const QString ini = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[DNS_SD]\nenabled=true\n");
        file.close();
        ASSERT_EQ(DynConf::init(ini, LoggerRepository::getLogger("server.services")), 0);
        _templates = _dir.filePath(QStringLiteral("templates"));
        ASSERT_TRUE(QDir().mkpath(_templates));
        // The template directory is open to its owner only.
        QFile::setPermissions(_templates, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        clients = std::make_unique<ClientManager>(_factory);
        protocols = std::make_unique<ProtocolManager>(_factory);
        service = std::make_unique<ServiceDiscoveryService>(*clients, *protocols);
        service->templates().setDirectory(_templates);
    }
    void TearDown() override
    {
        // A SetUp that failed before the service was built leaves nothing to tear down.
        if (!service)
            return;
        // Runs what the backends posted while they still exist, before backends, service and
        // managers go in that order.
        settle();
        backends.clear();
        service.reset();
        protocols.reset();
        clients.reset();
        DynConf::shutdown();
        MainEventLoop::switchToUsingMainThread(false);
    }

    StandInBackend& addBackend(const char* name, kiv_sd_backend_type type, bool discoversTypes = true)
    {
        backends.push_back(std::make_unique<StandInBackend>(QString::fromLatin1(name), type, *protocols, discoversTypes));
        return *backends.back();
    }
    void writeTemplate(const QString& fileName, const QByteArray& content)
    {
        QFile file(QDir(_templates).filePath(fileName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        // Template files can be read by everyone, but only their owner can write them.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                            | QFileDevice::ReadOther);
    }
    // Runs what the backends posted.
    static void settle()
    {
        // Five rounds, so that work posted while an earlier event runs is handled as well.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    int execute(Client& client, uint32_t handle, const char* serviceType, uint32_t type = 0, uint64_t backend = 0,
                const char* domain = "local")
    {
        // Interface 9 in every query. A type and backend of 0 are passed unless the caller gives
        // others.
        kiv_sd_query_impl_t query{};
        query.attr.netif = 9;
        query.attr.type = kiv_sd_backend_type(type);
        query.attr.backend = backend;
        query.service_type = utf8(serviceType);
        query.domain_search = utf8(domain);
        query.handle = handle;
        return clientDispatcher().call(client.session, fid::ServiceDiscoveryExecute, query);
    }
    int cancel(Client& client, uint32_t handle)
    {
        return clientDispatcher().call(client.session, fid::ServiceDiscoveryCancel, handle);
    }
    int discoverTypes(Client& client, const char* domain, uint64_t& requestId)
    {
        unsigned char* const text = utf8(domain);
        return clientDispatcher().call(client.session, fid::ServiceDiscoveryDiscoverTypes, text, requestId);
    }
    CallDispatcher& clientDispatcher() { return clients->getClientDispatcher(); }
    CallDispatcher& serviceDispatcher() { return protocols->getServiceDispatcher(); }
    SubscriptionRegistry& registry() { return clients->getSubscriptionRegistry(); }
    void setEnabled(const char* section, bool enabled)
    {
        DynConf::instance().setValue(QString::fromLatin1(section), QStringLiteral("enabled"), QVariant(enabled), false);
    }

    QTemporaryDir _dir;
    QString _templates;
    ServerFactoryImpl _factory;
    std::unique_ptr<ClientManager> clients;
    std::unique_ptr<ProtocolManager> protocols;
    std::unique_ptr<ServiceDiscoveryService> service;
    std::vector<std::unique_ptr<StandInBackend>> backends;
};

} // namespace sdtest
