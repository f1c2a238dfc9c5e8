/*
 * Builds, parses and executes the binary messages exchanged with management stations over MQTT.
 * Each message class describes its fields once in handle(), and the same walk drives a
 * PacketSizer, a PacketEncoder or a PacketDecoder. decode() reads the type byte to choose a
 * request subclass, then lets that object decode the whole payload. The caller then runs
 * execute(), which finds the URI handler, turns the XML body into the registry's binary input,
 * calls the subclass's run() and turns any output back into XML. Every outcome of execute()
 * becomes an MqttReply that carries the request id, with status 0 or the error code.
 */
#include "management/MqttData.h"

#include "management/ManagementRequest.h"

#include "core/ManagementRegistry.h"

#include "capi/KivUtil.h"
#include "kiv.h"
#include "log/Logger.h"
#include "yang/CNameUriBinder.h"
#include "yang/UriHandler.h"

#include <QUrl>

namespace kiv {

// Passes the code through unchanged, so a call can sit inside a test such as "logIfFailed(x, p) <
// 0". Zero and positive codes are not logged.
int logIfFailed(int code, const QString& prefix)
{
    if (code < 0)
        log_error(prefix + QString::fromUtf8(kiv_get_strerror(code)));
    return code;
}

// Builds the XML text directly rather than through a writer; the code's name and message are
// inserted without escaping.
QByteArray mqttErrorDocument(int code)
{
    QByteArray document("<?xml version = \"1.0\" encoding=\"UTF-8\"?>");
    document += "<rpc-error>\n";
    document += QByteArray("    <kiv-error>") + kivErr2Str(code) + "</kiv-error>\n";
    document += QByteArray("    <error-message>") + kiv_get_strerror(code) + "</error-message>\n";
    document += "</rpc-error>\n";
    return document;
}

// ---------------------------------------------------------------------------------------------

MqttData::MqttData(const QByteArray& sender, quint8 reserved, const QByteArray& body, quint8 type)
    : _sender(sender), _reserved(reserved), _body(body), _type(type)
{
}

MqttData::~MqttData() = default;

// The type byte is written or read first; decode() relies on this when it picks the class from
// payload byte 0 and then decodes again from offset 0.
void MqttData::handleHeader(PacketStream& stream)
{
    stream.handleUInt8(_type);
    // The length field holds the low 16 bits; an encoder writes the whole sender.
    uint16_t length = uint16_t(_sender.size());
    stream.handleUInt16(length);
    stream.handleByteArray(length, _sender);
}

void MqttData::handleTail(PacketStream& stream)
{
    stream.handleUInt8(_reserved);
    // A decoder gives the body every byte still unread, so the body has no length field. The sizer
    // and the encoder use the body's own size instead.
    const int rest = stream.getType() == PacketStream::Decoder ? stream.getRemainingBytes() : _body.size();
    stream.handleByteArray(rest, _body);
}

void MqttData::handle(PacketStream& stream)
{
    handleHeader(stream);
    handleTail(stream);
}

// Sizes first so that the encoder buffer is reserved once. Both passes use the same handle(), so
// the reserved size matches the bytes written.
QByteArray MqttData::toBytes()
{
    PacketSizer sizer;
    handle(sizer);
    PacketEncoder encoder;
    encoder.getBuffer().reserve(sizer.getSize());
    handle(encoder);
    return encoder.getBuffer();
}

MqttNotif::MqttNotif(const QByteArray& sender, quint8 reserved, const QByteArray& body)
    : MqttOutgoingData(sender, reserved, body, Notification)
{
}

MqttReply::MqttReply(const QByteArray& sender, quint8 reserved, const QByteArray& body, quint32 requestId,
                     quint16 status)
    : MqttOutgoingData(sender, reserved, body, Reply), _requestId(requestId), _status(status)
{
}

// The reply adds the id and status between header and tail, matching the layout in the header
// file.
void MqttReply::handle(PacketStream& stream)
{
    handleHeader(stream);
    stream.handleUInt32(_requestId);
    stream.handleUInt16(_status);
    handleTail(stream);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<MqttRequest> MqttIncomingData::decode(const QByteArray& localClientId, const QByteArray& payload)
{
    if (payload.isEmpty()) {
        log_error(QStringLiteral("Cannot decode empty MQTT message (payload)"));
        return nullptr;
    }
    // For example, a first byte of 2 makes an MqttReadRequest, while 0 (notification) or 6 (reply)
    // falls to the default case and is rejected.
    const quint8 type = quint8(payload.at(0));
    std::unique_ptr<MqttRequest> request;
    switch (type) {
    case Create:
        request = std::make_unique<MqttCreateRequest>(localClientId);
        break;
    case Read:
        request = std::make_unique<MqttReadRequest>(localClientId);
        break;
    case Update:
        request = std::make_unique<MqttUpdateRequest>(localClientId);
        break;
    case Delete:
        request = std::make_unique<MqttDeleteRequest>(localClientId);
        break;
    case Rpc:
        request = std::make_unique<MqttRpcRequest>(localClientId);
        break;
    default:
        log_error(QStringLiteral("Cannot decode unknown MQTT message type ") + QString::number(type));
        return nullptr;
    }
    try {
        // Offset 0, not 1: handleHeader reads the type byte again as part of the message.
        PacketDecoder decoder(payload, 0);
        request->handle(decoder);
    } catch (const PacketError& e) {
        // A message cut short is dropped: there is no complete sender or id to answer.
        log_error(QStringLiteral("Cannot decode MQTT message of type ") + QString::number(type)
                  + QStringLiteral(", dropped: ") + QString::fromUtf8(e.what()));
        return nullptr;
    }
    return request;
}

// The sender, reserved byte and body start empty and are filled only by decoding. The local client
// id is kept separately, because it is the sender of the reply.
MqttRequest::MqttRequest(quint8 type, const QByteArray& localClientId)
    : MqttIncomingData(QByteArray(), 0, QByteArray(), type), _factory(relativeUriBinder()),
      _localClientId(localClientId)
{
}

MqttRequest::~MqttRequest() = default;

void MqttRequest::handle(PacketStream& stream)
{
    handleHeader(stream);
    stream.handleUInt32(_requestId);
    uint16_t length = uint16_t(_uri.size());
    stream.handleUInt16(length);
    stream.handleByteArray(length, _uri);
    length = uint16_t(_replyTo.size());
    stream.handleUInt16(length);
    stream.handleByteArray(length, _replyTo);
    // Read and delete end here; whatever follows is not looked at.
    if (hasBody())
        handleTail(stream);
}

// Percent-decodes and then ensures a leading slash, e.g. "a%2Fb" gives "/a/b", and "/x" stays
// "/x".
QString MqttRequest::path() const
{
    QString path = QUrl::fromPercentEncoding(_uri);
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    return path;
}

// Results are cached per path for the life of the request, including a null result, so the factory
// runs at most once per path; the error line is logged on every call that finds no handler.
const UriHandler* MqttRequest::uriHandler()
{
    const QString resource = path();
    auto it = _handlers.find(resource);
    if (it == _handlers.end())
        it = _handlers.emplace(resource, std::unique_ptr<UriHandler>(_factory.create(resource))).first;
    if (!it->second)
        log_error(QStringLiteral("No URI handler for the URI ") + resource);
    return it->second.get();
}

MqttReply MqttRequest::errorReply(int code) const
{
    // The status is the code cut to 16 bits; a negative code such as -1 becomes 65535.
    return MqttReply(_localClientId, 0, mqttErrorDocument(code), _requestId, quint16(code));
}

MqttReply MqttRequest::execute(ManagementRegistry& registry, ClientSessionInfo& station)
{
    const UriHandler* handler = uriHandler();
    if (!handler)
        return errorReply(KIV_ERR_INVALID_PARAMETER);

    QByteArray input;
    // A body that fails to deserialize still lets the operation run, with empty input. Read and
    // delete never send input.
    if (hasBody() && handler->hasInput()) {
        if (logIfFailed(handler->deserialize(_body, input), QStringLiteral("Error in converting XML payload to bytes. "))
            < 0)
            input.clear();
    }
    QDataStream inputStream(input);
    inputStream.setVersion(ManagementRequest::StreamVersion);

    QByteArray output;
    // The stream's version matches the one the registry side expects from ManagementRequest.
    const int result = run(registry, station, handler->getCN(), inputStream, output);
    if (logIfFailed(result, failurePrefix()) < 0)
        return errorReply(result);

    QString xml;
    // Empty output, as from create, update and delete, gives a success reply with an empty body.
    if (!output.isEmpty()) {
        const int converted = handler->serialize(output, xml);
        if (logIfFailed(converted, QStringLiteral("Error in converting bytes to XML payload. ")) < 0)
            return errorReply(converted);
    }
    return MqttReply(_localClientId, 0, xml.toUtf8(), _requestId, 0);
}

namespace {

// An output stream over the bytes, in the form the management functions write.
class OutputStream {
public:
    // Write-only over the caller's array, with the same stream version as the input, so the bytes
    // the registry writes can be read back by the handler's serialize().
    explicit OutputStream(QByteArray& bytes) : _stream(&bytes, QIODevice::WriteOnly)
    {
        _stream.setVersion(ManagementRequest::StreamVersion);
    }
    QDataStream& stream() { return _stream; }

private:
    QDataStream _stream;
};

} // namespace

int MqttCreateRequest::run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name,
                           QDataStream& input, QByteArray&)
{
    // The created resource's name is not sent back.
    CommonName created;
    return registry.create(station, name, input, created);
}

int MqttReadRequest::run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name,
                         QDataStream&, QByteArray& output)
{
    OutputStream out(output);
    return registry.get(station, name, out.stream());
}

int MqttUpdateRequest::run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name,
                           QDataStream& input, QByteArray&)
{
    return registry.set(station, name, input);
}

int MqttDeleteRequest::run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name,
                           QDataStream&, QByteArray&)
{
    return registry.destroy(station, name);
}

int MqttRpcRequest::run(ManagementRegistry& registry, ClientSessionInfo& station, const CommonName& name,
                        QDataStream& input, QByteArray& output)
{
    OutputStream out(output);
    return registry.execute(station, name, input, out.stream());
}

} // namespace kiv
