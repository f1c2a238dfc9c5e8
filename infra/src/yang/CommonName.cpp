/*
 * Reads and writes the text form of a common name and compares names. The text is elements joined
 * by '/', each a name of ASCII letters, '_' and '-' with an optional bracketed, comma-separated
 * parameter list; a parameter is bare digits or a double-quoted string with escapes for backslash,
 * quote and newline. writeElement and writeParameter produce text that Parser reads back, and
 * isValid relies on that round trip. A binary QDataStream form and a qHash over elements complete
 * the type.
 */
#include "yang/CommonName.h"

#include "log/Logger.h"

#include <QHash>

#include <cstdlib>
#include <stdexcept>

namespace kiv {

namespace {

// Digits are not name characters, so an element name such as "a1" cannot be parsed.
bool isNameChar(QChar c)
{
    ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '-';
}

bool isDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// Parameters that are plain unsigned 64-bit numbers travel bare; everything else is quoted.
void writeParameter(QString& out, const QString& p)
{
    // Empty text is never bare, since a bare empty parameter would be rejected by the parser.
    bool bare = !p.isEmpty();
    for (QChar c : p)
        if (!isDigit(c)) {
            bare = false;
            break;
        }
    // Only digits that fit in 64 bits go bare: "42" and "007" are written as they are, while
    // "18446744073709551616", one past the largest value, is quoted.
    if (bare) {
        bool ok = false;
        p.toULongLong(&ok, 10);
        bare = ok;
    }
    if (bare) {
        out += p;
        return;
    }
    // Backslashes are escaped first so the backslashes added for quotes and newlines are not
    // doubled again.
    QString q = p;
    q.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    q.replace(QLatin1Char('"'), QLatin1String("\\\""));
    q.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    out += QLatin1Char('"');
    out += q;
    out += QLatin1Char('"');
}

void writeElement(QString& out, const CommonNameElement& e)
{
    out += e.getName();
    // An element without parameters writes only its name, because "a[]" would not parse back.
    if (e.isEmpty())
        return;
    out += QLatin1Char('[');
    for (int i = 0; i < e.size(); ++i) {
        if (i)
            out += QLatin1Char(',');
        writeParameter(out, e.at(i));
    }
    out += QLatin1Char(']');
}

// Scans the text once, left to right, appending each element as soon as its name ends, so earlier
// elements stay in place on failure. It keeps references to the text and the target name and must
// not outlive either.
class Parser {
public:
    Parser(const QString& text, CommonName& out) : _t(text), _out(out) {}

    bool run(QString& error)
    {
        const int n = _t.size();
        QString buffer;
        int pos = 0;
        while (pos < n) {
            QChar c = _t.at(pos);
            // Name characters collect in buffer until a '/', '[' or the end closes the element.
            // Example: "session/flows" yields two elements; a leading '/' or "a//b" fails on the
            // empty name, while a trailing '/' adds nothing, so "a/" reads as "a".
            if (isNameChar(c)) {
                buffer += c;
                ++pos;
            } else if (c == QLatin1Char('/')) {
                if (buffer.isEmpty())
                    return fail(error, QStringLiteral("Empty element name at pos=%1 in: ").arg(pos));
                _out.append(CommonNameElement(buffer));
                buffer.clear();
                ++pos;
            } else if (c == QLatin1Char('[')) {
                if (buffer.isEmpty())
                    return fail(error,
                                QStringLiteral("Start of parameter with empty element name at pos=%1 in: ").arg(pos));
                // The element is appended before its parameters so parameters() fills _out.last()
                // in place.
                _out.append(CommonNameElement(buffer));
                buffer.clear();
                ++pos;
                if (!parameters(pos, _out.last(), error))
                    return false;
                // After ']' only '/' or the end may follow, so "a[1]b" fails.
                if (pos < n) {
                    if (_t.at(pos) != QLatin1Char('/'))
                        return fail(error,
                                    QStringLiteral("Invalid character following a parameter at pos=%1 in: ").arg(pos));
                    ++pos;
                }
            } else {
                return fail(error, QStringLiteral("Unrecognized character at pos=%1 in: ").arg(pos));
            }
        }
        if (!buffer.isEmpty())
            _out.append(CommonNameElement(buffer));
        return true;
    }

private:
    // Every message ends with the whole text, for the log.
    bool fail(QString& error, const QString& message)
    {
        error = message + _t;
        return false;
    }

