#pragma once

#include "metadata/rules/TrafficRulesModel.h"

#include <QByteArray>

#include <map>

namespace kiv {

class JsonValue;
class Logger;

// The metadata-definition file (JSON): the catalogue of the attributes the traffic rules may
// name. Parsed whole at construction; the first error is logged and leaves it invalid.
class MetadataParser : public traffic_rules::MetadataDb {
public:
    explicit MetadataParser(const QByteArray& text);
    ~MetadataParser() override;

    bool isValid() const { return _valid; }
    traffic_rules::SharedMetadata findByName(const QByteArray& name) const override;
    traffic_rules::SharedMetadata findById(quint32 id) const override;

private:
    bool parse(const QByteArray& text);
    bool readAttribute(const JsonValue& attribute, int index);
    std::unique_ptr<traffic_rules::ValueInfo> valueInfo(const JsonValue& attribute, int index, const QString& type);

    std::map<quint32, traffic_rules::SharedMetadata> _attributes;
    bool _valid = false;
    Logger& _logger;
};

} // namespace kiv
