/*
 * Drives the MQTT connection from configuration and protocol calls. The constructor reads [MQTT]
 * and wires the retry timer and the client's connected and ended signals. Only when MQTT is
 * enabled does it register the credentials handler, choose between a configured broker and one
 * found by service discovery, read the password file and try to connect. Every attempt here goes
 * through connectBroker(), which returns without trying while the host, user, password or CA is
 * missing; onCredentials() and onBrokerFound() fill these in and try again. After a connection
 * ends, the retry delay doubles each time up to lastRetryMs and is reset on success.
 */
#include "management/MQTTManager.h"

#include "management/MQTTMgmtCallback.h"
#include "management/MosquittoClient.h"
#include "management/MqttNotifications.h"

#include "core/ClientManager.h"

#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "platform/FilePermission.h"
#include "runtime/SafeConnect.h"
#include "runtime/ScopeKeeper.h"

#include <QFile>
#include <QTextStream>

namespace kiv {

namespace {

QString utf8(const unsigned char* text)
{
    // Null C strings become null QStrings, which count as empty in the checks of connectBroker().
    return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}

} // namespace

MQTTManager::MQTTManager(CallDispatcher& dispatcher, ManagementRegistry& registry,
                         const AuthorizationManager& authorization)
    : _client(std::make_unique<MosquittoClient>(MQTTClient::newClientId())), _functions(dispatcher),
      _logger(LoggerRepository::getLogger("server.eastbound")),
      _notifications(std::make_unique<MqttNotifications>(dispatcher, *_client)),
      _callback(std::make_unique<MQTTMgmtCallback>(registry, *_client, authorization))
{
    DynConf& conf = DynConf::instance();
    _enabled = conf.getBool(QStringLiteral("MQTT"), QStringLiteral("enabled"), false);
    _brokerHost = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_host"), QString());
    _brokerDomain = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_domain"), QString());
    _brokerPort = conf.getUInt16(QStringLiteral("MQTT"), QStringLiteral("broker_port"), 1883);
    _brokerCa = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_ca"), QString());
    const QFileInfo passwordFile = conf.getFile(QStringLiteral("MQTT"), QStringLiteral("password_file"), QString());
    // The path is made absolute so that the later read does not depend on the working directory;
    // an empty path stays empty, meaning unset.
    _passwordFile = passwordFile.filePath().isEmpty() ? QString() : passwordFile.absoluteFilePath();
    _keepAlive = conf.getUInt32(QStringLiteral("MQTT"), QStringLiteral("keep_alive"), 60);

    _retryTimer.setSingleShot(true);
    safeConnect(&_retryTimer, SIGNAL(timeout()), this, SLOT(connectBroker()));
    safeConnect(_client.get(), SIGNAL(connected()), this, SLOT(onConnected()));
    safeConnect(_client.get(), SIGNAL(connectionEnded()), this, SLOT(onConnectionEnded()));

    // When disabled, nothing is registered and no connection is tried; onConnectionEnded() checks
    // _enabled again, so no retry is scheduled either.
    if (!_enabled) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT protocol is not started: disabled in the configuration file."));
        return;
    }
    _functions.add(fid::protocol::ClientCredentials, this, &MQTTManager::onCredentials);
    setupBrokerSource();
    readPasswordFile();
    connectBroker();
}

MQTTManager::~MQTTManager()
{
    _retryTimer.stop();
}

void MQTTManager::setupBrokerSource()
{
    // A configured host takes precedence: no BrokerFound handler is registered, so discovery
    // results never reach onBrokerFound().
    if (!_brokerHost.isEmpty()) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT broker address and port taken from configuration file."));
        return;
    }
    // In multi-client mode with neither setting, discovery is not registered either, and
    // connectBroker() goes on reporting missing information.
    if (isMultiClientMode() && _brokerDomain.isEmpty()) {
        log_error(QStringLiteral("MQTT configuration is not correct in kiv.ini. Either set broker_domain or broker_host"));
        return;
    }
    _functions.add(fid::protocol::BrokerFound, this, &MQTTManager::onBrokerFound);
}

bool MQTTManager::parsePasswordText(const QString& path, const QByteArray& text, QString& username, QString& password)
{
    QTextStream in(text);
    in.setCodec("UTF-8");
    // Only the first colon splits the line, so "user:pa:ss" gives user "user" and password
    // "pa:ss"; a single trailing line break still passes the one-line check.
    const QString line = in.readLine();
    if (!in.atEnd()) {
        log_error(QStringLiteral("MQTT configuration is not correct: password file ") + path
                  + QStringLiteral(" contains more that one line, expecting only one"));
        return false;
    }
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        log_error(QStringLiteral("MQTT configuration is not correct: line in file ") + path
                  + QStringLiteral(" should be in form of <username:password>"));
        return false;
    }
    username = line.left(colon);
    password = line.mid(colon + 1);
    return true;
}

