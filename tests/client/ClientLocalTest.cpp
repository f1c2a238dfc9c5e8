// What the library does without a daemon: checks before start, notification files, interface
// identifiers, versions.

#include "../rpc/LogCapture.h"
#include "kiv.h"
#include "platform/DaemonRunner.h"
#include "TestAddresses.h"

#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Loopback IPv4 address with the given port.
kiv_netaddr_t v4(uint16_t port) { return testaddr::v4(INADDR_LOOPBACK, port); }

// A zeroed record with only family and port set, which is the IPv6 address :: with that port.
kiv_netaddr_t v6(uint16_t port)
{
    kiv_netaddr_t a{};
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    return a;
}

// Runs the tests in a directory of their own, where the notification files go.
class InTempDir : public ::testing::Test {
protected:
    // Relative notification names resolve against the current directory, so each test moves into
    // its own temporary directory and remembers the old one.
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _old = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(_dir.path()));
    }
    // Restores the directory and turns temporary output off, so later tests see the default.
    void TearDown() override
    {
        QDir::setCurrent(_old);
        kiv::setUseTempOutput(false);
    }
    QTemporaryDir _dir;
    QString _old;
};

} // namespace

TEST(ClientBeforeStart, VersionsAndNotStartedAnswers)
{
    kiv_version_t v;
    // Every byte is preset to 0xAB, so each field must be written by the call to pass the checks.
    std::memset(&v, 0xAB, sizeof v);
    ASSERT_EQ(kiv_get_sdk_version(&v), 0);
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(v.minor, 1);
    EXPECT_EQ(v.service_pack, 6);
    EXPECT_EQ(v.hot_fix, 0);
    EXPECT_EQ(v.build, 0u);
    EXPECT_EQ(v.reserved, nullptr);
    EXPECT_EQ(kiv_get_sdk_version(nullptr), -3);
    EXPECT_EQ(kiv_get_srv_version(nullptr), -3);
    // Asking the server version needs a started library, so it gives -2.
    EXPECT_EQ(kiv_get_srv_version(&v), -2);
    EXPECT_STREQ(kiv_strerror(-25), "Parameter takes too much memory");
    // A code with no text of its own maps to "Unknown error".
    EXPECT_STREQ(kiv_strerror(-12), "Unknown error");
    EXPECT_STREQ(kiv_strevent(KIV_EVENT_FLOW_DESTROYED), "KIV_EVENT_FLOW_DESTROYED");

    // One call, its expected result and the log text it must produce.
    struct Case {
        const char* name;
        std::function<kiv_err_t()> call;
        kiv_err_t result;
        const char* message; // null: nothing logged
    };
    kiv_handle_t h = 0;
    const kiv_netaddr_t a4 = v4(5004), a6 = v6(5004), zero = v4(0);
    kiv_flow_attr_t badAttr{};
    // Preset to 1 and checked at 911, so a call made before start must leave it untouched.
    kiv_client_attr_t* attrOut = reinterpret_cast<kiv_client_attr_t*>(1);
    // Argument checks come before the start check: bad arguments give -3 even now, while
    // well-formed ones give -2. Checks also have an order. With both attr and handle null, the
    // handle message wins. An opaque of 128 characters passes, while 129 is refused.
    const Case cases[] = {
        {"exit", [] { return kiv_exit(); }, -2, "kiv_exit called when kiv_init has not been called"},
        {"session create", [&] { return kiv_session_create(&h); }, -2, "kiv_session_create(_with_attr) cannot be called before kiv_init()"},
        {"session null", [] { return kiv_session_create(nullptr); }, -3, "kiv_session_create(_with_attr): session is NULL"},
        {"session destroy", [] { return kiv_session_destroy(7); }, -2, "kiv_session_destroy cannot be called before kiv_init()"},
        {"flows null", [] { return kiv_session_get_flows(1, nullptr); }, -3, "kiv_session_get_flows: flow_list is NULL"},
        {"get attr", [] { kiv_flow_attr_t* a; return kiv_flow_get_attr(1, &a); }, -2, "kiv_flow_get_attr cannot be called before kiv_init()"},
        {"set attr", [] { kiv_session_attr_t a{}; return kiv_session_set_attr(1, &a); }, -2,
         "kiv_session_set_attr cannot be called before kiv_init()"},
        {"set attr null", [] { return kiv_session_set_attr(1, nullptr); }, -3, "set_attr: attr is NULL"},
        {"flow ok", [&] { return kiv_flow_create(1, &a4, &a4, KIV_IP_PROTOCOL_UDP, &h); }, -2,
         "kiv_flow[_view]_create: cannot be called before kiv_init()"},
        {"flow handle null", [&] { return kiv_flow_view_create(1, &a4, &a4, KIV_IP_PROTOCOL_TCP, nullptr); }, -3,
         "kiv_flow[_view]_create: the flow handle is NULL"},
        {"flow addr null", [&] { return kiv_flow_create(1, nullptr, &a4, KIV_IP_PROTOCOL_TCP, &h); }, -3,
         "kiv_flow[_view]_create: local_addr or remote_addr cannot be NULL"},
        {"flow attr null", [&] { return kiv_flow_create_with_attr(1, &a4, &a4, KIV_IP_PROTOCOL_TCP, nullptr, &h); }, -3,
         "kiv_flow_create_with_attr: flow_attr is NULL"},
        {"flow attr and handle null", [&] { return kiv_flow_create_with_attr(1, &a4, &a4, KIV_IP_PROTOCOL_TCP, nullptr, nullptr); }, -3,
         "kiv_flow[_view]_create: the flow handle is NULL"},
        {"flow protocol", [&] { return kiv_flow_create(1, &a4, &a4, kiv_ip_protocol(1), &h); }, -3,
         "kiv_flow[_view]_create: un-supported protocol 1"},
        {"flow family", [&] { return kiv_flow_create_with_attr(1, &a4, &a6, KIV_IP_PROTOCOL_TCP, &badAttr, &h); }, -3,
         "kiv_flow[_view]_create: Inconsistent IP address family"},
        {"flow port", [&] { return kiv_flow_create(1, &zero, &a4, KIV_IP_PROTOCOL_TCP, &h); }, -3,
         "Flow cannot have port 0. Local address port 0. Remote address port 5004"},
        {"flow ports", [&] { return kiv_flow_create(1, &zero, &zero, KIV_IP_PROTOCOL_TCP, &h); }, -3,
         "Flow cannot have port 0. Local address port 0. Remote address port 0"},
        {"5tuple null", [] { return kiv_flow_get_5tuple(1, nullptr, nullptr, nullptr); }, -3,
         "kiv_flow_get_5tuple: local_addr, remote_addr and/or protocol is NULL"},
        {"client get attr", [&] { return kiv_client_get_attr(&attrOut); }, -2, "kiv_client_get_attr cannot be called before kiv_init()"},
        {"app id long", [] { return kiv_set_app_id(u(std::string(129, 'o').c_str()), u("app"), nullptr); }, -3,
         "kiv_set_app_id cannot be called with strings longer than 128 characters"},
        {"app id ok", [] { return kiv_set_app_id(u("org"), u("app"), u(std::string(128, 'x').c_str())); }, -2,
         "kiv_set_app_id cannot be called before kiv_init()"},
        {"server log null", [] { return kiv_log_server_debug_disable(nullptr); }, -3, "kiv_log_server_debug_enable: name or target is NULL"},
        {"server logs", [] { kiv_log_info_list_t* l; return kiv_log_server_get_logs(&l); }, -2, nullptr},
        {"proto all", [] { kiv_proto_list_t* l; return kiv_proto_get_all(&l); }, -2, "kiv_proto_get_all cannot be called before kiv_init()"},
        {"proto status", [] { return kiv_proto_set_status(1, true); }, -2, "kiv_proto_set_status cannot be called before kiv_init()"},
        {"test string", [] { return kiv_test_load_string("x"); }, -2, nullptr},
        {"test file", [] { return kiv_test_load_file("/nonexistent/kiv-test-data"); }, -1, "Could not open test data file"},
        {"template dir", [] { return kiv_set_service_template_dir("/tmp"); }, -2, nullptr},
        {"event enable", [] { return kiv_event_enable(nullptr); }, -3, "attr cannot be NULL in kiv_event_enable()"},
        {"dispatch", [] { return kiv_event_dispatch(); }, -2, "Cannot call kiv_event_dispatch before kiv_init"},
        {"init null attr", [] { return kiv_init2(u("a"), u("b"), nullptr); }, -3, "kiv_initx: attr is NULL"},
        {"init null name", [] { kiv_client_attr_t a{}; return kiv_init2(nullptr, u("b"), &a); }, -3,
         "kiv_initx cannot be called with NULL client_name and/or client_version"},
        {"init long name", [] { kiv_client_attr_t a{}; return kiv_init2(u(std::string(129, 'n').c_str()), u("b"), &a); }, -3,
         "kiv_initx cannot be called with strings longer than 128 characters"},
    };
    for (const Case& c : cases) {
        // A capture per case keeps one case's messages out of the next case's check.
        LogCapture log;
        EXPECT_EQ(c.call(), c.result) << c.name;
        if (c.message)
            EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
        else
            EXPECT_EQ(log.text(), "") << c.name;
    }
    EXPECT_EQ(attrOut, reinterpret_cast<kiv_client_attr_t*>(1)) << "nothing allocated before start";
}

