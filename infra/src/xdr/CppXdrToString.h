#pragma once

#include "xdr/CppXdr.h"

#include <QList>
#include <QString>

namespace kiv {

// Prints a record as indented "name = value" lines for the logs; credentials are masked.
class KIV_INFRA_EXPORT CppXdrToString : public CppXdr {
public:
    static const QString _indentStep;

    CppXdrToString() = default;
    explicit CppXdrToString(const QString& indent);

    using CppXdr::handle;

    Direction getDirection() const override { return Encode; }
    KIV_XDR_VISITOR_STEPS
    void handle(const char* name, double& value) override;
    void beginSecret() override;
    void endSecret() override;

    // The text without its last line feed.
    QString getString() const;

private:
    void line(const char* name, const char* typeName, const QString& value);
    bool masked(const char* name) const;
    void indent();
    void unindent();

    QString _indent;
    QString _output;
    QList<bool> _openRecords; // whether each open record printed its opening line
    int _secretDepth = 0;
};

} // namespace kiv
