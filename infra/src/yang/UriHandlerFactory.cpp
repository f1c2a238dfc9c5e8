/*
 * Converts between resource URIs and common names through an ordered list of bindings, each
 * holding a URI pattern, a common-name template and a reverse URI template. create asks the
 * bindings in order, and the first whose pattern and capture checks match builds a handler named
 * from that match's captures. uriFromCN fills a reverse template and then makes the path absolute
 * or relative. The constructor installs cn2Uri and uri2Cn as the process-wide converters, and both
 * route through currentFactory, the most recently constructed factory.
 */
#include "yang/UriHandlerFactory.h"

#include "log/Logger.h"

#include <QUrl>

#include <memory>

namespace kiv {

namespace {

// Set by every constructor; only the destructor of the factory it points to clears it.
UriHandlerFactory* currentFactory = nullptr;

// Names and URIs in messages come from outside and may be up to megabytes long.
QString shortened(const QString& text)
{
    // Example: a 500-character text becomes its first 200 characters followed by "... (500
    // characters)".
    constexpr int keep = 200;
    if (text.size() <= keep)
        return text;
    return text.left(keep) + QStringLiteral("... (%1 characters)").arg(text.size());
}

// Every byte of the UTF-8 form except the unreserved characters and the slash as %XX.
QString percentEncoded(const QString& path)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = path.toUtf8();
    QByteArray out;
    out.reserve(bytes.size() * 3);
    // Works byte by byte on UTF-8, so a space becomes %20 and é (bytes C3 A9) becomes %C3%A9; the
    // high nibble gives the first hex digit and the low nibble the second.
    for (const char c : bytes) {
        const auto b = uchar(c);
        const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~' || b == '/';
        if (keep) {
            out.append(c);
        } else {
            out.append('%');
            out.append(hex[b >> 4]);
            out.append(hex[b & 15]);
        }
    }
    // The output holds only ASCII, so Latin-1 decoding returns it unchanged.
    return QString::fromLatin1(out);
}

QString cn2Uri(const QString& text)
{
    CommonName cn;
    // The length is checked first so that the parser does not log a name of megabytes whole.
    if (text.size() > CommonName::MaxLength || !cn.parse(text))
        throw YangReaderError(QStringLiteral("Invalid common name while serializing to XML: ") + shortened(text));
    // Without a factory the result is a null string, while uri2Cn throws in the same situation.
    return currentFactory ? currentFactory->uriFromCN(cn) : QString();
}

QString uri2Cn(const QString& uri)
{
    if (!currentFactory)
        throw YangReaderError(QStringLiteral("No URI binding to read the link ") + shortened(uri));
    return currentFactory->commonNameOfHref(uri);
}

} // namespace

UriHandlerFactory::Factory::Factory(const QString& ns, const QString& uriPattern, const QString& cnTemplate,
                                    const QString& reverseUri)
    : _ns(ns), _pattern(uriPattern, Qt::CaseSensitive, QRegExp::W3CXmlSchema11),
      _cnTemplate(CommonName::create(cnTemplate)), _reverseUri(reverseUri)
{
}

UriHandlerFactory::Factory::~Factory() = default;

void UriHandlerFactory::Factory::addCaptureCheck(int capture, CaptureCheck check)
{
    _checks.append(qMakePair(capture, check));
}

bool UriHandlerFactory::Factory::matchUri(const QString& uri)
{
    // exactMatch must cover the whole URI, and it leaves in _pattern the captures that the checks
    // below and a later getCommonName read.
    if (!_pattern.exactMatch(uri))
        return false;
    for (const auto& check : _checks)
        if (!check.second(_pattern.cap(check.first)))
            return false;
    return true;
}

CommonName UriHandlerFactory::Factory::getCommonName() const
{
    // Only parameters that are wholly "$N" are replaced, by capture N of the last match; element
    // names and any other text stay as the template has them.
    CommonName cn = _cnTemplate;
    const QRegExp placeholder(QStringLiteral("\\$\\d+"));
    for (CommonNameElement& element : cn)
        for (QString& parameter : element)
            if (placeholder.exactMatch(parameter)) {
                bool ok = false;
                const int n = parameter.midRef(1).toInt(&ok);
                // A number too large for int, or a capture the pattern lacks, yields an empty
                // parameter rather than a null one.
                parameter = ok ? _pattern.cap(n) : QString();
                if (parameter.isNull())
                    parameter = QLatin1String("");
            }
    return cn;
}

