#pragma once

#include "yang/CommonName.h"
#include "runtime/KivInfraExport.h"
#include "yang/UriHandler.h"

#include <QList>
#include <QRegExp>
#include <QString>
#include <QVector>

namespace kiv {

// Maps resource URIs to handlers and common names back to URIs through an ordered list of
// bindings. The most recently built factory also converts the hrefs of links in XML documents.
// Not thread-safe: patterns keep the captures of their last match.
class KIV_INFRA_EXPORT UriHandlerFactory {
public:
    // One binding: a URI pattern, the common-name template it fills from the pattern's captures
    // ("$N" parameters) and the reverse URI template ("$N" element names, "$N.M" parameters).
    class KIV_INFRA_EXPORT Factory {
    public:
        using CaptureCheck = bool (*)(const QString& value);

        Factory(const QString& ns, const QString& uriPattern, const QString& cnTemplate, const QString& reverseUri);
        Factory(const Factory&) = default;
        Factory& operator=(const Factory&) = delete;
        virtual ~Factory();

        // A new handler, owned by the caller, when the pattern matches the whole URI; else null.
        virtual UriHandler* create(const QString& uri) = 0;
        // Null when the name does not have the template's shape or a placeholder cannot be filled.
        QString uriFromCN(const CommonName& cn) const;
        // A captured value must also pass this check for the URI to match.
        void addCaptureCheck(int capture, CaptureCheck check);

    protected:
        bool matchUri(const QString& uri);
        // The template filled with the captures of the last match.
        CommonName getCommonName() const;
        const QString& getNs() const { return _ns; }

    private:
        QString _ns;
        QRegExp _pattern;
        CommonName _cnTemplate;
        QString _reverseUri;
        QVector<QPair<int, CaptureCheck>> _checks;
    };

    template <class T>
    class FactoryTOut : public Factory {
    public:
        FactoryTOut(const QString& ns, const QString& uriPattern, const QString& cnTemplate, const QString& reverseUri,
                    const QString& elementName)
            : Factory(ns, uriPattern, cnTemplate, reverseUri), _elementName(elementName)
        {
        }
        UriHandler* create(const QString& uri) override
        {
            return matchUri(uri) ? new UriHandlerTOut<T>(getNs(), _elementName, getCommonName()) : nullptr;
        }

    private:
        const QString _elementName;
    };

    template <class T>
    class FactoryTIn : public Factory {
    public:
        FactoryTIn(const QString& ns, const QString& uriPattern, const QString& cnTemplate, const QString& reverseUri,
                   const QString& elementName)
            : Factory(ns, uriPattern, cnTemplate, reverseUri), _elementName(elementName)
        {
        }
        UriHandler* create(const QString& uri) override
        {
            return matchUri(uri) ? new UriHandlerTIn<T>(getNs(), _elementName, getCommonName()) : nullptr;
        }

    private:
        const QString _elementName;
    };

    template <class TI, class TO>
    class FactoryTInOut : public Factory {
    public:
        FactoryTInOut(const QString& ns, const QString& uriPattern, const QString& cnTemplate,
                      const QString& reverseUri, const QString& inElementName, const QString& outElementName)
            : Factory(ns, uriPattern, cnTemplate, reverseUri), _inElementName(inElementName),
              _outElementName(outElementName)
        {
        }
        UriHandler* create(const QString& uri) override
        {
            return matchUri(uri)
                       ? new UriHandlerTInOut<TI, TO>(getNs(), _inElementName, _outElementName, getCommonName())
                       : nullptr;
        }

    private:
        const QString _inElementName;
        const QString _outElementName;
    };

    // Absolute: URIs are the root URI followed by the percent-encoded path; relative: the path
    // without its leading slash.
    explicit UriHandlerFactory(bool absolute);
    UriHandlerFactory(const UriHandlerFactory&) = delete;
    UriHandlerFactory& operator=(const UriHandlerFactory&) = delete;
    virtual ~UriHandlerFactory();

    // The handler of the first binding that matches, owned by the caller; null when none does.
    UriHandler* create(const QString& uri);
    // Null when no binding yields a URI.
    QString uriFromCN(const CommonName& cn) const;
    void setRootUri(const QString& rootUri) { _rootUri = rootUri; }

    // The common-name text of a link's href: a resource path as create takes it, or a URI as
    // uriFromCN writes it. Throws YangReaderError when no binding maps it.
    QString commonNameOfHref(const QString& href);

protected:
    // Takes ownership; list order is lookup order.
    Factory& addBinding(Factory* binding)
    {
        _bindings.append(binding);
        return *binding;
    }

private:
    QList<Factory*> _bindings;
    QString _rootUri;
    const bool _absolute;
};

} // namespace kiv
