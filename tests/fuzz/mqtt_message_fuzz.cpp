// MQTT management messages and password files. The first byte chooses:
//   even: the rest is the payload of a message on the request topic, decoded and executed on a
//         registry with a get and an RPC, as the management callback does; a decoded request
//         must encode back to what was read of it, and its reply must carry its id and either
//         status 0 or the rpc-error document of its code;
//   odd:  the rest is a password file's text; an accepted one gives back its line.
#include "FuzzSupport.h"

#include "management/MQTTManager.h"
#include "management/MqttData.h"

#include "core/ManagementHelper.h"
#include "core/ManagementRegistry.h"

#include "runtime/ClientSessionInfo.h"
#include "yang/KivModules.h"
#include "yang/UriHandler.h"
#include "yang/ZephlaneNotifications.h"

namespace {

const QByteArray endpoint = "kiv-{00000000-0000-0000-0000-00000000f022}";

class Helper : public kiv::ManagementHelper {
public:
    explicit Helper(kiv::ManagementRegistry& registry)
        : ManagementHelper(QStringLiteral("FUZZ"), registry)
    {
        registry.registerGet(QStringLiteral("modules/modules"), kiv::CommonName::SameShape, this, &Helper::get);
        registry.registerExecute(QStringLiteral("notifications/subscribe"), kiv::CommonName::Exact, this,
                                 &Helper::subscribe);
    }
    kiv_err_t get(kiv::ClientSessionInfo&, const kiv::CommonName&, km::Modules& modules)
    {
        modules.setKivVersion(QStringLiteral("4.1.6.0"));
        return KIV_OK;
    }
    kiv_err_t subscribe(kiv::ClientSessionInfo&, const kiv::CommonName&, const sub::RpcSubscribe::Input&)
    {
        return KIV_OK;
    }
};

struct Fixture {
    Fixture() : station(true), helper(registry) {}
    kiv::ClientSessionInfo station;
    kiv::ManagementRegistry registry;
    Helper helper;
};

void runMessage(Fixture& f, const QByteArray& payload)
{
    std::unique_ptr<kiv::MqttRequest> request = kiv::MqttIncomingData::decode(endpoint, payload);
    if (!request)
        return;
    const QByteArray encoded = request->toBytes();
    kivfuzz::check(payload.startsWith(encoded), "a request does not encode back to what was read", payload.toHex());
    std::unique_ptr<kiv::MqttRequest> again = kiv::MqttIncomingData::decode(endpoint, encoded);
    kivfuzz::check(again && again->toBytes() == encoded, "an encoded request does not decode again");

    kiv::MqttReply reply = request->execute(f.registry, f.station);
    kivfuzz::check(reply.requestId() == request->requestId(), "a reply with another request's id");
    kivfuzz::check(reply.sender() == endpoint, "a reply not from the endpoint");
    if (reply.status() != 0)
        kivfuzz::check(reply.body() == kiv::mqttErrorDocument(qint16(reply.status())), "an error reply's body");
    else
        kivfuzz::check(reply.body().isEmpty() || reply.body().startsWith("<?xml"), "a success reply's body");
    const QByteArray bytes = reply.toBytes();
    kivfuzz::check(bytes.size() == 1 + 2 + endpoint.size() + 4 + 2 + 1 + reply.body().size() && bytes.at(0) == 6,
                   "a reply's wire form");
}

void runPasswordFile(const QByteArray& text)
{
    QString user;
    QString password;
    if (!kiv::MQTTManager::parsePasswordText(QStringLiteral("fuzz"), text, user, password))
        return;
    kivfuzz::check(!user.contains(QLatin1Char(':')), "a user name with a colon");
    const QString line = user + QLatin1Char(':') + password;
    kivfuzz::check(!line.contains(QLatin1Char('\n')), "an accepted file of two lines");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    static Fixture fixture;
    kivfuzz::Input in(data, size);
    const std::uint8_t selector = in.u8();
    if (selector % 2 == 0)
        runMessage(fixture, in.rest());
    else
        runPasswordFile(in.rest());
    return 0;
}
