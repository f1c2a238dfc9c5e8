#pragma once

#include <QString>

#include <cstdint>

namespace kiv {

template <class Field>
class TemplateRecord;
namespace NFv9 {
class TemplateField;
}

// One statistic the path trace can carry: how its value travels (the response blocks' value
// types), its unit, its short id in requests, its NetFlow v9 field type (-1: never as NetFlow),
// whether it is part of the flow key, and the element it becomes in the report.
struct MetricDescriptor {
    int valueType;
    int unit;
    const char* id;
    int fieldType;
    bool key;
    const char* reportElement;
};

// Value type of the row that ends every table.
constexpr int metricTableEnd = 12;

// The table a profile type reads (0 VM-TCP, 1 VM-RTP, 2 interface, 3 CPU, 4 memory, 5
// application health); null for the others.
const MetricDescriptor* metricTableForProfile(int profileType);
// The hop-information tables of response blocks 9 and 14.
const MetricDescriptor* hopInformationTable(bool withInitiatorFlag);

bool findMetricById(const QString& id, const MetricDescriptor* table, MetricDescriptor& row);
// The table's own row (collected values name their row by identity), or null.
const MetricDescriptor* findMetricRow(const QString& id, const MetricDescriptor* table);
const MetricDescriptor* findMetricRowByNFv9Type(const MetricDescriptor* table, int fieldType);
bool findMetricByNFv9Type(const MetricDescriptor* table, int fieldType, MetricDescriptor& row);

// The NetFlow v9 template of a video-monitoring request: every row of the TCP table (profile
// flag 0) or the RTP table (other), key fields first, then by ascending length. False (logged)
// when a field cannot be added.
bool buildVmTemplate(int profileFlag, TemplateRecord<NFv9::TemplateField>& record);

// The report's collection-status texts.
extern const QString metricsCollectionSuccess;
extern const QString metricsCollectionFail;

} // namespace kiv