void MQTTManager::readPasswordFile()
{
    // The keeper is held for the whole function, so every return below passes its end of scope.
    ScopeKeeper privileges(&privilege_raise, &privilege_reduce);
    if (_passwordFile.isEmpty()) {
        log_error(QStringLiteral("MQTT configuration is not correct in kiv.ini: password_file is missing."));
        return;
    }
    if (!check_key_file_permission(_passwordFile)) {
        log_error(QStringLiteral("MQTT configuration is not correct: cannot read password file ") + _passwordFile
                  + QStringLiteral(". Permission check failed"));
        return;
    }
    QFile file(_passwordFile);
    if (!file.open(QIODevice::ReadOnly)) {
        log_error(QStringLiteral("MQTT configuration is not correct: cannot open password file ") + _passwordFile);
        return;
    }
    QString username;
    QString password;
    if (!parsePasswordText(_passwordFile, file.readAll(), username, password))
        return;
    _username = username;
    _password = password;
}

void MQTTManager::connectBroker()
{
    if (_client->isConnected()) {
        KIV_LOG(_logger, Logger::info, QStringLiteral("Already connected to broker, request to connect discarded."));
        return;
    }
    // The domain is not required to connect; with a field missing no retry is scheduled, and the
    // next attempt comes from onCredentials() or onBrokerFound().
    if (_brokerHost.isEmpty() || _username.isEmpty() || _password.isEmpty() || _brokerCa.isEmpty()) {
        KIV_LOG(_logger, Logger::info,
                QStringLiteral("Cannot connect to broker. Missing connection information, will try later."));
        logConfiguration();
        return;
    }
    // A pending retry is cancelled, because this attempt takes its place.
    _retryTimer.stop();
    // The keep-alive is capped at 65535 seconds, the largest value an MQTT CONNECT can carry; for
    // example, 100000 becomes 65535.
    if (_client->connectWithCredentials(_brokerHost, _brokerPort, int(qMin<quint32>(_keepAlive, 65535)), _username,
                                        _password, _brokerCa))
        KIV_LOG(_logger, Logger::info, QStringLiteral("Initiated the connection to MQTT Broker"));
}

void MQTTManager::logConfiguration()
{
    const QString port = QString::number(_brokerPort);
    const struct {
        const char* label;
        const QString& value;
    } items[] = {{"Broker CA", _brokerCa}, {"Broker host", _brokerHost}, {"Broker port", port},
                 {"Domain", _brokerDomain}, {"Password", _password},  {"Username", _username}};
    QString missing;
    QString dump;
    for (const auto& item : items) {
        const QString label = QLatin1String(item.label);
        // The debug dump shows the password only as ***; Domain is the one field never reported
        // missing.
        const bool isPassword = label == QLatin1String("Password");
        if (item.value.isEmpty() && label != QLatin1String("Domain"))
            missing += label + QStringLiteral(": MISSING ");
        dump += label + QStringLiteral(": '") + (isPassword ? QStringLiteral("***") : item.value) + QStringLiteral("' ");
    }
    log_error(missing);
    KIV_LOG(_logger, Logger::debug, dump);
}

int MQTTManager::onBrokerFound(ClientSessionInfo&, const kiv_sd_query_result& result)
{
    if (_client->isConnected()) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("MQTT broker discovered via Service Discovery: ")
                    + QStringLiteral("query results discarded...already actively connected to the broker "));
        return KIV_OK;
    }
    // A result of any other type is refused, and host and port stay unchanged.
    if (result.net_res.type != 2) {
        log_error(QStringLiteral("MQTT broker discovered via Service Discovery: Wrong type ")
                  + QString::number(result.net_res.type));
        return KIV_ERR_FAILED;
    }
    // The union is read as named_instance only after the type check above has passed.
    const kiv_sd_netres_named_instance_t* instance = result.net_res.u.named_instance;
    if (!instance) {
        log_error(QStringLiteral("MQTT broker discovered via Service Discovery: the result names no instance"));
        return KIV_ERR_FAILED;
    }
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT broker discovered via Service Discovery."));
    _brokerHost = utf8(instance->host_name);
    _brokerPort = instance->port;
    // Host and port are replaced before the attempt, so later retries also use the discovered
    // broker.
    connectBroker();
    return KIV_OK;
}

int MQTTManager::onCredentials(ClientSessionInfo&, const kiv_credentials& credentials)
{
    // Credentials are refused while connected, since connectBroker() would discard the request
    // anyway.
    if (_client->isConnected()) {
        log_error(QStringLiteral("Trying to set credentials when already connected."));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // For any other credential type nothing is stored, but a connect is still tried with the
    // values already held.
    if (credentials.creds_type == 1) {
        _username = utf8(credentials.u.userpass.username);
        _password = utf8(credentials.u.userpass.password);
        _brokerCa = utf8(credentials.trustedCA);
        _brokerDomain = utf8(credentials.domain);
    }
    connectBroker();
    return KIV_OK;
}

void MQTTManager::onConnected()
{
    _retryTimer.stop();
    // The backoff starts again from firstRetryMs after each acknowledged connection.
    _retryMs = firstRetryMs;
}

void MQTTManager::onConnectionEnded()
{
    if (!_enabled)
        return;
    KIV_LOG(_logger, Logger::info,
            QStringLiteral("MQTT: connecting to the broker again in ") + QString::number(_retryMs / 1000)
                + QStringLiteral(" s"));
    // With a first delay d, the waits run d, 2d, 4d and so on until capped at lastRetryMs; the log
    // above shows whole seconds, truncated.
    _retryTimer.start(_retryMs);
    _retryMs = qMin(_retryMs * 2, lastRetryMs);
}

} // namespace kiv
