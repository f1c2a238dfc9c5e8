/*
 * Reads INI text into a table of sections and writes a table back in one canonical form that reads
 * back unchanged. readIni takes each line, cuts its comment and outer blanks, then treats it as a
 * section header or a key = value line, undoing the escapes of names (percent codes, backslash for
 * slash) and of values (quotes and backslash codes). writeIni applies the reverse escapes.
 * writeIniFile puts that text in a temporary file beside the target and renames it over the
 * target. Every error is a ConfigException; the device reader adds the line number and the file
 * reader the file name.
 */
#include "config/IniFile.h"

#include "kiv.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

namespace {

// Atomic so a test can swap the hook while another thread writes a file; writeIniFile loads it
// once per write.
std::atomic<IniReplaceHook> replaceHook{nullptr};

[[noreturn]] void fail(const char* message, int code)
{
    throw ConfigException(QString::fromLatin1(message), code);
}

// The value of one hexadecimal digit in either case, or -1, on which both unescapers throw.
int hexDigit(QChar c)
{
    ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// The bytes before the first semicolon outside double quotes; inside quotes a backslash
// protects the next byte.
QByteArray cutComment(const QByteArray& line)
{
    bool inQuotes = false;
    for (int i = 0; i < line.size(); ++i) {
        char c = line[i];
        // An escaped byte inside quotes is skipped, so an escaped quote does not end the quoted
        // part and a semicolon there stays in the value.
        if (c == '"')
            inQuotes = !inQuotes;
        else if (inQuotes && c == '\\')
            ++i;
        else if (!inQuotes && c == ';')
            return line.left(i);
    }
    return line;
}

// Undoes escapeName: a backslash becomes a slash, %XX is a character from two hex digits and
// %UXXXX from four; a%3Db gives a=b.
QString unescapeName(const QString& name)
{
    QString out;
    out.reserve(name.size());
    const int n = name.size();
    for (int i = 0; i < n; ++i) {
        QChar c = name[i];
        if (c == QLatin1Char('\\')) {
            out += QLatin1Char('/');
        } else if (c == QLatin1Char('%')) {
            int width = 2;
            int start = i + 1;
            if (start < n && name[start] == QLatin1Char('U')) {
                width = 4;
                ++start;
            }
            // A code cut short by the end of the name uses the digits present, so a trailing %4
            // gives U+0004; only a bare % or %U at the end throws.
            int end = qMin(n, start + width);
            if (end == start)
                fail("Invalid hexadecimal character", KIV_ERR_INVALID_PARAMETER);
            uint code = 0;
            for (int j = start; j < end; ++j) {
                int d = hexDigit(name[j]);
                if (d < 0)
                    fail("Invalid hexadecimal character", KIV_ERR_INVALID_PARAMETER);
                code = code * 16 + uint(d);
            }
            out += QChar(ushort(code));
            i = end - 1;
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes escapeValue: double quotes are dropped and only toggle a state, a backslash takes the
// next character as a control code, as \x with two hex digits or as itself, and an unbalanced
// quote throws; "a;b"\x21 gives a;b!.
QString unescapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    bool inQuotes = false;
    const int n = value.size();
    for (int i = 0; i < n; ++i) {
        QChar c = value[i];
        if (c == QLatin1Char('"')) {
            inQuotes = !inQuotes;
            continue;
        }
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        if (i + 1 >= n)
            fail("Invalid quote (missing the character following the backslash)", KIV_ERR_INVALID_PARAMETER);
        QChar e = value[++i];
        switch (e.unicode()) {
        case 'a': out += QChar(7); break;
        case 'b': out += QChar(8); break;
        case 'f': out += QChar(12); break;
        case 'n': out += QChar(10); break;
        case 'r': out += QChar(13); break;
        case 't': out += QChar(9); break;
        case 'v': out += QChar(11); break;
        case 'x': {
            // i points at the x, so both digits must exist at i + 1 and i + 2.
            if (i + 2 >= n)
                fail("Invalid hex quote (missing the 2 hexa chars)", KIV_ERR_INVALID_PARAMETER);
            int hi = hexDigit(value[i + 1]), lo = hexDigit(value[i + 2]);
            if (hi < 0 || lo < 0)
                fail("Illegal hex quote (bad hexa value)", KIV_ERR_INVALID_PARAMETER);
            out += QChar(ushort(hi * 16 + lo));
            i += 2;
            break;
        }
        default: out += e;
        }
    }
    if (inQuotes)
        fail("Missing quote end", KIV_ERR_INVALID_PARAMETER);
    return out;
}

// Upper-case hex zero-padded to width: hex(61, 2) is 3D.
QString hex(uint value, int width)
{
    return QStringLiteral("%1").arg(value, width, 16, QLatin1Char('0')).toUpper();
}

// Every character that the reader would take for something else is percent-escaped, so that
// a name reads back as written.
QString escapeName(const QString& name)
{
    QString out;
    for (QChar ch : name) {
        // A slash becomes a backslash, which unescapeName turns back into a slash; a space is
        // below 33 and so goes out as %20, which trimming cannot eat.
        ushort c = ch.unicode();
        if (c == '/')
            out += QLatin1Char('\\');
        else if (c > 255)
            out += QStringLiteral("%U") + hex(c, 4);
        else if (c < 33 || c > 126 || c == '=' || c == '%' || c == ';' || c == '[' || c == '"' || c == '\\')
            out += QLatin1Char('%') + hex(c, 2);
        else
            out += ch;
    }
    return out;
}

QString escapeValue(const QString& value)
{
    // Indexed by c - 7 for the codes 7 to 13, the letters unescapeValue maps back: 9 gives \t, 10
    // gives \n.
    static const char controls[] = {'a', 'b', 't', 'n', 'v', 'f', 'r'};
    QString out;
    for (QChar ch : value) {
        ushort c = ch.unicode();
        if (c >= 7 && c <= 13) {
            out += QLatin1Char('\\');
            out += QLatin1Char(controls[c - 7]);
        } else if (c == '"' || c == '\\') {
            out += QLatin1Char('\\');
            out += ch;
        } else if (c < 32 || (c > 126 && c <= 255)) {
            // Always two digits: the reader takes exactly two.
            out += QStringLiteral("\\x") + hex(c, 2).toLower();
        } else {
            // Above U+00FF the reader has no escape; the character goes out as UTF-8.
            out += ch;
        }
    }
    // The reader trims every Unicode blank from both ends, not only the space.
    if (value.contains(QLatin1Char(',')) || value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('=')) ||
        (!value.isEmpty() && (value.front().isSpace() || value.back().isSpace())))
        out = QLatin1Char('"') + out + QLatin1Char('"');
    return out;
}

// A value character above U+00FF goes out as UTF-8, which has no form for half a surrogate
// pair; such a value would read back changed, so the table is refused before anything is written.
void checkWritable(const IniSections& table)
{
    for (const IniSection& section : table) {
        for (const QString& value : section) {
            const int n = value.size();
            for (int i = 0; i < n; ++i) {
                // A high surrogate followed by a low one is a valid pair and both are passed over;
                // any other surrogate is unpaired.
                if (value[i].isHighSurrogate() && i + 1 < n && value[i + 1].isLowSurrogate())
                    ++i;
                else if (value[i].isSurrogate())
                    fail("Cannot write a value holding an unpaired surrogate", KIV_ERR_INVALID_PARAMETER);
            }
        }
    }
}

// The general section (empty name) is written as [General], so a section really named General
// needs [%General]; readIni maps both back.
QString sectionHeaderName(const IniKey& section)
{
    const QString& name = section.getOrigCase();
    if (name.isEmpty())
        return QStringLiteral("General");
    if (name == QLatin1String("General"))
        return QStringLiteral("%General");
    return escapeName(name);
}

// A key repeated later in a section overwrites the earlier value but keeps the stored key, so the
// spelling first seen stays.
void setOrReplace(IniSection& section, const IniKey& key, const QString& value)
{
    auto it = section.find(key);
    if (it != section.end())
        *it = value;
    else
        section.insert(key, value);
}

} // namespace

IniSections readIni(QIODevice& device)
{
    // The key is everything before the first '=', which is why escapeName codes '=' in names.
    static const QRegularExpression headerRe(QStringLiteral("^\\[\\s*(.*)\\s*\\]$"),
                                             QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression keyRe(QStringLiteral("^([^=]+)=\\s*(.*)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    IniSections table;
    // Starts as the general section's empty name, so keys above the first header go there.
    IniKey current;
    int lineNumber = 0;
    try {
        while (!device.atEnd()) {
            QByteArray raw = device.readLine();
            if (raw.isEmpty() && device.atEnd())
                break;
            // The comment is cut before trimming, so "port = 80 ; note" leaves "port = 80".
            QByteArray line = cutComment(raw).trimmed();
            // Counted before blank lines are skipped, so an error names the line's place in the
            // file.
            ++lineNumber;
            // Byte order marks are looked for only on the first line: a UTF-16 one is refused, a
            // UTF-8 one dropped.
            if (lineNumber == 1) {
                if (line.startsWith("\xFF\xFE") || line.startsWith("\xFE\xFF"))
                    fail("UTF-16 or UTF-32 encodings are not supported", KIV_ERR_WRONG_FORMAT);
                if (line.startsWith("\xEF\xBB\xBF"))
                    line.remove(0, 3);
            }
            if (line.isEmpty())
                continue;
            int nul = line.indexOf('\0');
            if (nul >= 0)
                line.truncate(nul);
            const QString text = QString::fromUtf8(line);
            if (line.startsWith('[')) {
                QRegularExpressionMatch m = headerRe.match(text);
                if (!m.hasMatch())
                    fail("Invalid section definition", KIV_ERR_INVALID_PARAMETER);
                QString name = m.captured(1);
                if (name == QLatin1String("General"))
                    current = QString();
                else if (name == QLatin1String("%General"))
                    current = QStringLiteral("General");
                else
                    current = unescapeName(name);
                continue;
            }
            QRegularExpressionMatch m = keyRe.match(text);
            if (!m.hasMatch())
                fail("Cannot parse line", KIV_ERR_INVALID_PARAMETER);
            IniKey key(unescapeName(m.captured(1).trimmed()));
            QString value = unescapeValue(m.captured(2).trimmed());
            // A section is created by its first key, so a header with no keys leaves nothing in
            // the table.
            auto section = table.find(current);
            if (section == table.end())
                section = table.insert(current, IniSection());
            setOrReplace(*section, key, value);
        }
    } catch (ConfigException& e) {
        e.setLineNumber(lineNumber);
        throw;
    }
    return table;
}

IniSections readIni(const QString& fileName)
{
    QFile file(fileName);
    // Thrown outside the try, so this error carries neither a line number nor the file name.
    if (!file.open(QIODevice::ReadOnly))
        fail("Cannot open file", KIV_ERR_NO_RESOURCES);
    try {
        return readIni(file);
    } catch (ConfigException& e) {
        e.setFilename(fileName);
        throw;
    }
}

void writeIni(const IniSections& table, QIODevice& device)
{
    // Checked first, so a refused table leaves the device untouched.
    checkWritable(table);
    QTextStream out(&device);
    out.setCodec("UTF-8");
    for (auto s = table.cbegin(); s != table.cend(); ++s) {
        if (s->isEmpty())
            continue;
        if (s != table.cbegin())
            out << '\n';
        out << '[' << sectionHeaderName(s.key()) << "]\n";
        for (auto k = s->cbegin(); k != s->cend(); ++k) {
            // A key without a name has no written form the reader accepts.
            if (k.key().getOrigCase().isEmpty())
                continue;
            out << escapeName(k.key().getOrigCase()) << " = " << escapeValue(k.value()) << '\n';
        }
    }
    out.flush();
}

IniReplaceHook setIniReplaceHook(IniReplaceHook hook)
{
    return replaceHook.exchange(hook);
}

void writeIniFile(const IniSections& table, const QString& fileName)
{
    checkWritable(table);
    // Replace the file a symbolic link points to, not the link.
    QFileInfo info(fileName);
    QString target = info.isSymLink() ? info.symLinkTarget() : info.absoluteFilePath();
    QFileInfo targetInfo(target);
    const QByteArray targetPath = QFile::encodeName(target);
    const QByteArray dirPath = QFile::encodeName(targetInfo.absolutePath());

    // The hidden temporary file lies in the target's directory, so the rename stays within one
    // file system; mkostemp fills in the XXXXXX and opens it.
    QByteArray tempPath = dirPath + "/." + QFile::encodeName(targetInfo.fileName()) + ".XXXXXX";
    int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0)
        fail("Cannot write to file", KIV_ERR_FAILED);

    bool ok = true;
    struct stat old;
    // When the target exists, its permission bits and owner are copied to the temporary file;
    // otherwise it keeps the mode mkostemp gave it.
    if (::stat(targetPath.constData(), &old) == 0) {
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        // Keeps the owner when run with the right to; otherwise the file becomes ours.
        if (ok && ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            ok = false;
    }
    if (ok) {
        QFile file;
        // DontCloseHandle keeps fd open for the fsync and close below.
        ok = file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
        if (ok) {
            writeIni(table, file);
            ok = file.flush() && file.error() == QFileDevice::NoError;
            file.close();
        }
    }
    // The data reaches the disk before the rename, so the name never points at a partly written
    // file.
    ok = ok && ::fsync(fd) == 0;
    // close is evaluated before ok, so the descriptor is closed even after a failure.
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        if (IniReplaceHook hook = replaceHook.load())
            hook(QFile::decodeName(tempPath));
        ok = ::rename(tempPath.constData(), targetPath.constData()) == 0;
    }
    // On any failure the temporary file is removed and the target has not been touched.
    if (!ok) {
        ::unlink(tempPath.constData());
        fail("Cannot write to file", KIV_ERR_FAILED);
    }
    // The rename itself reaches the disk with the directory.
    int dirFd = ::open(dirPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened is ignored, as the file is already replaced.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace kiv
