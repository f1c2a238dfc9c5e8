/*
 * Maps the NetFlow v9 field types the daemon knows to their wire length and value kind, and
 * decodes and encodes NetFlow v9 and IPFIX field specifiers using that map. A fixed table holds
 * the rows, and FieldMap turns it once into two direct-index arrays, so each lookup is one array
 * read. Decoding a specifier reads its type and length, then resolves its kind against the table,
 * logging unknown types and unexpected lengths.
 */
#include "flowrecord/FlowRecordFields.h"

#include "log/InputLog.h"
#include "log/Logger.h"

#include "kiv.h"

#include <QtEndian>

#include <algorithm>
#include <iterator>

namespace kiv {

namespace {

// One row of the table: a field type, the length its value takes on the wire, and how that value
// is held.
struct FieldInfo {
    uint16_t type;
    uint16_t length;
    FieldKind kind;
};

// The 37000 range is our own (not IANA's); the video-monitoring metrics name
// what each carries.
constexpr FieldInfo fieldTable[] = {
    {1, 8, HOST_ORDER_NUMBER},       // octetDeltaCount
    {2, 8, HOST_ORDER_NUMBER},       // packetDeltaCount
    {3, 4, HOST_ORDER_NUMBER},       // deltaFlowCount
    {4, 1, HOST_ORDER_NUMBER},       // protocolIdentifier
    {7, 2, HOST_ORDER_NUMBER},       // sourceTransportPort
    {8, 4, NETWORK_ORDER_BYTES},     // sourceIPv4Address
    {11, 2, HOST_ORDER_NUMBER},      // destinationTransportPort
    {12, 4, NETWORK_ORDER_BYTES},    // destinationIPv4Address
    {61, 1, HOST_ORDER_NUMBER},      // flowDirection
    {89, 1, HOST_ORDER_NUMBER},      // forwardingStatus
    {192, 1, HOST_ORDER_NUMBER},     // ipTTL
    {195, 1, HOST_ORDER_NUMBER},     // ipDiffServCodePoint
    {37000, 8, HOST_ORDER_NUMBER},   // IPPacketDropCount
    {37003, 4, HOST_ORDER_NUMBER},   // IPByteRate
    {37004, 8, HOST_ORDER_NUMBER},   // MediaByteCount
    {37006, 4, HOST_ORDER_NUMBER},   // MediaByteRateAverage
    {37007, 8, HOST_ORDER_NUMBER},   // MediaPacketCount
    {37011, 1, HOST_ORDER_NUMBER},   // MediaStopEventOccurred
    {37012, 1, HOST_ORDER_NUMBER},   // LossofMeasurementConfidence
    {37013, 8, NETWORK_ORDER_BYTES}, // FlowSamplingStartTimestamp
    {37014, 4, HOST_ORDER_NUMBER},   // RTPPacketsExpected
    {37016, 4, HOST_ORDER_NUMBER},   // TCPConnectRoundTripDelay
    {37017, 4, HOST_ORDER_NUMBER},   // TCPLostEventCount, RTPPacketLostEventCount
    {37019, 4, HOST_ORDER_NUMBER},   // RTPPacketsLost
    {37021, 4, HOST_ORDER_NUMBER},   // RTPLossPercent
    {37023, 4, HOST_ORDER_NUMBER},   // RTPInterarrivalJitterAverage
};
// Rows are indexed by int8_t in FieldMap and by one bit each of a uint32_t in
// decodeTemplateFields, so the count must stay small; adding a row means changing this number.
static_assert(std::size(fieldTable) == 26);

// The table as a map from field type to row, built once: types below 256 and the 37000 range
// are looked up directly.
constexpr uint16_t ownRangeStart = 37000;
// Covers types 37000 to 37023; the highest type in the table sits at index 23.
constexpr int ownRangeSize = 24;

// Filled once by its constructor and only read afterwards; low is indexed by the type itself, own
// by the type less 37000, and each entry holds a table row or -1.
struct FieldMap {
    int8_t low[256];
    int8_t own[ownRangeSize];
    FieldMap()
    {
        std::fill(std::begin(low), std::end(low), int8_t(-1));
        std::fill(std::begin(own), std::end(own), int8_t(-1));
        for (size_t row = 0; row < std::size(fieldTable); ++row) {
            const uint16_t type = fieldTable[row].type;
            if (type < 256)
                low[type] = int8_t(row);
            else
                own[type - ownRangeStart] = int8_t(row);
        }
    }
    // The type's row, or -1.
    int row(uint16_t type) const
    {
        if (type < 256)
            return low[type];
        // Unsigned subtraction wraps types below 37000 to huge values, so one comparison rejects
        // both sides: type 300 returns -1, and type 37005 reads own[5], which holds -1 because it
        // has no row.
        const unsigned own = unsigned(type) - ownRangeStart;
        return own < unsigned(ownRangeSize) ? this->own[own] : -1;
    }
    const FieldInfo* find(uint16_t type) const
    {
        const int r = row(type);
        return r < 0 ? nullptr : &fieldTable[r];
    }
};

const FieldMap fieldMap;

constexpr uint16_t firstTemplateId = 270;
// The next id to hand out, shared by every caller of nextNFv9TemplateId; no id below 270 is ever
// produced.
uint16_t templateIdCounter = firstTemplateId;

QString num(int64_t n)
{
    return QString::number(n);
}

} // namespace

// On an unknown type the outputs are left untouched, the type is logged as an input error and
// FR_UNSUPPORTED is returned.
int getNFv9FieldInfo(uint16_t fieldType, uint16_t& length, FieldKind& kind)
{
    const FieldInfo* it = fieldMap.find(fieldType);
    if (!it) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("getNFv9FieldInfo: Field type (") + num(fieldType)
                            + QStringLiteral(") is not a  currently supported NFv9 field. getNFv9FieldInfo failed"));
        return FR_UNSUPPORTED;
    }
    length = it->length;
    kind = it->kind;
    return FR_OK;
}

