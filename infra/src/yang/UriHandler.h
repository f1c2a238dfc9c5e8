#pragma once

#include "yang/CommonName.h"
#include "runtime/KivInfraExport.h"
#include "yang/YangBase.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>

namespace kiv {

// Whether a data-stream payload was read cleanly and completely; logs why not.
KIV_INFRA_EXPORT bool checkInputStreamStatus(QDataStream& stream, const CommonName& cn);
KIV_INFRA_EXPORT void logXml2YangError(const CommonName& cn);

// The conversions of one resource's payload between its XML document and its data-stream form,
// on an object of the payload's class that the caller provides default-constructed. Bad input
// is logged and answers false; the output is changed only on success.
KIV_INFRA_EXPORT bool xmlToStream(const CommonName& cn, const QString& namespaceUri, const QString& elementName,
                                  const QByteArray& xml, QByteArray& data, YangBase& object);
KIV_INFRA_EXPORT bool streamToXml(const CommonName& cn, const QString& namespaceUri, const QString& elementName,
                                  const QByteArray& data, QString& xml, YangBase& object);

template <class T>
bool xml2stream(const CommonName& cn, const QString& namespaceUri, const QString& elementName, const QByteArray& xml,
                QByteArray& data)
{
    T object;
    return xmlToStream(cn, namespaceUri, elementName, xml, data, object);
}

template <class T>
bool stream2xml(const CommonName& cn, const QString& namespaceUri, const QString& elementName,
                const QByteArray& data, QString& xml)
{
    T object;
    return streamToXml(cn, namespaceUri, elementName, data, xml, object);
}

// What the binding hands out for one resource URI: its common name, its payload namespace and
// the conversions of its request and answer payloads. Results are kiv_err_t codes.
class KIV_INFRA_EXPORT UriHandler {
public:
    virtual ~UriHandler();
    // Request XML to the data-stream form the management operation takes.
    virtual int deserialize(const QByteArray& xml, QByteArray& data) const = 0;
    // The operation's data-stream result to the answer's XML.
    virtual int serialize(const QByteArray& data, QString& xml) const = 0;

    const CommonName& getCN() const { return _cn; }
    const QString& getNs() const { return _ns; }
    bool hasInput() const { return _hasInput; }
    bool hasOutput() const { return _hasOutput; }

protected:
    UriHandler(const CommonName& cn, const QString& ns, bool hasInput, bool hasOutput);
    UriHandler(const UriHandler&) = default;
    UriHandler& operator=(const UriHandler&) = delete;

    int deserializeInto(YangBase& object, const QString& elementName, const QByteArray& xml, QByteArray& data) const;
    int serializeFrom(YangBase& object, const QString& elementName, const QByteArray& data, QString& xml) const;

private:
    CommonName _cn;
    QString _ns;
    bool _hasInput;
    bool _hasOutput;
};

// A readable resource: answer payload only.
class KIV_INFRA_EXPORT UriHandlerOut : public UriHandler {
public:
    int deserialize(const QByteArray& xml, QByteArray& data) const override;

protected:
    UriHandlerOut(const CommonName& cn, const QString& ns, const QString& elementName);
    const QString _elementName;
};

// An RPC that takes a request payload and answers none.
class KIV_INFRA_EXPORT UriHandlerIn : public UriHandler {
public:
    int serialize(const QByteArray& data, QString& xml) const override;

protected:
    UriHandlerIn(const CommonName& cn, const QString& ns, const QString& elementName);
    const QString _elementName;
};

class KIV_INFRA_EXPORT UriHandlerInOut : public UriHandler {
protected:
    UriHandlerInOut(const CommonName& cn, const QString& ns, const QString& inElementName,
                    const QString& outElementName);
    const QString _inElementName;
    const QString _outElementName;
};

template <class T>
class KIV_INFRA_EXPORT UriHandlerTOut : public UriHandlerOut {
public:
    UriHandlerTOut(const QString& ns, const QString& elementName, const CommonName& cn)
        : UriHandlerOut(cn, ns, elementName)
    {
    }
    int serialize(const QByteArray& data, QString& xml) const override
    {
        T object;
        return serializeFrom(object, _elementName, data, xml);
    }
};

template <class T>
class KIV_INFRA_EXPORT UriHandlerTIn : public UriHandlerIn {
public:
    UriHandlerTIn(const QString& ns, const QString& elementName, const CommonName& cn)
        : UriHandlerIn(cn, ns, elementName)
    {
    }
    int deserialize(const QByteArray& xml, QByteArray& data) const override
    {
        T object;
        return deserializeInto(object, _elementName, xml, data);
    }
};

template <class TI, class TO>
class KIV_INFRA_EXPORT UriHandlerTInOut : public UriHandlerInOut {
public:
    UriHandlerTInOut(const QString& ns, const QString& inElementName, const QString& outElementName,
                     const CommonName& cn)
        : UriHandlerInOut(cn, ns, inElementName, outElementName)
    {
    }
    int deserialize(const QByteArray& xml, QByteArray& data) const override
    {
        TI object;
        return deserializeInto(object, _inElementName, xml, data);
    }
    int serialize(const QByteArray& data, QString& xml) const override
    {
        TO object;
        return serializeFrom(object, _outElementName, data, xml);
    }
};

} // namespace kiv
