// The MQTT management messages: the wire forms written by hand, what a payload that is no
// request turns into, and requests executed on a registry with a get and an RPC.
#include "management/MQTTManager.h"
#include "management/MqttData.h"
#include "management/MqttNotifications.h"

#include "core/ManagementHelper.h"
#include "core/ManagementRegistry.h"

#include "../rpc/LogCapture.h"

#include "kiv.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/KivModules.h"
#include "yang/UriHandler.h"
#include "yang/ZephlaneNotifications.h"

#include <gtest/gtest.h>

using namespace kiv;

namespace {

// Turns spaced hex text into bytes, so wire forms can be written field by field with gaps between
// them.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Two big-endian bytes, high byte first; for example, 42 gives 00 2a.
QByteArray u16(int n)
{
    return QByteArray(1, char(n >> 8)) + char(n & 0xFF);
}

// A request written field by field, independently of the codec under test.
QByteArray request(int type, const QByteArray& sender, quint32 id, const QByteArray& uri, const QByteArray& replyTo,
                   const QByteArray& tail = QByteArray())
{
    // Layout: type byte, sender with a two-byte length, a four-byte big-endian id, URI and
    // reply-to each with a two-byte length, then the tail as given. Create, update and RPC need
    // the tail to start with the reserved byte.
    QByteArray bytes(1, char(type));
    bytes += u16(sender.size()) + sender;
    // The id goes high byte first; for example, 42 becomes 00 00 00 2a.
    bytes += QByteArray(1, char(id >> 24)) + char(id >> 16) + char(id >> 8) + char(id);
    bytes += u16(uri.size()) + uri + u16(replyTo.size()) + replyTo + tail;
    return bytes;
}

// A fixed endpoint id, the sender every reply must carry.
const QByteArray endpoint = "kiv-{00000000-0000-0000-0000-000000000001}";

TEST(MqttWire, NotificationAndReplyAsWritten)
{
    MqttNotif notif("kiv-x", 0, "<a/>");
    // Notification: type 0, sender length 5, the sender, a 0 byte, then the body with no length of
    // its own.
    EXPECT_EQ(notif.toBytes().toHex(' '), hex("00 0005 6b69762d78 00 3c612f3e").toHex(' '));

    MqttReply reply("kiv-x", 0, "ok", 0x01020304, 65533);
    // Reply: type 6, the sender, the request id 01020304, status 65533 as fffd, a 0 byte, then the
    // body.
    EXPECT_EQ(reply.toBytes().toHex(' '), hex("06 0005 6b69762d78 01020304 fffd 00 6f6b").toHex(' '));
    // Empty sender and body.
    EXPECT_EQ(MqttReply("", 0, "", 7, 0).toBytes().toHex(' '), hex("06 0000 00000007 0000 00").toHex(' '));
}

TEST(MqttWire, RequestsAsWritten)
{
    // read, sender "nms-1", id 42, URI "zephlane-sessions/sessions", default reply topic
    const QByteArray read = hex("02 0005 6e6d732d31 0000002a 001a") + "zephlane-sessions/sessions" + hex("0000");
    // decode takes the endpoint id and the payload, and gives a false value for anything that is
    // not a request.
    auto decoded = MqttIncomingData::decode(endpoint, read);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type(), MqttData::Read);
    EXPECT_EQ(decoded->sender(), QByteArray("nms-1"));
    EXPECT_EQ(decoded->requestId(), 42u);
    EXPECT_EQ(decoded->uri(), QByteArray("zephlane-sessions/sessions"));
    EXPECT_TRUE(decoded->replyTo().isEmpty());
    // Decoding and encoding are inverses for a complete read with no trailing bytes.
    EXPECT_EQ(decoded->toBytes(), read) << "encodes back to the same bytes";

