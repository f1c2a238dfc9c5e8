/*
 * Holds the fixed metric tables the path trace reads: one per profile type, plus the
 * hop-information rows. Each table ends with a row whose value type is metricTableEnd, and every
 * lookup walks its table row by row until that row, so it must stay last. A row is matched by its
 * short id or by its NetFlow v9 field type, and the first match wins. The video-monitoring tables
 * also drive the NetFlow v9 template built for a request: one field per row, in table order,
 * before the record reorders them.
 */
#include "pathtrace/MetricTables.h"

#include "flowrecord/FlowRecord.h"

#include "log/Logger.h"

namespace kiv {

namespace {

// End row: only its value type is read, because every walk stops on it before looking at any other
// member.
#define KIV_METRIC_END {metricTableEnd, 10, nullptr, -1, false, nullptr}

// The RTP table repeats the first 17 rows of the TCP one.
#define KIV_VM_COMMON_ROWS                                                                                   \
    {4, 0, "r1", 8, true, nullptr}, {4, 0, "r1", 12, true, nullptr}, {1, 0, "r1", 7, true, nullptr},           \
        {1, 0, "r1", 11, true, nullptr}, {7, 0, "r1", 37013, false, "FlowSamplingStartTimestamp"},             \
        {8, 0, "r2", 37012, false, "LossofMeasurementConfidence"},                                             \
        {9, 0, "r3", 37011, false, "MediaStopEventOccurred"}, {3, 5, "r4", 37000, false, "IPPacketDropCount"}, \
        {3, 1, "r5", 1, false, "IPByteCount"}, {3, 5, "r6", 2, false, "IPPacketCount"},                         \
        {2, 3, "r7", 37003, false, "IPByteRate"}, {0, 0, "r8", 89, false, "PacketDropReason"},                 \
        {0, 0, "r9", 195, false, "IPDSCP"}, {0, 0, "r10", 192, false, "IPTTL"},                                 \
        {2, 0, "r11", 3, false, "FlowCounter"}, {0, 0, "r12", 61, false, "FlowDirection"},                     \
        {0, 0, "r7", 4, true, "IPProtocol"}

// 20 rows: the 17 common ones and three TCP rows. Four common rows share the id "r1" and two share
// "r7", so a lookup by id only ever finds the first of each.
const MetricDescriptor vmTcp[] = {
    KIV_VM_COMMON_ROWS,
    {3, 1, "t1", 37004, false, "MediaByteCount"},
    {10, 6, "t2", 37016, false, "TCPConnectRoundTripDelay"},
    {2, 0, "t3", 37017, false, "TCPLostEventCount"},
    KIV_METRIC_END,
};

// 25 rows: the 17 common ones and 8 RTP rows. "r12" here repeats FlowDirection's id from the
// common rows, so findMetricRow("r12") on this table returns FlowDirection.
const MetricDescriptor vmRtp[] = {
    KIV_VM_COMMON_ROWS,
    {2, 3, "r12", 37006, false, "MediaByteRateAverage"},
    {3, 1, "r13", 37004, false, "MediaByteCount"},
    {3, 5, "r14", 37007, false, "MediaPacketCount"},
    {2, 7, "r15", 37023, false, "RTPInterarrivalJitterAverage"},
    {2, 5, "r16", 37019, false, "RTPPacketsLost"},
    {2, 5, "r17", 37014, false, "RTPPacketsExpected"},
    {2, 0, "r18", 37017, false, "RTPPacketLostEventCount"},
    {2, 8, "r19", 37021, false, "RTPLossPercent"},
    KIV_METRIC_END,
};

// Every row has field type -1, so a lookup by field type -1 returns the first row and a lookup by
// any other type finds nothing. Row order sets the id list of a system request:
// "s1s2s3s4s6s5s7s8s12".
const MetricDescriptor systemInterface[] = {
    {7, 0, "s1", -1, false, "CollectionTimestamp"},   {2, 1, "s2", -1, false, "OctetInputatIngress"},
    {2, 1, "s3", -1, false, "OctetOutputatEgress"},   {2, 5, "s4", -1, false, "PktsErroredatIngress"},
    {2, 5, "s6", -1, false, "PktsErroredatEgress"},   {2, 5, "s5", -1, false, "PktsDiscardedatIngress"},
    {2, 5, "s7", -1, false, "PktsDiscardedatEgress"}, {2, 4, "s8", -1, false, "IngressIfSpeed"},
    {2, 4, "s12", -1, false, "EgressIfSpeed"},        KIV_METRIC_END,
};

const MetricDescriptor systemCpu[] = {
    {7, 0, "s1", -1, false, "CollectionTimestamp"},
    {0, 8, "s9", -1, false, "OneMinCPUUtilization"},
    {0, 8, "s10", -1, false, "FiveMinCPUUtilization"},
    KIV_METRIC_END,
};

const MetricDescriptor systemMemory[] = {
    {7, 0, "s1", -1, false, "CollectionTimestamp"},
    {0, 8, "s11", -1, false, "ProcessorMemoryUtilization"},
    KIV_METRIC_END,
};

// Row order is also the order of the ids in an application-health request, starting with "h2".
const MetricDescriptor applicationHealth[] = {
    {2, 0, "h2", -1, false, "RequestsReceived"},
    {7, 0, "h3", -1, false, "TimeLastRequestReceived"},
    {4, 0, "h4", -1, false, "InitiatorofLastRequest"},
    {1, 0, "h5", -1, false, "RequestsDropped"},
    {1, 0, "h6", -1, false, "MaxConcurrentSessionsSupported"},
    {1, 0, "h7", -1, false, "SessionsCurrentlyActive"},
    {2, 0, "h9", -1, false, "SessionsTornDown"},
    {2, 0, "h10", -1, false, "SessionsTimedout"},
    {2, 0, "h11", -1, false, "HopInfoRequestsReceived"},
    {2, 0, "h12", -1, false, "VMRequestsReceived"},
    {2, 0, "h13", -1, false, "VMRequestsFailed"},
    {2, 0, "h14", -1, false, "StaticPolicyRequestsReceived"},
    {2, 0, "h15", -1, false, "StaticPolicyRequestsFailed"},
    {2, 0, "h16", -1, false, "SystemDataRequestsReceived"},
    {2, 0, "h17", -1, false, "SystemDataRequestsFailed"},
    {2, 0, "h18", -1, false, "ApplicationHealthRequestsReceived"},
    {2, 0, "h19", -1, false, "LocalRouteChangeEvents"},
    {7, 0, "h20", -1, false, "TimeOfLastRouteChangeEvent"},
    {2, 0, "h21", -1, false, "NumberOfUnknownRequestsReceived"},
    KIV_METRIC_END,
};

// Hop rows have no id, so findMetricRow never matches them; they are reached through
// hopInformationTable.
#define KIV_HOP_ROWS                                                                                     \
    {11, 0, nullptr, -1, false, "ReachabilityAddress"}, {6, 0, nullptr, -1, false, "IngressInterface"}, \
        {6, 0, nullptr, -1, false, "EgressInterface"}

const MetricDescriptor hopInformation[] = {KIV_HOP_ROWS, KIV_METRIC_END};
// The same three hop rows, with a fourth for the initiator flag before the end row.
const MetricDescriptor hopInformationWithInitiator[] = {
    KIV_HOP_ROWS,
    {0, 0, nullptr, -1, false, "InitiatorEnabled"},
    KIV_METRIC_END,
};

// Returns the first row the predicate accepts before the end row; a null table or no match yields
// null.
template <class Match>
const MetricDescriptor* findRow(const MetricDescriptor* table, Match match)
{
    if (!table)
        return nullptr;
    for (const MetricDescriptor* r = table; r->valueType != metricTableEnd; ++r)
        if (match(*r))
            return r;
    return nullptr;
}

// On a miss, row keeps whatever the caller had in it.
bool copyRow(const MetricDescriptor* found, MetricDescriptor& row)
{
    if (found)
        row = *found;
    return found != nullptr;
}

} // namespace

const QString metricsCollectionSuccess = QStringLiteral("<MetricsCollectionStatus>Success</MetricsCollectionStatus>");
const QString metricsCollectionFail = QStringLiteral("<MetricsCollectionStatus>Fail</MetricsCollectionStatus>");

const MetricDescriptor* metricTableForProfile(int profileType)
{
    switch (profileType) {
    case 0:
        return vmTcp;
    case 1:
        return vmRtp;
    case 2:
        return systemInterface;
    case 3:
        return systemCpu;
    case 4:
        return systemMemory;
    case 5:
        return applicationHealth;
    default:
        return nullptr;
    }
}

const MetricDescriptor* hopInformationTable(bool withInitiatorFlag)
{
    return withInitiatorFlag ? hopInformationWithInitiator : hopInformation;
}

const MetricDescriptor* findMetricRow(const QString& id, const MetricDescriptor* table)
{
    // Rows with a null id are skipped before comparing, so the hop tables can be searched without
    // reading a null string.
    return findRow(table, [&id](const MetricDescriptor& r) { return r.id && id == QLatin1String(r.id); });
}

const MetricDescriptor* findMetricRowByNFv9Type(const MetricDescriptor* table, int fieldType)
{
    return findRow(table, [fieldType](const MetricDescriptor& r) { return r.fieldType == fieldType; });
}

bool findMetricById(const QString& id, const MetricDescriptor* table, MetricDescriptor& row)
{
    return copyRow(findMetricRow(id, table), row);
}

bool findMetricByNFv9Type(const MetricDescriptor* table, int fieldType, MetricDescriptor& row)
{
    return copyRow(findMetricRowByNFv9Type(table, fieldType), row);
}

// Profile flag 0 takes the TCP table and any other value the RTP one. Each row becomes a field
// with its field type and key flag. The first failure is logged and returns before orderFields
// runs, so the record is only reordered when every field went in.
bool buildVmTemplate(int profileFlag, NFv9::TemplateRecord& record)
{
    for (const MetricDescriptor* r = profileFlag == 0 ? vmTcp : vmRtp; r->valueType != metricTableEnd; ++r) {
        const int code = record.addTemplateField(NFv9::TemplateField(uint16_t(r->fieldType), r->key));
        if (code != FR_OK) {
            log_error(QStringLiteral("error in adding fields to netflow template. code (") + QString::number(code)
                      + QStringLiteral(")."));
            return false;
        }
    }
    record.orderFields();
    return true;
}

} // namespace kiv
