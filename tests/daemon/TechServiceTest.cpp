// The Tech service called directly over a loaded configuration: application identity, loggers,
// protocols and their switch, client attributes and the test hook.
#include "core/ClientAttributes.h"
#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/ProtocolRegistry.h"
#include "core/ServerFactory.h"
#include "core/TechService.h"
#include "xdr/XdrRecord.h"

#include "config/DynConf.h"

#include "../rpc/LogCapture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace kiv;

namespace {

// A static descriptor, so the pointer stays valid for every test that registers it. Its name
// matches the ini section SetUp writes and the name TearDown removes.
const ProtocolDescriptor* fakeProtocol()
{
    static const ProtocolDescriptor descriptor{"FAKEPROTO", false, nullptr};
    return &descriptor;
}

// Casts away const because the records take unsigned char pointers to literals. Nothing may write
// through the result.
unsigned char* u8(const char* text)
{
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text));
}

class TechServiceTest : public ::testing::Test {
protected:
    // The file must exist before DynConf::init reads it, and the fake protocol must be registered
    // before the managers and the Tech service are built on top of it.
    void SetUp() override
    {
        _config = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(_config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[FAKEPROTO]\nenabled=true\n");
        file.close();
        ASSERT_EQ(DynConf::init(_config, LoggerRepository::getLogger("server.services")), 0);
        ProtocolRegistry::instance().add(fakeProtocol);
        _clientManager = std::make_unique<ClientManager>(_factory);
        _protocolManager = std::make_unique<ProtocolManager>(_factory);
        _tech = std::make_unique<TechService>(*_clientManager, *_protocolManager);
    }
    // Tears down in reverse order of SetUp: the service before the managers it refers to, then the
    // protocol, then the configuration.
    void TearDown() override
    {
        _tech.reset();
        _protocolManager.reset();
        _clientManager.reset();
        ProtocolRegistry::instance().remove(QStringLiteral("FAKEPROTO"));
        DynConf::shutdown();
    }
    static kiv_set_app_id_params_t appId(const char* opaque)
    {
        return kiv_set_app_id_params_t{u8("Org"), u8("App"), u8(opaque)};
    }

    QTemporaryDir _dir;
    QString _config;
    ServerFactoryImpl _factory;
    std::unique_ptr<ClientManager> _clientManager;
    std::unique_ptr<ProtocolManager> _protocolManager;
    std::unique_ptr<TechService> _tech;
    // The session that every call of these tests is made in.
    ClientSessionInfo _client{true};
};

TEST_F(TechServiceTest, ApplicationIdentityIsSetOncePerSession)
{
    // Without an Infra uuid value the call fails with -17, and it succeeds once one is set.
    EXPECT_EQ(_tech->setAppId(_client, appId("1")), -17) << "no host id yet";
    DynConf::instance().setValue(QStringLiteral("Infra"), QStringLiteral("uuid"), QStringLiteral("00:11:22:33:44:55"), false);
    EXPECT_EQ(_tech->setAppId(_client, appId("1")), 0);
    EXPECT_EQ(_tech->setAppId(_client, appId("1")), 0) << "the same identity again";
    LogCapture log;
    // A different opaque part in the same session is refused with -19, and the first identity
    // stays stored.
    EXPECT_EQ(_tech->setAppId(_client, appId("2")), -19);
    EXPECT_TRUE(log.contains("Client application called kiv_set_app_id with different parameters in the same session"));
    // The stored text is the uuid followed by organisation, application and opaque part joined
    // with dots: "00:11:22:33:44:55" + "Org.App.1".
    EXPECT_EQ(_client.getData<SessionAppUuid>(SessionAppUuid::clientDataKey)->text,
              QStringLiteral("00:11:22:33:44:55Org.App.1"));
}

TEST_F(TechServiceTest, LoggersAreListedByName)
{
    DefaultLogBackendFactory factory;
    // The "zz." prefix makes this logger sort after every other one, so it must come last in the
    // list with its target "off".
    LoggerRepository::getLogger("zz.tech.test.unconfigured").configure(QStringLiteral("off"), factory);
    XdrRecord<kiv_log_info_list_t> list;
    ASSERT_EQ(_tech->logGetLogs(_client, list.value), 0);
    ASSERT_GT(list.value.num_logs, 1u);
    // Names must rise strictly from each entry to the next, so the list is sorted and has no
    // duplicates.
    for (size_t i = 1; i < list.value.num_logs; ++i)
        EXPECT_LT(QString::fromLatin1(list.value.logs[i - 1].name), QString::fromLatin1(list.value.logs[i].name));
    EXPECT_STREQ(list.value.logs[list.value.num_logs - 1].name, "zz.tech.test.unconfigured");
    EXPECT_STREQ(list.value.logs[list.value.num_logs - 1].target, "off");
}

TEST_F(TechServiceTest, ProtocolsAreListedAndSwitchedInMemoryOnly)
{
    XdrRecord<kiv_proto_list_t> list;
    ASSERT_EQ(_tech->getProtocols(_client, list.value), 0);
    const kiv_proto_t* fake = nullptr;
    for (size_t i = 0; i < list.value.num_protos; ++i)
        if (QByteArray(list.value.protos[i].name) == "FAKEPROTO")
            fake = &list.value.protos[i];
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->status, 0u) << "listed although no instance runs";
    // The handle is the 32-bit qHash of the protocol name widened to 64 bits, so its upper half is
    // zero.
    EXPECT_EQ(fake->handle, uint64_t(quint32(qHash(QStringLiteral("FAKEPROTO")))));
    EXPECT_EQ(fake->handle >> 32, 0u);

