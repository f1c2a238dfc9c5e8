// Start and stop of the client library, its version and result-code texts.

#include "KivClient.h"
#include "capi/KivUtil.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "runtime/Runner.h"
#include "platform/SocketLib.h"
#include "kiv/TechInterface.h"

#include <QCoreApplication>

#include <cstdlib>
#include <cstring>

using namespace kiv;

namespace {

// Longest client name or version accepted, measured with strlen: 128 bytes passes, 129 is refused.
constexpr size_t MaxClientText = 128;

// These are the hooks kiv_pre_init and kiv_post_exit run. They start as the default hooks, and
// kiv_set_pre_init or kiv_set_post_exit can replace them, even with null.
kiv_hook_fn g_preInit = default_kiv_pre_init;
kiv_hook_fn g_postExit = default_kiv_post_exit;

// Routes every Qt log message, whatever its type, into the library's error log; kiv_init2 installs
// it.
void toolkitMessage(QtMsgType, const QMessageLogContext&, const QString& text) { log_error(text); }

void makeCoreApplication()
{
    Logger& logger = LoggerRepository::getLogger("client");
    if (QCoreApplication::instance()) {
        KIV_LOG(logger, Logger::debug, QStringLiteral("Not creating a QCoreApplication (already done)"));
        return;
    }
    // Lives as long as the process: a later start finds it.
    static int argc = 1;
    // QCoreApplication keeps the argc reference and argv it is given, so they must outlive this
    // function and are statics rather than locals.
    static char name[] = "kiv_client";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    KIV_LOG(logger, Logger::debug, QStringLiteral("Creating a QCoreApplication"));
}

} // namespace

kiv_err_t kiv_init(void)
{
    // Starts with zeroed attributes and uses the default name and version.
    kiv_client_attr_t attr;
    std::memset(&attr, 0, sizeof attr);
    return kiv_init2(DEFAULT_CLIENT_NAME, DEFAULT_CLIENT_VERSION, &attr);
}

kiv_err_t kiv_init2(const unsigned char* client_name, const unsigned char* client_version, const kiv_client_attr_t* attr)
{
    if (!attr) {
        log_error(QStringLiteral("kiv_initx: attr is NULL"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!client_name || !client_version) {
        log_error(QStringLiteral("kiv_initx cannot be called with NULL client_name and/or client_version"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (std::strlen(reinterpret_cast<const char*>(client_name)) > MaxClientText ||
        std::strlen(reinterpret_cast<const char*>(client_version)) > MaxClientText) {
        log_error(QStringLiteral("kiv_initx cannot be called with strings longer than %1 characters").arg(MaxClientText));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // If a client is already running, a second start fails before any process-wide setup is
    // repeated.
    if (KivClient::get()) {
        log_error(QStringLiteral("Calling kiv_initx a second time"));
        return KIV_ERR_FAILED;
    }
    // Setup order is logging, sockets, Qt message handler, core application, event loop thread,
    // then the pre-init hook. kiv_exit stops these in roughly the reverse order.
    kiv_client_log_check_initialized();
    SocketLib::init();
    qInstallMessageHandler(toolkitMessage);
    makeCoreApplication();
    MainEventLoop::startThread();

    const int pre = kiv_pre_init();
    // A negative pre-init result runs the post-exit hook, stops the loop thread and is returned;
    // no client exists at that point.
    if (pre < 0) {
        kiv_post_exit();
        MainEventLoop::stopThread();
        return pre;
    }
    auto* client = new KivClient();
    const int rc = client->init();
    if (rc < 0) {
        kiv_post_exit();
        // Where the channel's messages are handled, so none of them meets a client half gone.
        callInEventLoopThread([client] { delete client; });
        MainEventLoop::stopThread();
        return rc;
    }

    kiv_set_client_attributes_t attributes;
    std::memset(&attributes, 0, sizeof attributes);
    // The name and version are duplicated for the attribute record and freed right after the send.
    // The function returns the send's result.
    attributes.name = kivDup(client_name);
    attributes.version = kivDup(client_version);
    attributes.attr = *attr;
    const int sent = client->getTech()->setClientAttributes(client->getClientSession(), attributes);
    std::free(attributes.name);
    std::free(attributes.version);
    return sent;
}

kiv_err_t kiv_exit(void)
{
    KivClient* client = KivClient::get();
    if (!client) {
        log_error(QStringLiteral("kiv_exit called when kiv_init has not been called"));
        return KIV_ERR_NO_INIT;
    }
    // Teardown order: the client shuts down, is deleted in the event-loop thread, and the
    // post-exit hook runs. The hook's result becomes the return value, and then the loop thread,
    // logging and sockets stop.
    client->shutdown();
    callInEventLoopThread([client] { delete client; });
    const int rc = kiv_post_exit();
    MainEventLoop::stopThread();
    kiv_client_log_shutdown();
    SocketLib::terminate();
    return rc;
}

void kiv_set_pre_init(kiv_hook_fn hook) { g_preInit = hook; }
void kiv_set_post_exit(kiv_hook_fn hook) { g_postExit = hook; }

// A null hook does nothing and succeeds.
int kiv_pre_init(void) { return g_preInit ? g_preInit() : 0; }
int kiv_post_exit(void) { return g_postExit ? g_postExit() : 0; }

kiv_err_t kiv_get_sdk_version(kiv_version_t* version)
{
    if (!version)
        return KIV_ERR_INVALID_PARAMETER;
    // The record is zeroed first, so any other fields read 0; the version numbers are constants in
    // the library.
    std::memset(version, 0, sizeof *version);
    version->major = 4;
    version->minor = 1;
    version->service_pack = 6;
    version->hot_fix = 0;
    version->build = 0;
    return KIV_OK;
}

kiv_err_t kiv_get_srv_version(kiv_version_t* version)
{
    if (!version)
        return KIV_ERR_INVALID_PARAMETER;
    // Needs a running client, because the version comes from the daemon through the tech
    // interface.
    KivClient* client = KivClient::get();
    if (!client)
        return KIV_ERR_NO_INIT;
    return client->getTech()->getVersion(client->getClientSession(), *version);
}

const char* kiv_strerror(kiv_err_t code) { return kiv_get_strerror(code); }
