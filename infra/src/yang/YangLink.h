#pragma once

#include "yang/YangBase.h"

namespace kiv {

// A reference to another resource by the text of its common name; no pointer to the object.
class KIV_INFRA_EXPORT YangLink : public YangBase {
public:
    YangLink() = default;
    explicit YangLink(const QString& commonName) : uri(commonName) {}
    explicit YangLink(const char* commonName) : uri(QString::fromLatin1(commonName)) {}

    void accept(YangReader& reader) override;
    void accept(YangWriter& writer) const override;
    Type getType() const override { return Other; }

    QString uri;
};

} // namespace kiv