    // A handle with an upper bit set, or with its lowest bit flipped, matches no protocol and is
    // refused with -5.
    EXPECT_EQ(_tech->setProtocolStatus(_client, {fake->handle | (1ull << 32), false}), -5);
    EXPECT_EQ(_tech->setProtocolStatus(_client, {fake->handle ^ 1, false}), -5);
    EXPECT_EQ(_tech->setProtocolStatus(_client, {fake->handle, false}), 0);
    // The switch is visible in DynConf at once, while the file on disk keeps its original
    // contents.
    EXPECT_FALSE(DynConf::instance().getBool(QStringLiteral("FAKEPROTO"), QStringLiteral("enabled"), true));
    QFile file(_config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("[FAKEPROTO]\nenabled=true\n")) << "a restart brings the file's value back";
}

TEST_F(TechServiceTest, ClientAttributesKeepTheFirstNameAndVersion)
{
    XdrRecord<kiv_client_attr_t> none;
    // Before any attributes are set the call succeeds with an empty property list.
    EXPECT_EQ(_tech->getClientAttributes(_client, none.value), 0);
    EXPECT_EQ(none.value.properties.num_items, 0u);

    kiv_map_item_t first{u8("k"), u8("1")}, second{u8("k"), u8("2")};
    kiv_set_client_attributes_t attr{};
    attr.name = u8("app");
    attr.version = u8("1.0");
    attr.attr.properties = {1, &first};
    ASSERT_EQ(_tech->setClientAttributes(_client, attr), 0);
    attr.name = u8("changed");
    attr.version = u8("2.0");
    attr.attr.properties = {1, &second};
    // The second call also returns 0. Name and version stay as first set, while the properties
    // take the new value "2", as the reads below show.
    ASSERT_EQ(_tech->setClientAttributes(_client, attr), 0);

    const auto* stored = _client.getData<ClientAttributes>(ClientAttributes::clientDataKey);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(stored->getRecord().name), "app");
    EXPECT_STREQ(reinterpret_cast<const char*>(stored->getRecord().version), "1.0");
    XdrRecord<kiv_client_attr_t> back;
    ASSERT_EQ(_tech->getClientAttributes(_client, back.value), 0);
    ASSERT_EQ(back.value.properties.num_items, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(back.value.properties.items[0].value), "2");
    // The returned items live at a different address from the stored record's items.
    EXPECT_NE(back.value.properties.items, stored->getRecord().attr.properties.items) << "a copy, not the stored one";

    kc::ClientDescriptorGrouping descriptor;
    // The descriptor takes its id from the session and its name from the stored attributes.
    fillClientDescriptor(_client, descriptor);
    EXPECT_EQ(descriptor.getClientId(), _client.getId());
    EXPECT_EQ(descriptor.getClientName(), QStringLiteral("app"));
    EXPECT_FALSE(descriptor.getIsNMS());
}

TEST_F(TechServiceTest, TestHookReachesItsReceiversOnly)
{
    kiv_test_data_t empty{const_cast<char*>("")};
    // An empty string returns 0, while a non-empty payload returns -11.
    EXPECT_EQ(_tech->test(_client, empty), 0);
    kiv_test_data_t data{const_cast<char*>("payload")};
    EXPECT_EQ(_tech->test(_client, data), -11) << "nothing listens on 0x0101";
}

} // namespace
