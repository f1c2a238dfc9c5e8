#pragma once

#include "yang/YangTxtWriter.h"

#include <QByteArray>
#include <QStringList>
#include <QXmlStreamWriter>

namespace kiv {

// Writes one object as an XML document in one module namespace, UTF-8, on one line. It refuses
// (YangWriterError) objects whose document the reader would refuse or read differently.
class KIV_INFRA_EXPORT YangXmlWriter : public YangBaseTxtWriter {
public:
    explicit YangXmlWriter(const QString& namespaceUri);
    YangXmlWriter(const YangXmlWriter&) = delete;
    YangXmlWriter& operator=(const YangXmlWriter&) = delete;

    using YangBaseTxtWriter::write;
    void write(const char* name, const YangBase& object) override;
    void write(const char* name, const QString& value) override;
    void writeEmptyFalse(const char* name, bool present) override;
    void writeEnum(const char* name, int value, const QString& text) override;
    void beginList(const char* name, int count) override;
    void endList(const char* name) override;
    void writeIsSet(const char* name, bool isSet) override;

    void beginSection(const char* name);
    void endSection(const char* name);
    const QByteArray& getOutput() const { return _output; }

private:
    void openDocumentIfNeeded();
    void checkWriter(const char* name) const;

    QString _namespaceUri;
    QByteArray _output;
    QXmlStreamWriter _xml;
    QStringList _open;
    // Elements started so far: a case that adds none would vanish from the document.
    qint64 _elements = 0;
};

} // namespace kiv