QString UriHandlerFactory::Factory::uriFromCN(const CommonName& cn) const
{
    if (!cn.matches(_cnTemplate, CommonName::SameShape))
        return QString();

    struct Placeholder {
        int pos;
        int length;
        QString n;
        QString m;
    };
    QVector<Placeholder> found;
    // "$N" or "$N.M", taken from the template only, never from what replaced one.
    QRegExp scan(QStringLiteral("\\$(\\d+)(?:\\.(\\d+))?"));
    // Each search resumes after the previous match, and a match is at least two characters long,
    // so the loop always advances.
    for (int pos = scan.indexIn(_reverseUri); pos >= 0; pos = scan.indexIn(_reverseUri, pos + scan.matchedLength()))
        found.append({pos, scan.matchedLength(), scan.cap(1), scan.cap(2)});

    QString uri = _reverseUri;
    // Going from the last placeholder backwards keeps the recorded positions of earlier ones
    // valid: in "/a/$1/x/$2.1", $2.1 at position 8 is replaced first, and $1 still sits at
    // position 3 whatever that replacement's length.
    for (int i = found.size() - 1; i >= 0; --i) {
        const Placeholder& p = found[i];
        bool ok = false;
        // A number too long for 64 bits fails conversion and takes the same error path as an
        // out-of-range position.
        const qlonglong n = p.n.toLongLong(&ok);
        if (!ok || n < 1 || n > cn.size()) {
            log_error(QStringLiteral("Invalid element position $") + p.n + QStringLiteral(" in reverse URI=") +
                      _reverseUri + QStringLiteral(" for common name: ") + shortened(cn.toString()));
            return QString();
        }
        const CommonNameElement& element = cn.at(int(n - 1));
        qlonglong m = 0;
        if (!p.m.isEmpty()) {
            m = p.m.toLongLong(&ok);
            if (!ok || m > element.size()) {
                log_error(QStringLiteral("Invalid parameter position $") + p.n + QLatin1Char('.') + p.m +
                          QStringLiteral(" in reverse URI=") + _reverseUri + QStringLiteral(" for common name: ") +
                          shortened(cn.toString()));
                return QString();
            }
        }
        // M counts parameters from 1; when ".M" is absent, or is ".0", the element's name is used.
        uri.replace(p.pos, p.length, m == 0 ? element.getName() : element.at(int(m - 1)));
    }
    // The empty template is an answer, not a refusal.
    if (uri.isNull())
        uri = QLatin1String("");
    return uri;
}

UriHandlerFactory::UriHandlerFactory(bool absolute) : _absolute(absolute)
{
    // The converters returned by the register calls are discarded, so the newest factory alone
    // serves the links.
    currentFactory = this;
    registerCn2Uri(&cn2Uri);
    registerUri2Cn(&uri2Cn);
}

UriHandlerFactory::~UriHandlerFactory()
{
    // The bindings are owned here, since addBinding takes ownership.
    qDeleteAll(_bindings);
    // An older factory going away leaves the current one serving the links.
    if (currentFactory == this) {
        currentFactory = nullptr;
        registerCn2Uri(nullptr);
        registerUri2Cn(nullptr);
    }
}

UriHandler* UriHandlerFactory::create(const QString& uri)
{
    for (Factory* binding : _bindings)
        if (UriHandler* handler = binding->create(uri))
            return handler;
    return nullptr;
}

QString UriHandlerFactory::uriFromCN(const CommonName& cn) const
{
    QString path;
    for (const Factory* binding : _bindings) {
        // A null path means this binding refused; an empty path is an answer and stops the search.
        path = binding->uriFromCN(cn);
        if (!path.isNull())
            break;
    }
    if (path.isNull())
        return path;
    // Example: with root R, the path "/a b" becomes R followed by "/a%20b"; in relative mode the
    // same path becomes "a b".
    if (_absolute)
        return _rootUri + percentEncoded(path);
    return path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
}

QString UriHandlerFactory::commonNameOfHref(const QString& href)
{
    // Owned here, so the handler is freed both on return and on the throw below.
    std::unique_ptr<UriHandler> handler(create(href));
    if (!handler) {
        // What uriFromCN wrote: a relative path lacks its slash, an absolute URI carries the root
        // and the percent-encoding.
        QString path = href;
        // Example: R followed by "/a%20b" gives "/a b", and the relative "a b" also gives "/a b";
        // a second create runs only when this changed the text.
        if (_absolute && path.startsWith(_rootUri))
            path = QUrl::fromPercentEncoding(path.mid(_rootUri.size()).toUtf8());
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        if (path != href)
            handler.reset(create(path));
    }
    if (!handler)
        throw YangReaderError(QStringLiteral("No resource is bound to the link ") + shortened(href));
    return handler->getCN().toString();
}

} // namespace kiv