    // RPC with reply-to "r/t", reserved byte 9 (not interpreted) and a body
    const QByteArray rpc = hex("05 0001 41 ffffffff 0001 78 0003 722f74 09 3c782f3e");
    // RPC fields: a sender of length 1, id ffffffff (the largest id), a 1-byte URI, a 3-byte
    // reply-to, then reserved byte 9 and the body.
    decoded = MqttIncomingData::decode(endpoint, rpc);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type(), MqttData::Rpc);
    EXPECT_EQ(decoded->requestId(), 0xFFFFFFFFu);
    EXPECT_EQ(decoded->replyTo(), QByteArray("r/t"));
    // The reserved byte is kept as read, so toBytes gives the same payload back.
    EXPECT_EQ(decoded->reserved(), 9);
    EXPECT_EQ(decoded->body(), QByteArray("<x/>"));
    EXPECT_EQ(decoded->toBytes(), rpc);

    // Create and update with an empty body; read and delete with trailing bytes, which are ignored.
    for (int type : {1, 3}) {
        // After the reserved byte, the body may be empty.
        decoded = MqttIncomingData::decode(endpoint, request(type, "s", 1, "u", "", QByteArray(1, '\0')));
        ASSERT_TRUE(decoded) << type;
        EXPECT_TRUE(decoded->body().isEmpty());
    }
    for (int type : {2, 4}) {
        // Read and delete end after the reply-to. Extra bytes are dropped, so encoding gives the
        // request without them.
        decoded = MqttIncomingData::decode(endpoint, request(type, "s", 1, "u", "", "trailing"));
        ASSERT_TRUE(decoded) << type;
        EXPECT_EQ(decoded->toBytes(), request(type, "s", 1, "u", ""));
    }
}

TEST(MqttWire, PayloadsThatAreNoRequestAreDroppedWithALine)
{
    // A complete RPC; the last case keeps only its first bytes.
    const QByteArray whole = request(5, "nms", 1, "u", "", QByteArray(1, '\0') + "<x/>");
    const struct {
        const char* what;
        QByteArray payload;
        const char* line;
    } cases[] = {
        {"empty", QByteArray(), "Cannot decode empty MQTT message (payload)"},
        {"notification", hex("00 0001 41 00"), "Cannot decode unknown MQTT message type 0"},
        {"reply", hex("06 0001 41 00000001 0000 00"), "Cannot decode unknown MQTT message type 6"},
        {"type 7", hex("07"), "Cannot decode unknown MQTT message type 7"},
        {"type 255", hex("ff 0000"), "Cannot decode unknown MQTT message type 255"},
        {"only the type", hex("02"), "Cannot decode MQTT message of type 2, dropped: Reading past the packet size"},
        {"sender cut", hex("02 0005 6e6d73"), "Cannot decode MQTT message of type 2"},
        {"id cut", hex("02 0000 0000"), "Cannot decode MQTT message of type 2"},
        {"URI length past the end", hex("02 0000 00000001 ffff 41"), "Cannot decode MQTT message of type 2"},
        {"no reply-to", request(2, "s", 1, "u", "").left(12), "Cannot decode MQTT message of type 2"},
        {"create without reserved byte", request(1, "s", 1, "u", ""), "Cannot decode MQTT message of type 1"},
        {"RPC cut in its URI", whole.left(11), "Cannot decode MQTT message of type 5"},
    };
    // Each case must fail to decode and leave its line. Types 0 and 6 are what the endpoint sends,
    // so they count as unknown when received.
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(MqttIncomingData::decode(endpoint, c.payload)) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    }
}

TEST(MqttWire, ErrorDocumentAsWritten)
{
    // The error document carries the error's name and message text, in exactly this form with its
    // newlines and indentation.
    EXPECT_EQ(mqttErrorDocument(KIV_ERR_INVALID_PARAMETER).toStdString(),
              "<?xml version = \"1.0\" encoding=\"UTF-8\"?><rpc-error>\n"
              "    <kiv-error>KIV_ERR_INVALID_PARAMETER</kiv-error>\n"
              "    <error-message>Invalid parameter</error-message>\n"
              "</rpc-error>\n");
}

