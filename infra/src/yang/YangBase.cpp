/*
 * Provides the shared pieces of the YANG model layer: equality by comparing data-stream encodings,
 * the reader's roll-back step, throw helpers for conversion errors, the two process-wide URI
 * converter slots, and lookups in enum tables.
 */
#include "yang/YangBase.h"

#include "yang/YangStream.h"
#include "yang/YangValues.h"

#include <QBuffer>
#include <QDataStream>

#include <atomic>

namespace kiv {

// The product's module namespaces are stored whole, not built from this, so its place in the
// start-up order does not matter.
const QString NS_PREFIX = QStringLiteral("urn:orvan:params:xml:ns:yang:");

YangBase::~YangBase() = default;

bool YangBase::operator==(const YangBase& other) const
{
    // An object equals itself without being written.
    if (this == &other)
        return true;
    // Each object is written under an empty name into its own buffer, and equality becomes byte
    // equality, so it depends only on what accept writes.
    QByteArray a, b;
    {
        QDataStream sa(&a, QIODevice::WriteOnly);
        YangStreamWriter wa(sa);
        wa.write("", *this);
        QDataStream sb(&b, QIODevice::WriteOnly);
        YangStreamWriter wb(sb);
        wb.write("", other);
    }
    return a == b;
}

YangReader::YangReaderPos::~YangReaderPos() = default;
YangReader::~YangReader() = default;
YangWriter::~YangWriter() = default;

void YangReader::rollbackOrQuit(YangReaderPos* position, const YangReaderError& error)
{
    // A form that cannot go back has no position, so the error is thrown; otherwise the reader
    // returns to the saved place and the error is dropped. The position is not deleted here.
    if (!position)
        throw YangReaderError(error);
    setPosition(*position);
}

void throwYangReaderInvalidContent(const char* name)
{
    throw YangReaderError(QStringLiteral("Invalid YANG content for ") + QString::fromUtf8(name));
}

void throwYangReaderInvalidEnum(const char* name, const QString& text)
{
    throw YangReaderError(QStringLiteral("Invalid value for enum ") + QString::fromUtf8(name) + QStringLiteral(": ") +
                          text);
}

void throwYangWriterInvalidContent(const char* name)
{
    throw YangWriterError(QStringLiteral("Cannot write ") + QString::fromUtf8(name) +
                          QStringLiteral(": its value is missing or invalid"));
}

namespace {
// Atomic, so installing a converter and reading it from different threads does not race on the
// pointer; null means no converter.
std::atomic<YangUriConverter> uri2cn{nullptr};
std::atomic<YangUriConverter> cn2uri{nullptr};
} // namespace

YangUriConverter registerUri2Cn(YangUriConverter converter)
{
    // exchange hands back the converter it replaces, so a caller can restore it later.
    return uri2cn.exchange(converter);
}

YangUriConverter registerCn2Uri(YangUriConverter converter)
{
    return cn2uri.exchange(converter);
}

QString convertUri2Cn(const QString& uri)
{
    YangUriConverter f = uri2cn.load();
    return f ? f(uri) : uri;
}

QString convertCn2Uri(const QString& commonName)
{
    YangUriConverter f = cn2uri.load();
    return f ? f(commonName) : commonName;
}

bool YangEnumTable::contains(int value) const
{
    // Linear scan over count entries; with duplicate values or names the first entry wins, and on
    // a miss the output argument is left unchanged.
    for (int i = 0; i < count; ++i)
        if (entries[i].value == value)
            return true;
    return false;
}

bool YangEnumTable::toString(int value, QString& name) const
{
    for (int i = 0; i < count; ++i)
        if (entries[i].value == value) {
            name = entries[i].name;
            return true;
        }
    return false;
}

bool YangEnumTable::fromString(const QString& name, int& value) const
{
    for (int i = 0; i < count; ++i)
        if (entries[i].name == name) {
            value = entries[i].value;
            return true;
        }
    return false;
}

} // namespace kiv