    // Starts just past '[' and leaves pos just past ']'. Unquoted parameters are digits only, and
    // a quote may only open a parameter.
    bool parameters(int& pos, CommonNameElement& element, QString& error)
    {
        const int n = _t.size();
        QString buffer;
        for (;;) {
            if (pos >= n)
                return fail(error, QStringLiteral("Unexpected end of parameter (missing ']') in: "));
            QChar c = _t.at(pos);
            // An empty unquoted parameter is refused, so "a[]" and "a[1,]" fail, while an empty
            // quoted one such as a[""] goes through the quote branch and is kept.
            if (c == QLatin1Char(']')) {
                if (buffer.isEmpty())
                    return fail(error, QStringLiteral("Empty last parameter at pos=%1 in: ").arg(pos));
                element.append(buffer);
                ++pos;
                return true;
            }
            if (c == QLatin1Char(',')) {
                if (buffer.isEmpty())
                    return fail(error, QStringLiteral("Empty parameter at pos=%1 in: ").arg(pos));
                element.append(buffer);
                buffer.clear();
                ++pos;
            } else if (c == QLatin1Char('"')) {
                if (!buffer.isEmpty())
                    return fail(error, QStringLiteral("Bad quote (not at the beginning) at pos=%1 in: ").arg(pos));
                ++pos;
                if (!quoted(pos, buffer, error))
                    return false;
                // After the closing quote only ']' or ',' may come.
                if (pos >= n)
                    return fail(error, QStringLiteral("Invalid end of parameter in: "));
                QChar after = _t.at(pos);
                if (after == QLatin1Char(']')) {
                    element.append(buffer);
                    ++pos;
                    return true;
                }
                if (after != QLatin1Char(','))
                    return fail(error, QStringLiteral("Invalid character '%1' following an end of string at pos=%2 in: ")
                                           .arg(after)
                                           .arg(pos));
                element.append(buffer);
                buffer.clear();
                ++pos;
            } else if (isDigit(c)) {
                buffer += c;
                ++pos;
            } else {
                return fail(error,
                            QStringLiteral("Invalid character '%1' in un-quoted parameter at pos=%2 in: ").arg(c).arg(pos));
            }
        }
    }

    // Starts just past the opening quote and leaves pos just past the closing one. The only
    // escapes are a backslash followed by n, a quote or a backslash; any other, or text ending
    // before the closing quote, fails.
    bool quoted(int& pos, QString& buffer, QString& error)
    {
        const int n = _t.size();
        while (pos < n) {
            QChar c = _t.at(pos);
            if (c == QLatin1Char('"')) {
                ++pos;
                return true;
            }
            if (c == QLatin1Char('\\')) {
                ++pos;
                if (pos >= n)
                    return fail(error, QStringLiteral("Quote at the end of the string in: "));
                QChar e = _t.at(pos);
                if (e == QLatin1Char('n'))
                    buffer += QLatin1Char('\n');
                else if (e == QLatin1Char('"') || e == QLatin1Char('\\'))
                    buffer += e;
                else
                    return fail(error, QStringLiteral("Invalid quoted character at pos=%1 in: ").arg(pos));
                ++pos;
            } else {
                buffer += c;
                ++pos;
            }
        }
        return fail(error, QStringLiteral("Invalid end of string in: "));
    }