// A get of the modules and the subscribe RPC, which notes its input.
class Helper : public ManagementHelper {
public:
    // Registers a get on modules/modules and an execute on notifications/subscribe on the registry
    // it is given.
    explicit Helper(ManagementRegistry& registry)
        : ManagementHelper(QStringLiteral("MQTT-TEST"), registry)
    {
        registry.registerGet(QStringLiteral("modules/modules"), CommonName::SameShape, this, &Helper::modules);
        registry.registerExecute(QStringLiteral("notifications/subscribe"), CommonName::Exact, this,
                                 &Helper::subscribe);
    }
    kiv_err_t modules(ClientSessionInfo&, const CommonName&, km::Modules& out)
    {
        out.setKivVersion(QStringLiteral("4.1.6.0"));
        return KIV_OK;
    }
    // Records the requested stream, so the RPC test can see that the XML input reached the
    // handler.
    kiv_err_t subscribe(ClientSessionInfo&, const CommonName&, const sub::RpcSubscribe::Input& in)
    {
        stream = in.getSubscriptionDescriptorGrouping().getStream();
        return KIV_OK;
    }
    QString stream;
};

class MqttExecute : public ::testing::Test {
protected:
    // Decodes and runs a payload against the registry for the station session. A payload that
    // fails to decode fails the test and yields a reply with every field zero or empty.
    MqttReply run(const QByteArray& payload)
    {
        auto decoded = MqttIncomingData::decode(endpoint, payload);
        EXPECT_TRUE(decoded);
        if (!decoded)
            return MqttReply("", 0, "", 0, 0);
        return decoded->execute(registry, station);
    }

    ManagementRegistry registry;
    // Built after the registry, which it registers on.
    Helper helper{registry};
    ClientSessionInfo station{true};
};

TEST_F(MqttExecute, ReadAnswersTheResourceAsXml)
{
    // An empty URI is answered by the modules get.
    const MqttReply reply = run(request(2, "nms-1", 77, "", ""));
    EXPECT_EQ(reply.status(), 0);
    EXPECT_EQ(reply.requestId(), 77u);
    EXPECT_EQ(reply.sender(), endpoint) << "the endpoint's id, never the station's";
    EXPECT_TRUE(reply.body().startsWith("<?xml")) << reply.body().constData();
    EXPECT_TRUE(reply.body().contains("<kiv-version>4.1.6.0</kiv-version>")) << reply.body().constData();
}

TEST_F(MqttExecute, UriWithAndWithoutItsSlashFindTheSameHandler)
{
    // A leading slash or a percent-encoded slash makes no difference: all three reach the handler
    // with common name session-service/sessions.
    auto relative = MqttIncomingData::decode(endpoint, request(2, "s", 1, "zephlane-sessions/sessions", ""));
    auto absolute = MqttIncomingData::decode(endpoint, request(2, "s", 1, "/zephlane-sessions/sessions", ""));
    auto encoded = MqttIncomingData::decode(endpoint, request(2, "s", 1, "zephlane-sessions%2Fsessions", ""));
    ASSERT_TRUE(relative && absolute && encoded);
    ASSERT_TRUE(relative->uriHandler() && absolute->uriHandler() && encoded->uriHandler());
    EXPECT_EQ(relative->uriHandler()->getCN().toString(), QStringLiteral("session-service/sessions"));
    EXPECT_EQ(absolute->uriHandler()->getCN().toString(), QStringLiteral("session-service/sessions"));
    EXPECT_EQ(encoded->uriHandler()->getCN().toString(), QStringLiteral("session-service/sessions"));
}