uint16_t nextNFv9TemplateId()
{
    // Wrap example: after 65534 is returned the counter holds 65535, so the next call logs,
    // returns 270 and leaves 271 for the call after; 65535 itself is never handed out.
    if (templateIdCounter == 0xFFFF) {
        log_error(QStringLiteral("NFv9 templateID has reach 2^16-1, will wrapped around to ") + num(firstTemplateId));
        templateIdCounter = firstTemplateId + 1;
        return firstTemplateId;
    }
    return templateIdCounter++;
}

// Always false, so fitsLength16 can put it after || and return its result as the refusal.
bool refuseLength16(const char* where, const char* what)
{
    log_error(QLatin1String(where) + QStringLiteral(": ") + QLatin1String(what)
              + QStringLiteral(" would pass 65535 bytes"));
    return false;
}

namespace NFv9 {

TemplateField::TemplateField(uint16_t fieldType, bool key)
    : _type(fieldType)
    , _key(key)
{
    // For a type outside the table, length and kind keep their defaults 0 and HOST_ORDER_NUMBER
    // and the error is FR_UNSUPPORTED.
    _error = getNFv9FieldInfo(fieldType, _length, _kind);
}

int TemplateField::decodeTemplateField(ByteReader& reader)
{
    if (reader.remaining() < getSize()) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("NFv9::TemplateField::decodeTemplateField: the remaining buffer (")
                            + num(reader.remaining()) + QStringLiteral(") is smaller than template record size (")
                            + num(getSize()) + QStringLiteral("). decodeTemplateField failed"));
        return FR_DECODE_FAILED;
    }
    layout(reader, *this);
    // The decoded length is kept even when it differs from the table's; only kind and error are
    // set here.
    resolveDecoded();
    return FR_OK;
}