    const QString& _t;
    CommonName& _out;
};

} // namespace

CommonNameElement::operator QString() const
{
    QString out;
    writeElement(out, *this);
    return out;
}

CommonName::CommonName(const QString& text)
{
    if (!parse(text))
        throw std::runtime_error("CommonName constructor parse failure");
}

// Logs the text before aborting, so a malformed built-in name shows in the log.
CommonName CommonName::create(const QString& text)
{
    CommonName name;
    if (!name.parse(text)) {
        log_error(QStringLiteral("Cannot parse common name: ") + text);
        std::abort();
    }
    return name;
}

CommonName CommonName::create(const char* text)
{
    return create(QString::fromLatin1(text));
}

bool CommonName::parseInto(const QString& text, QString* error)
{
    // Clearing first makes parsing replace the content; a failure leaves the elements appended
    // before the fault.
    clear();
    QString message;
    bool ok;
    // Over-long text is refused before any parsing, leaving the name empty.
    if (text.size() > MaxLength) {
        message = QStringLiteral("Too long common name: ") + text;
        ok = false;
    } else {
        ok = Parser(text, *this).run(message);
    }
    if (!ok && error)
        *error = message;
    return ok;
}

bool CommonName::parse(const QString& text)
{
    QString error;
    if (parseInto(text, &error))
        return true;
    log_error(error);
    return false;
}

bool CommonName::isValid() const
{
    // An empty element name writes nothing and would vanish on the way back.
    CommonName again;
    // A name built in code with characters outside the grammar, such as an element name with a
    // digit or a space, also fails, because its text does not parse.
    return again.parseInto(toString(), nullptr) && again == *this;
}

bool CommonName::matches(const CommonName& pattern, MatchType type) const
{
    switch (type) {
    case Exact:
        // Exact compares every element's name and parameter values through
        // CommonNameElement::operator==.
        return QList<CommonNameElement>::operator==(pattern);
    case SameShape:
    case Prefix:
        // SameShape and Prefix compare names and parameter counts, never values: "a/b[1]" has the
        // same shape as "a/b["x"]", and "a/b[1]/c" has the prefix "a/b[2]".
        if (type == SameShape ? size() != pattern.size() : size() < pattern.size())
            return false;
        for (int i = 0; i < pattern.size(); ++i)
            if (at(i).getName() != pattern.at(i).getName() || at(i).size() != pattern.at(i).size())
                return false;
        return true;
    }
    // Reached only for a value outside the enum.
    return false;
}

QString CommonName::toString() const
{
    QString out;
    for (int i = 0; i < size(); ++i) {
        if (i)
            out += QLatin1Char('/');
        writeElement(out, at(i));
    }
    return out;
}

QDataStream& operator<<(QDataStream& out, const CommonNameElement& element)
{
    return out << element.getName() << static_cast<const QStringList&>(element);
}

QDataStream& operator>>(QDataStream& in, CommonNameElement& element)
{
    QString name;
    in >> name;
    element.setName(name);
    // The parameters are cleared so reading into a used element does not keep its old ones.
    element.clear();
    quint32 count = 0;
    in >> count;
    // The count comes from outside: read only as long as the stream has data.
    for (quint32 i = 0; i < count && !in.atEnd() && in.status() == QDataStream::Ok; ++i) {
        QString p;
        in >> p;
        // A string that fails to read is not appended.
        if (in.status() != QDataStream::Ok)
            break;
        element.append(p);
    }
    return in;
}

QTextStream& operator<<(QTextStream& out, const CommonNameElement& element)
{
    return out << QString(element);
}

QTextStream& operator<<(QTextStream& out, const CommonName& name)
{
    return out << name.toString();
}

} // namespace kiv

uint qHash(const kiv::CommonNameElement& element)
{
    // XOR makes the hash ignore parameter order; equal elements still hash alike, having the same
    // name and the same parameters.
    uint h = qHash(element.getName(), 0);
    for (const QString& p : element)
        h ^= qHash(p, 0);
    return h;
}
