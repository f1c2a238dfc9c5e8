// Test hooks: notification files between cooperating test programs, test data for the daemon.

#include "ApiHelpers.h"
#include "platform/DaemonRunner.h"
#include "capi/KivUtil.h"
#include "kiv/ServiceDiscoveryInterface.h"
#include "kiv/TechInterface.h"

#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

using namespace kiv;

namespace {

constexpr int NotifyPathSize = 300;

// Asks getFixedTempPath for the key's file path. The first byte is zeroed beforehand and the last
// byte afterwards, so the buffer holds a terminated string even if nothing, or too much, is
// written.
std::string notifyPath(const char* key)
{
    char buffer[NotifyPathSize];
    buffer[0] = 0;
    getFixedTempPath(buffer, NotifyPathSize, key);
    buffer[NotifyPathSize - 1] = 0;
    return buffer;
}

QString local(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }

// The two config-file functions only store and return this pointer; nothing here reads what it
// points at.
void* g_testConfigFile = nullptr;

kiv_err_t sendTestData(const char* text)
{
    // Needs a started client. The text is duplicated into the record and sent as test data, and
    // the record is released whatever the result.
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    kiv_test_data_t data;
    data.char_data = kivDup(text);
    const int rc = client->getTech()->test(client->getClientSession(), data);
    releaseRecord(data);
    return rc;
}

} // namespace

kiv_err_t kiv_create_notify(const char* key, const char* value)
{
    const std::string path = notifyPath(key);
    // Write mode replaces any earlier value, and the value is stored without a terminating zero.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        log_error(QStringLiteral("Cannot create the notification file ") + local(path) + QStringLiteral(" with value '") +
                  QString::fromLocal8Bit(value) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        return KIV_ERR_FAILED;
    }
    const size_t length = std::strlen(value);
    // A short write and a failed close both count as failure; the close runs either way.
    const bool written = std::fwrite(value, 1, length, file) == length;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        log_error(QStringLiteral("Cannot write ") + QString::fromLocal8Bit(value) + QStringLiteral(" to ") + local(path));
        return KIV_ERR_FAILED;
    }
    return KIV_OK;
}

kiv_err_t kiv_wait_notify_seconds(const char* key, const char* value, unsigned int seconds)
{
    // The deadline is in whole seconds from time(). With seconds 0 the loop never runs and the
    // call times out at once.
    const time_t deadline = std::time(nullptr) + time_t(seconds);
    const size_t length = std::strlen(value);
    std::string buffer(length + 1, '\0');
    while (std::time(nullptr) < deadline) {
        const std::string path = notifyPath(key);
        // A missing file (ENOENT) keeps the loop polling every 10 ms; any other open error ends
        // the wait at once.
        if (FILE* file = std::fopen(path.c_str(), "rb")) {
            // Reads one byte more than the value, so longer content fails the match. For example,
            // waiting for "ok" (2 bytes) against a file holding "okay" reads 3 bytes, and 3 is not
            // 2.
            const size_t n = std::fread(&buffer[0], 1, length + 1, file);
            std::fclose(file);
            if (n == length && std::memcmp(buffer.data(), value, length) == 0)
                return KIV_OK;
        } else if (errno != ENOENT) {
            log_error(QStringLiteral("Cannot read the notification file ") + local(path) + QStringLiteral(": ") +
                      QString::fromLocal8Bit(std::strerror(errno)));
            return KIV_ERR_FAILED;
        }
        QThread::msleep(10);
    }
    log_error(QStringLiteral("Timeout waiting for notification '") + QString::fromLocal8Bit(value) + QStringLiteral("' on file ") +
              local(notifyPath(key)));
    return KIV_ERR_FAILED;
}

kiv_err_t kiv_wait_notify(const char* key, const char* value) { return kiv_wait_notify_seconds(key, value, 5); }

kiv_err_t kiv_test_load_file(const char* path)
{
    const QString text = kiv_read_test_file(QString::fromLocal8Bit(path));
    // An empty text fails without anything being sent to the daemon.
    if (text.isEmpty())
        return KIV_ERR_FAILED;
    return sendTestData(text.toLocal8Bit().constData());
}

kiv_err_t kiv_test_load_string(const char* text) { return sendTestData(text); }

void kiv_test_set_config_file(void* pointer) { g_testConfigFile = pointer; }
void* kiv_test_get_config_file(void) { return g_testConfigFile; }

kiv_err_t kiv_set_service_template_dir(const char* directory)
{
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    kiv_test_data_t data;
    data.char_data = kivDup(directory);
    const int rc = client->getServiceDiscovery()->setTemplateDir(client->getClientSession(), data);
    releaseRecord(data);
    return rc;
}