int TemplateField::resolveDecoded()
{
    // The table looked up here directly; only an unknown type goes through the logging lookup.
    const FieldInfo* info = fieldMap.find(_type);
    if (info && info->length == _length) {
        _kind = info->kind;
        _error = FR_OK;
        return int(info - fieldTable);
    }
    // A known type with another length still counts as resolved: the error stays FR_OK and the row
    // is returned, and the mismatch is only logged.
    if (info) {
        _kind = info->kind;
        _error = FR_OK;
        KIV_LOG_INPUT_ERROR(QStringLiteral("NFv9::TemplateField::decodeTemplateField: the decoded field size ") + num(_length)
                            + QStringLiteral("for type ") + num(_type) + QStringLiteral(" is unexpected. Expecting ")
                            + num(info->length));
        return int(info - fieldTable);
    }
    uint16_t expected = 0;
    // Called for its log line and FR_UNSUPPORTED; it writes neither output for an unknown type, so
    // expected is discarded and the kind is set below.
    _error = getNFv9FieldInfo(_type, expected, _kind);
    KIV_LOG_INPUT_ERROR(QStringLiteral("NFv9::TemplateField::decodeTemplateField: decoding an unsupported NFv9 field, "
                                       "default its type to HOST_ORDER_NUMBER"));
    _kind = HOST_ORDER_NUMBER;
    return -1;
}

bool TemplateField::decodeTemplateFields(const char* bytes, int count, TemplateField* out)
{
    static_assert(std::size(fieldTable) <= 32, "one bit per row of the field table");
    uint32_t rows = 0;
    bool distinct = true;
    // Each specifier is 4 bytes, type then length, both big-endian; the caller supplies 4 * count
    // readable bytes and room for count entries in out.
    for (int i = 0; i < count; ++i, bytes += 4) {
        TemplateField& field = out[i];
        field._type = qFromBigEndian<quint16>(bytes);
        field._length = qFromBigEndian<quint16>(bytes + 2);
        field._key = false;
        // A known type of its table length needs no line: resolved here without a call.
        int row = fieldMap.row(field._type);
        // Gives the same result as resolveDecoded for a known type of its table length, without
        // the call; every other case goes through it for its logging.
        if (row >= 0 && fieldTable[row].length == field._length) {
            field._kind = fieldTable[row].kind;
            field._error = FR_OK;
        } else {
            row = field.resolveDecoded();
        }
        // An unknown type makes the result false, but decoding goes on, so every entry of out is
        // filled.
        if (row < 0) {
            distinct = false;
            continue;
        }
        // Example: types 8, 12, 8 sit at rows 5, 7, 5; the third finds bit 5 already set and the
        // result becomes false.
        const uint32_t bit = uint32_t(1) << row;
        if (rows & bit)
            distinct = false;
        rows |= bit;
    }
    return distinct;
}

void TemplateField::encodeTemplateField(ByteWriter& writer) const
{
    layout(writer, *this);
}

} // namespace NFv9

namespace IPFIX {

namespace {
constexpr uint16_t enterpriseBit = 0x8000;
} // namespace

// An error from the enterprise check does not stop the data-type switch; an unsupported data type
// then replaces it with FR_UNSUPPORTED.
TemplateField::TemplateField(uint16_t elementId, int dataType, bool enterprise, uint32_t enterpriseNumber)
    : _elementId(elementId)
    , _enterprise(enterprise)
    , _enterpriseNumber(enterpriseNumber)
{
    if (enterprise && (elementId & enterpriseBit)) {
        log_error(QStringLiteral("IPFIX::TemplateField::TemplateField: enterprise bit is set, the ieid must be no "
                                 "greater than 15 bit in size"));
        _error = FR_TOO_LARGE;
    }
    switch (dataType) {
    // A string keeps length 0; encodeSpecifier then writes 65535, the variable-length marker.
    case KIV_DATA_TYPE_STRING:
        _kind = VARIABLE_LENGTH_STRING;
        break;
    case KIV_DATA_TYPE_UINT32:
        _length = 4;
        break;
    case KIV_DATA_TYPE_UINT64:
        _length = 8;
        break;
    case KIV_DATA_TYPE_UINT16:
        _length = 2;
        break;
    case KIV_DATA_TYPE_UINT8:
        _length = 1;
        break;
    default:
        log_error(QStringLiteral("IPFIX::TemplateField::TemplateField: dataType of (") + num(dataType)
                  + QStringLiteral(") is currently unsupported. "));
        _error = FR_UNSUPPORTED;
        break;
    }
}

} // namespace IPFIX

} // namespace kiv