TEST_F(InTempDir, NotificationFiles)
{
    EXPECT_EQ(kiv_create_notify("ready", "go"), 0);
    const auto start = std::chrono::steady_clock::now();
    // The file already holds the value, so the wait returns well within a second.
    EXPECT_EQ(kiv_wait_notify("ready", "go"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    QFile f(QStringLiteral("ready"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("go")) << "no terminating zero, no line end";
    f.close();

    {
        LogCapture log;
        const auto t0 = std::chrono::steady_clock::now();
        // With a zero limit the call reports a time-out within 100 ms, although the file holds
        // "go".
        EXPECT_EQ(kiv_wait_notify_seconds("ready", "go", 0), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
        EXPECT_TRUE(log.contains("Timeout waiting for notification 'go' on file ready"));
    }
    // The value followed by a line end is not the value.
    {
        QFile w(QStringLiteral("line"));
        ASSERT_TRUE(w.open(QIODevice::WriteOnly));
        w.write("go\n");
    }
    // The content must match exactly, so "go\n" never counts, and the 1 s wait ends with -1.
    EXPECT_EQ(kiv_wait_notify_seconds("line", "go", 1), -1);

    // A slash names a subdirectory, unless temporary output is on.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("sub")));
    EXPECT_EQ(kiv_create_notify("sub/key", "1"), 0);
    EXPECT_TRUE(QFile::exists(QStringLiteral("sub/key")));
    kiv::setUseTempOutput(true);
    // With temporary output on, the file goes to the temporary directory and its slashes become
    // underscores: "kiv-client-test/key" becomes kiv-client-test_key. The wait call maps the name
    // the same way.
    EXPECT_EQ(kiv_create_notify("kiv-client-test/key", "2"), 0);
    const QString moved = QDir::tempPath() + QStringLiteral("/kiv-client-test_key");
    EXPECT_TRUE(QFile::exists(moved)) << moved.toStdString();
    EXPECT_EQ(kiv_wait_notify("kiv-client-test/key", "2"), 0);
    QFile::remove(moved);

    LogCapture log;
    // The name becomes no-such-dir_x_y in the temporary directory, so the missing directory does
    // not matter.
    EXPECT_EQ(kiv_create_notify("no-such-dir/x/y", "v"), 0) << "with temporary output on, the slashes are gone";
    kiv::setUseTempOutput(false);
    QFile::remove(QDir::tempPath() + QStringLiteral("/no-such-dir_x_y"));
    // With temporary output off, the missing directory makes creation fail with -1 and a log line.
    EXPECT_EQ(kiv_create_notify("no-such-dir/x/y", "v"), -1);
    EXPECT_TRUE(log.contains("Cannot create the notification file no-such-dir/x/y with value 'v: "));
}

TEST(ClientNetif, NamesAndIdentifiers)
{
    // The test needs a loopback interface named lo and is skipped without one.
    const QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    if (!lo.isValid())
        GTEST_SKIP() << "no loopback interface named lo on this host";
    uint64_t id = 0;
    ASSERT_EQ(kiv_netif_name_to_id(u("lo"), &id), 0);
    // The ID is the interface index.
    EXPECT_EQ(id, uint64_t(lo.index()));
    char* name = nullptr;
    ASSERT_EQ(kiv_netif_id_to_name(id, &name), 0);
    EXPECT_EQ(QString::fromLocal8Bit(name), lo.humanReadableName());
    std::free(name);

    id = 77;
    // A failed lookup returns -17 and leaves the output at 77.
    EXPECT_EQ(kiv_netif_name_to_id(u("LO"), &id), -17) << "names compare with their case";
    EXPECT_EQ(kiv_netif_name_to_id(u("kiv-no-such-if"), &id), -17);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(kiv_netif_name_to_id(nullptr, &id), -3);
    // An ID above 32 bits is refused with -3. 0x7FFFFFF0 fits but names no interface, so it gives
    // -5.
    EXPECT_EQ(kiv_netif_id_to_name(0x100000000ull, &name), -3);
    EXPECT_EQ(kiv_netif_id_to_name(0x7FFFFFF0u, &name), -5);
    EXPECT_EQ(kiv_netif_id_to_name(1, nullptr), -3);
}
