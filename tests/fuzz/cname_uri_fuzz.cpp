// Common names and the URI binder. The input is taken as a common name's text, as a resource
// URI and as a common-name element in the data-stream form. A name that parses writes back
// to a text that parses to the same name; a URI a binding takes gives a common name whose URI,
// relative and absolute, leads back to that name.
#include "FuzzSupport.h"
#include "yang/CNameUriBinder.h"
#include "yang/CommonName.h"
#include "yang/YangBase.h"

#include <memory>

namespace {

void checkName(const QString& text)
{
    kiv::CommonName name;
    if (!name.parse(text))
        return;
    const QString written = name.toString();
    kiv::CommonName again;
    kivfuzz::check(again.parse(written), "a written name does not parse", written.toUtf8());
    kivfuzz::check(again == name, "a written name parses to another name", written.toUtf8());
    kivfuzz::check(again.toString() == written, "a name is written differently the second time", written.toUtf8());
}

void checkElement(const QByteArray& bytes)
{
    kiv::CommonNameElement element;
    QDataStream in(bytes);
    in >> element;
    if (in.status() != QDataStream::Ok)
        return;
    QByteArray written;
    QDataStream out(&written, QIODevice::WriteOnly);
    out << element;
    kiv::CommonNameElement back;
    QDataStream again(written);
    again >> back;
    kivfuzz::check(again.status() == QDataStream::Ok && again.atEnd() && back == element,
                   "an element reads back changed from its stream");
}

// The common name of the resource the binder finds for the URI; null when none.
QString nameOf(kiv::UriHandlerFactory& binder, const QString& uri)
{
    std::unique_ptr<kiv::UriHandler> handler(binder.create(uri));
    return handler ? handler->getCN().toString() : QString();
}

void checkUri(const QString& uri)
{
    static kiv::CNameUriBinder relative(false);
    static kiv::CNameUriBinder absolute(true);
    static const bool rooted = [] {
        absolute.setRootUri(QStringLiteral("https://nms.example:8443/rest"));
        return true;
    }();
    (void)rooted;

    const QString name = nameOf(relative, uri);
    if (name.isNull())
        return;
    kivfuzz::check(nameOf(absolute, uri) == name, "the two binders disagree", uri.toUtf8());
    const kiv::CommonName cn(name);
    const QString back = relative.uriFromCN(cn);
    kivfuzz::check(!back.isNull(), "a bound name has no relative URI", name.toUtf8());
    kivfuzz::check(nameOf(relative, QLatin1Char('/') + back) == name, "the relative URI leads elsewhere",
                   (name + QStringLiteral(" -> ") + back).toUtf8());
    const QString full = absolute.uriFromCN(cn);
    QString again;
    try {
        again = absolute.commonNameOfHref(full);
    } catch (const kiv::YangReaderError&) {
        kivfuzz::fail("the absolute URI is not bound", (name + QStringLiteral(" -> ") + full).toUtf8());
    }
    kivfuzz::check(again == name, "the absolute URI leads elsewhere", (name + QStringLiteral(" -> ") + full).toUtf8());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const QString text = QString::fromUtf8(bytes);
    checkName(text);
    checkUri(text);
    checkElement(bytes);
    return 0;
}
