/*
 * Converts one resource's payload between its XML document and the QDataStream bytes the
 * management operations use, going through a YangBase object of the payload's class. xmlToStream
 * reads the XML into the object and writes it to a stream; streamToXml reads the stream, requires
 * it to be read cleanly and to the end, then writes XML. UriHandler keeps the common name,
 * namespace and direction flags and maps these results to KIV_OK or KIV_ERR_INVALID_PARAMETER,
 * while its In and Out subclasses refuse the direction they lack.
 */
#include "yang/UriHandler.h"

#include "log/Logger.h"
#include "yang/YangStream.h"
#include "yang/YangXml.h"

#include "kiv.h"

namespace kiv {

bool checkInputStreamStatus(QDataStream& stream, const CommonName& cn)
{
    if (stream.status() != QDataStream::Ok) {
        log_error(QStringLiteral("Cannot decode the output parameter for ") + cn.toString());
        return false;
    }
    // Bytes left over mean the payload was written for another type than the one read.
    if (stream.atEnd())
        return true;
    log_error(QStringLiteral("Didn't read everything (invalid type?) for the output parameter of ") + cn.toString());
    return false;
}

void logXml2YangError(const CommonName& cn)
{
    log_error(QStringLiteral("Cannot fill the object from the XML. For: ") + cn.toString());
}

bool xmlToStream(const CommonName& cn, const QString& namespaceUri, const QString& elementName, const QByteArray& xml,
                 QByteArray& data, YangBase& object)
{
    // The XML reader takes the element name as a C string, converted with the local 8-bit
    // encoding.
    const QByteArray name = elementName.toLocal8Bit();
    bool ok = readYangFromXml(namespaceUri, name.constData(), xml, object);
    QByteArray bytes;
    // The stream is written only when the XML was read, so a bad document reaches the same error
    // path as a failed write.
    if (ok) {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        try {
            writeYangToStream(object, out);
        } catch (const YangReaderError& error) {
            log_error(QString::fromUtf8(error.what()));
            ok = false;
        }
    }
    if (!ok) {
        logXml2YangError(cn);
        return false;
    }
    // A fresh array: writing over the caller's would leave the tail of a longer old payload.
    data = bytes;
    return true;
}

bool streamToXml(const CommonName& cn, const QString& namespaceUri, const QString& elementName,
                 const QByteArray& data, QString& xml, YangBase& object)
{
    QDataStream in(data);
    readYangFromStream(in, object);
    if (!checkInputStreamStatus(in, cn))
        return false;
    // With no element name the stream is only checked, and xml is left unchanged.
    if (elementName.isEmpty())
        return true;
    const QByteArray name = elementName.toLocal8Bit();
    try {
        xml = QString::fromUtf8(writeYangToXml(namespaceUri, name.constData(), object));
    } catch (const YangReaderError& error) {
        // A link whose common name maps to no URI, or content the document cannot hold: the
        // answer cannot be built, which is a bad payload like any other.
        log_error(QString::fromUtf8(error.what()));
        log_error(QStringLiteral("Cannot write the XML of the output parameter for ") + cn.toString());
        return false;
    }
    return true;
}

UriHandler::UriHandler(const CommonName& cn, const QString& ns, bool hasInput, bool hasOutput)
    : _cn(cn), _ns(ns), _hasInput(hasInput), _hasOutput(hasOutput)
{
}

UriHandler::~UriHandler() = default;

int UriHandler::deserializeInto(YangBase& object, const QString& elementName, const QByteArray& xml,
                                QByteArray& data) const
{
    return xmlToStream(_cn, _ns, elementName, xml, data, object) ? KIV_OK : KIV_ERR_INVALID_PARAMETER;
}

int UriHandler::serializeFrom(YangBase& object, const QString& elementName, const QByteArray& data,
                              QString& xml) const
{
    return streamToXml(_cn, _ns, elementName, data, xml, object) ? KIV_OK : KIV_ERR_INVALID_PARAMETER;
}

// Declares an answer payload only: hasInput false, hasOutput true.
UriHandlerOut::UriHandlerOut(const CommonName& cn, const QString& ns, const QString& elementName)
    : UriHandler(cn, ns, false, true), _elementName(elementName)
{
}

// A resource defined with only an answer payload refuses request bodies with a bad-method code.
int UriHandlerOut::deserialize(const QByteArray&, QByteArray&) const
{
    log_error(QStringLiteral("Trying to deserialize an URI that was defined with outgoing payload only"));
    return KIV_ERR_MGMT_BAD_METHOD;
}

// Declares a request payload only: hasInput true, hasOutput false.
UriHandlerIn::UriHandlerIn(const CommonName& cn, const QString& ns, const QString& elementName)
    : UriHandler(cn, ns, true, false), _elementName(elementName)
{
}

// An RPC without an answer has nothing to serialize, so this reports a general failure.
int UriHandlerIn::serialize(const QByteArray&, QString&) const
{
    log_error(QStringLiteral("Trying to serialize an URI that was defined with incoming payload only"));
    return KIV_ERR_FAILED;
}

// Both directions carry a payload, each converted under its own element name.
UriHandlerInOut::UriHandlerInOut(const CommonName& cn, const QString& ns, const QString& inElementName,
                                 const QString& outElementName)
    : UriHandler(cn, ns, true, true), _inElementName(inElementName), _outElementName(outElementName)
{
}

} // namespace kiv