TEST_F(MqttExecute, FailuresAnswerWithTheirCodeAndTheErrorDocument)
{
    const QByteArray body = QByteArray(1, '\0');
    const struct {
        const char* what;
        QByteArray payload;
        int code;
        const char* line;
    } cases[] = {
        {"unbound URI", request(2, "s", 1, "no/such/thing", ""), KIV_ERR_INVALID_PARAMETER,
         "No URI handler for the URI /no/such/thing"},
        {"non-UTF-8 URI", request(2, "s", 1, "\xff\xfe", ""), KIV_ERR_INVALID_PARAMETER, "No URI handler for the URI"},
        {"create where a get serves", request(1, "s", 1, "", "", body), KIV_ERR_MGMT_BAD_METHOD,
         "MQTT create failed with Unknown management method"},
        {"update where a get serves", request(3, "s", 1, "", "", body), KIV_ERR_MGMT_BAD_METHOD,
         "MQTT update failed with Unknown management method"},
        {"delete where nothing serves", request(4, "s", 1, "zephlane-sessions/sessions", ""),
         KIV_ERR_SERVICE_UNAVAILABLE, "MQTT delete failed with Requested service unavailable"},
        {"read where nothing serves", request(2, "s", 1, "kiv-clients/clients", ""), KIV_ERR_SERVICE_UNAVAILABLE,
         "MQTT read failed with Requested service unavailable"},
        {"RPC with mismatched XML", request(5, "s", 1, "zephlane-notifications/rpc/subscribe", "", body + "<input>"),
         KIV_ERR_INVALID_PARAMETER, "Error in converting XML payload to bytes. "},
    };
    // Every failure carries its code as status, the error document as body and the endpoint as
    // sender, and logs a line naming the cause.
    for (const auto& c : cases) {
        LogCapture log;
        const MqttReply reply = run(c.payload);
        EXPECT_EQ(reply.status(), quint16(c.code)) << c.what;
        EXPECT_EQ(reply.body(), mqttErrorDocument(c.code)) << c.what;
        EXPECT_EQ(reply.sender(), endpoint) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    }
    // The unbound-URI code KIV_ERR_INVALID_PARAMETER is -3, sent as 65536 - 3 = 65533.
    EXPECT_EQ(run(request(2, "s", 1, "no/such", "")).status(), 65533) << "-3 as its low 16 bits";
}

TEST_F(MqttExecute, RpcTakesItsXmlInputAndAnswersAnEmptyBody)
{
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                           "<input xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-notifications:subscribe\">"
                           "<stream>kiv-presence</stream><target-uri>https://nms/</target-uri></input>";
    // The bytes after the reserved byte are the RPC's XML input.
    const MqttReply reply = run(request(5, "s", 9, "zephlane-notifications/rpc/subscribe", "", QByteArray(1, '\0') + xml));
    EXPECT_EQ(reply.status(), 0);
    // A successful RPC answers with an empty body.
    EXPECT_TRUE(reply.body().isEmpty());
    EXPECT_EQ(helper.stream, QStringLiteral("kiv-presence"));
}

TEST(MqttPasswordFile, OneLineOfUserAndPassword)
{
    const struct {
        QByteArray text;
        bool accepted;
        const char* user;
        const char* password;
    } cases[] = {
        {"alice:secret", true, "alice", "secret"},
        {"alice:secret\n", true, "alice", "secret"},
        {"alice:secret\r\n", true, "alice", "secret"},
        {"alice:a:b::c", true, "alice", "a:b::c"},
        {"alice:", true, "alice", ""},
        {":pw", true, "", "pw"},
        {"alice:secret\n\n", false, "", ""},
        {"alice:secret\nbob:other", false, "", ""},
        {"alice secret", false, "", ""},
        {"", false, "", ""},
    };
    // Only the first colon splits, so the password may hold colons and either part may be empty.
    // One trailing LF or CRLF is allowed. A second line, a missing colon or empty text is refused
    // with a line naming the file.
    for (const auto& c : cases) {
        QString user, password;
        LogCapture log;
        EXPECT_EQ(MQTTManager::parsePasswordText(QStringLiteral("/etc/pw"), c.text, user, password), c.accepted)
            << c.text.constData();
        if (c.accepted) {
            EXPECT_EQ(user, QString::fromUtf8(c.user));
            EXPECT_EQ(password, QString::fromUtf8(c.password));
        } else {
            EXPECT_TRUE(log.contains("/etc/pw")) << log.text();
        }
        // The password text must never appear in the log, whether the line is accepted or not.
        EXPECT_FALSE(!c.text.isEmpty() && log.contains("secret")) << "the password is never logged";
    }
}

TEST(MqttTopics, ApplicationLevelCannotAddLevelsOrWildcards)
{
    EXPECT_EQ(escapeTopicLevel(QStringLiteral("softphone")), QStringLiteral("softphone"));
    // '/', '+', '#' and '%' are percent-encoded. '%' is encoded too, so an escaped level cannot be
    // confused with one that already held a code.
    EXPECT_EQ(escapeTopicLevel(QStringLiteral("a/b+c#d%e")), QStringLiteral("a%2Fb%2Bc%23d%25e"));
    // An empty name gives an empty level.
    EXPECT_EQ(escapeTopicLevel(QString()), QString());
}

} // namespace
