/*
 * Encodes and decodes the blocks of a path-trace response. Each block is a 4-byte header (type
 * byte, flag byte, 16-bit content length) followed by its content. Encoders append to a QByteArray
 * through appendBlock, which reserves the header, lets a lambda write the content, then fills in
 * the length. decodeResponseBlock reads a header, confines the ByteReader to that block's content
 * and dispatches on the type to decodeMetricBlock, decodeVmBlock or decodeTunneledHopBlock. Metric
 * blocks carry an item count, a support bitmask and a collect bitmask, with a value only for items
 * set in both masks; decoders append XML elements to the report and matching entries to the value
 * list.
 */
#include "pathtrace/ResponseBlocks.h"

#include "pathtrace/PathTracePacket.h"

#include "log/InputLog.h"
#include "log/Logger.h"

#include <QDate>
#include <QHostAddress>

#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace kiv {

namespace {

// The header is the type byte, the flag byte and a 16-bit content length, written by appendBlock
// and read by decodeResponseBlock.
constexpr int blockHeaderSize = 4;
// Tunneled-hop names always take exactly this many bytes: padded with NULs when encoded, cut at
// the first NUL when decoded.
constexpr int hostNameSize = 32;
// The well-known number of seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr uint32_t ntpToUnix = 2208988800u;

// Returns false so callers can log and fail in one statement, as in "return warned(...)" or "ok =
// warned(...)".
bool warned(const QString& text)
{
    KIV_LOG_INPUT(hsLogger(), Logger::warn, text);
    return false;
}

bool failed(const QString& text)
{
    KIV_LOG_INPUT_ERROR(text);
    return false;
}

// Appends a block: its header, then what `content` appends; the header's length is filled in.
template <class Content>
void appendBlock(QByteArray& array, uint8_t type, uint8_t flag, Content content)
{
    // start is where the header goes, so the length covers only the content: a 10-byte array to
    // which content() adds 7 bytes grows to 21, and 21 - 10 - 4 gives 7.
    const int start = array.size();
    appendZeros(array, blockHeaderSize);
    content();
    const int length = array.size() - start - blockHeaderSize;
    // The writer is built only after content() has run, because appending may reallocate the array
    // and move data().
    ByteWriter header(array.data() + start, array.data() + start + blockHeaderSize);
    header.number(type);
    header.number(flag);
    header.number(uint16_t(length));
}

// A 2-byte length followed by the text's local 8-bit bytes, with no terminator; an empty text
// writes only a zero length.
void appendText16(QByteArray& array, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    writeNumber(array, uint64_t(bytes.size()), 2);
    array.append(bytes);
}

// The fixed byte width of each value type in a metric block. A 0 result marks a type with no fixed
// width here, such as 5, 6 and 11, which readItem reads in its own way and encodeMetricBlock
// refuses.
int valueWidth(int valueType)
{
    switch (valueType) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
    case 4:
        return 4;
    case 3:
    case 7:
        return 8;
    default:
        return 0;
    }
}

// Item 0 is the most significant bit of the first byte; for example, i = 9 tests 0x40 of byte 1.
// The mask must hold at least i / 8 + 1 bytes.
bool bit(const QByteArray& mask, int i)
{
    return (uchar(mask[i / 8]) >> (7 - i % 8)) & 1;
}

// Uses the same bit order as bit(), with the mask starting maskStart bytes into content; i = 10
// sets 0x20 in byte maskStart + 1.
void setBit(QByteArray& content, int maskStart, int i)
{
    content[maskStart + i / 8] = char(uchar(content[maskStart + i / 8]) | (0x80 >> (i % 8)));
}

// "*hh:mm:ss.zzz UTC ddd MMM dd yyyy" in UTC with the C locale's names. Written out by hand: a
// 10-hop application-health round formats twenty of these, and the locale's formatter was the
// largest part of decoding it.
QString reportTime(qint64 unixSeconds)
{
    static const char days[7][4] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // C++ division truncates toward zero, so a negative time gives a negative remainder, which is
    // then moved into the previous day. For -1, day becomes -1 and second becomes 86399, which
    // prints 23:59:59 on 31 Dec 1969.
    qint64 day = unixSeconds / 86400;
    qint64 second = unixSeconds % 86400;
    if (second < 0) {
        second += 86400;
        --day;
    }
    // QDate::dayOfWeek counts 1 for Monday through 7 for Sunday, which is why the days table
    // starts at Mon and is indexed at dayOfWeek() - 1.
    const QDate date = QDate(1970, 1, 1).addDays(day);
    char text[48];
    const int n = std::snprintf(text, sizeof text, "*%02d:%02d:%02d.000 UTC %s %s %02d %04d", int(second / 3600),
                                int(second / 60 % 60), int(second % 60), days[date.dayOfWeek() - 1],
                                months[date.month() - 1], date.day(), date.year());
    // snprintf returns the length it would have written, or a negative number on error, so qBound
    // limits the count to what the buffer actually holds.
    return QString::fromLatin1(text, qBound(0, n, int(sizeof text) - 1));
}

// An IPv4 address (host order) in dotted decimal, as QHostAddress writes it.
QString ipv4Text(quint32 a)
{
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return QString::fromLatin1(text, n);
}

// Character data escaped as QXmlStreamWriter escapes it; the texts reach here through
// xmlSafeText, so only markup characters are left to replace.
void appendEscaped(QString& out, const QString& text)
{
    const QChar* data = text.constData();
    // from marks the start of the run not yet copied. Runs without markup are copied in one
    // append, and each escape flushes the run before it: "a<b" becomes "a", "&lt;", "b".
    int from = 0;
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = data[i].unicode();
        const char* entity = c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : nullptr;
        if (!entity)
            continue;
        out.append(data + from, i - from);
        out.append(QLatin1String(entity));
        from = i + 1;
    }
    out.append(data + from, text.size() - from);
}

// Writes <name>text</name> with the text escaped. The element name is appended as Latin-1 without
// escaping.
void appendTextElement(QString& out, const char* name, const QString& text)
{
    const QLatin1String element(name);
    out.append(QLatin1Char('<'));
    out.append(element);
    out.append(QLatin1Char('>'));
    appendEscaped(out, text);
    out.append(QLatin1String("</"));
    out.append(element);
    out.append(QLatin1Char('>'));
}

// Seconds since 1900 as Unix seconds (32-bit wrap); no time at all is the epoch.
QString ntpTime(uint32_t ntpSeconds)
{
    // The unsigned subtraction wraps modulo 2^32, so seconds below the offset count as the next
    // NTP era: 1 becomes 2085978497, which falls in 2036.
    return reportTime(ntpSeconds == 0 ? 0 : qint64(uint32_t(ntpSeconds - ntpToUnix)));
}

// Interface-speed rows are recognised by their report element name; readItem scales small values
// of these rows in the report text.
bool isInterfaceSpeed(const MetricDescriptor& row)
{
    return row.reportElement
        && (qstrcmp(row.reportElement, "IngressIfSpeed") == 0 || qstrcmp(row.reportElement, "EgressIfSpeed") == 0);
}

// Matches rows by pointer identity rather than by id, and the first match wins. Returns nullptr
// when nothing was collected for the row.
const uint64_t* collectedFor(const CollectedValues& values, const MetricDescriptor* row)
{
    for (const auto& v : values)
        if (v.first == row)
            return &v.second;
    return nullptr;
}

// One item's value as text and list entry; false (logged) when it cannot be read.
bool readItem(const MetricDescriptor& row, int i, ByteReader& reader, QString& text, QVariant& value)
{
    // Built only when an item fails: the good path reads many items per answer.
    const auto itemFailed = [i] { return QStringLiteral("failed decode ") + QString::number(i) + QStringLiteral(" item"); };
    const int width = valueWidth(row.valueType);
    switch (row.valueType) {
    case 0:
    case 1:
    case 2:
    // Integer types take width bytes, which is 1, 2, 4 or 8 for types 0 to 3.
    case 3: {
        uint64_t n = 0;
        if (!reader.readNumber(&n, width))
            return warned(itemFailed());
        // Keeps only width bytes; width 2 keeps the low 16 bits. It is skipped for width 8, where
        // a shift by 64 bits would be undefined.
        if (width < 8)
            n &= (uint64_t(1) << (8 * width)) - 1;
        value = qulonglong(n);
        // Interface speeds below 10000 are multiplied by 10000000 in the text only, so 10 reports
        // as 100000000 while the list entry stays 10.
        text = QString::number(isInterfaceSpeed(row) && n < 10000 ? n * 10000000 : n);
        return true;
    }
    case 4: {
        quint32 a = 0;
        if (!reader.number(a))
            return warned(itemFailed());
        text = ipv4Text(a);
        break;
    }
    case 5: {
        Q_IPV6ADDR a;
        if (!reader.readBytes(a.c, 16))
            return warned(itemFailed());
        text = QHostAddress(a).toString();
        break;
    }
    // A 16-bit length, then that many Latin-1 bytes. The length is checked against the bytes left
    // before anything is read.
    case 6: {
        uint16_t n = 0;
        if (!reader.number(n))
            return warned(itemFailed());
        if (n > reader.remaining())
            return warned(itemFailed() + QStringLiteral(", bogus string length"));
        text = reader.readLatin1(n);
        break;
    }
    case 7: {
        uint32_t seconds = 0;
        // Eight bytes: the high 32 bits are the seconds, and the low 32 bits, the fraction, are
        // skipped.
        if (!reader.number(seconds) || !reader.skip(4))
            return warned(itemFailed());
        text = ntpTime(seconds);
        break;
    }
    // The 16-bit length counts the family byte plus the address. 5 with family 4 is IPv4 and 17
    // with family 5 is IPv6, the same pairs encodeHopInfoBlock writes.
    case 11: {
        uint16_t length = 0;
        uint8_t family = 0;
        if (!reader.number(length))
            return warned(itemFailed());
        if (!reader.number(family))
            return warned(QStringLiteral("failed decode addr_family"));
        // Only what the encoders write: anything else would leave the items behind misread.
        if (!((length == 5 && family == 4) || (length == 17 && family == 5)))
            return warned(itemFailed() + QStringLiteral(", address of length ") + QString::number(length)
                          + QStringLiteral(" and family ") + QString::number(family));
        if (family == 4) {
            quint32 a = 0;
            if (!reader.number(a))
                return warned(itemFailed());
            text = ipv4Text(a);
        } else {
            Q_IPV6ADDR a;
            if (!reader.readBytes(a.c, 16))
                return warned(itemFailed());
            text = QHostAddress(a).toString();
        }
        break;
    }
    default:
        return warned(QStringLiteral("none of supported metrics uses unit ") + QString::number(row.valueType));
    }
    // For non-integer types, the list entry is the same text as the report.
    value = text;
    return true;
}

} // namespace

QString xmlSafeText(QString text)
{
    for (QChar& c : text) {
        const ushort u = c.unicode();
        // Tab, LF and CR are the only control characters kept. Surrogates are checked one unit at
        // a time, so each half of a character outside the BMP is replaced as well. The length
        // never changes.
        if ((u < 0x20 && u != 0x9 && u != 0xA && u != 0xD) || u == 0xFFFE || u == 0xFFFF || c.isSurrogate())
            c = QChar(QChar::ReplacementCharacter);
    }
    return text;
}

void encodeHopInfoBlock(const sockaddr_storage& reachability, const QString& interfaceName, bool local,
                        uint8_t blockType, QByteArray& array)
{
    // The initiator form carries four items and the other form three. Mask 0xF0 marks the first
    // four items and 0xE0 the first three, and the same mask serves as both the support and the
    // collect mask, so every item is always present.
    const bool initiator = blockType == RB_HOP_INFORMATION_INITIATOR;
    appendBlock(array, blockType, 1, [&] {
        const uint8_t mask = initiator ? 0xF0 : 0xE0;
        writeNumber(array, initiator ? 4 : 3, 1);
        writeNumber(array, mask, 1);
        writeNumber(array, mask, 1);
        // An AF_INET6 address is written as length 17, family 5 and its 16 bytes. Any other family
        // is written as length 5, family 4 and the 4 bytes of sin_addr, copied as they are stored
        // in the sockaddr.
        if (reachability.ss_family == AF_INET6) {
            writeNumber(array, 17, 2);
            writeNumber(array, 5, 1);
            array.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6&>(reachability).sin6_addr),
                         16);
        } else {
            writeNumber(array, 5, 2);
            writeNumber(array, 4, 1);
            array.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in&>(reachability).sin_addr), 4);
        }
        // Two text items: with local set the name goes in the second item, otherwise in the first,
        // and the other item gets "None".
        const QString none = QStringLiteral("None");
        appendText16(array, local ? none : interfaceName);
        appendText16(array, local ? interfaceName : none);
        // The initiator form's fourth item is a single byte of value 1.
        if (initiator)
            writeNumber(array, 1, 1);
    });
}

bool encodeMetricBlock(uint8_t requestType, const QString& ids, const CollectedValues& values, QByteArray& array)
{
    const QChar letter = requestType == RB_SYSTEM ? QLatin1Char('s') : QLatin1Char('h');
    // The text before the first letter is dropped: "s1s5" with letter 's' splits into "", "1",
    // "5", which leaves "1" and "5", later looked up as "s1" and "s5".
    QStringList items = ids.split(letter);
    items.removeFirst();
    // The item count travels in one byte.
    if (items.size() > 255)
        return warned(QStringLiteral("Metric request of ") + QString::number(items.size())
                      + QStringLiteral(" items: a block holds at most 255"));
    // One bit per item, rounded up to whole bytes: 9 items need 2 bytes for each mask.
    const int maskBytes = (items.size() + 7) / 8;
    bool ok = true;
    appendBlock(array, requestType, 1, [&] {
        // start is the offset of the count byte. The support mask starts at start + 1 and the
        // collect mask at start + 1 + maskBytes.
        const int start = array.size();
        writeNumber(array, uint64_t(items.size()), 1);
        appendZeros(array, 2 * maskBytes);
        for (int i = 0; i < items.size() && ok; ++i) {
            const QString id = letter + items[i];
            const MetricDescriptor* row = nullptr;
            if (requestType == RB_SYSTEM) {
                // System ids are looked up in profile tables 4, 2 and 3, in that order, and the
                // first hit wins. Other request types use table 5.
                for (int profile : {4, 2, 3})
                    if (!row)
                        row = findMetricRow(id, metricTableForProfile(profile));
            } else {
                row = findMetricRow(id, metricTableForProfile(5));
            }
            // An unknown id leaves both of its bits clear and writes no value, so the decoder
            // lists it as -1.
            if (!row) {
                warned(QStringLiteral("Metric of type ") + QString::number(requestType) + QStringLiteral(" not supported"));
                continue;
            }
            // The support bit is set before the collected check, so an item that is supported but
            // not collected has only this bit set and decodes as -2.
            setBit(array, start + 1, i);
            const uint64_t* value = collectedFor(values, row);
            if (!value) {
                warned(QStringLiteral("Metric of type ") + QString::number(requestType) + QStringLiteral(" not collected"));
                continue;
            }
            setBit(array, start + 1 + maskBytes, i);
            const int width = valueWidth(row->valueType);
            // Only value types 0 to 4 and 7 are written. On any other type the loop stops and
            // false is returned, while appendBlock still fills in the header for the bytes written
            // so far.
            if (width == 0 || row->valueType > 7 || row->valueType == 5 || row->valueType == 6) {
                ok = warned(QStringLiteral("none of supported metrics uses unit ") + QString::number(row->valueType));
                break;
            }
            // Written in width bytes, so any higher bits of the value are not carried.
            writeNumber(array, *value, width);
        }
    });
    return ok;
}

bool kiv_hs_encode_response_vm_content(int protocol, const NFv9::TemplateRecord& templateRecord,
                                       const CollectedValues& values, QByteArray& array)
{
    // With nothing collected, the block is a bare header with flag 1. A block carrying data is
    // written with flag 0.
    if (values.empty()) {
        KIV_LOG(hsLogger(), Logger::debug, QStringLiteral("Empty KivHsMetricStats, response contains empty VM stats"));
        appendBlock(array, RB_VIDEO_MONITORING, 1, [] {});
        return true;
    }
    // Protocol 17 selects table 1 and any other protocol table 0. decodeResponseBlock maps
    // profiles 0 and 1 back to protocols 6 and 17.
    const MetricDescriptor* table = metricTableForProfile(protocol == 17 ? 1 : 0);
    NFv9::DataRecord record(templateRecord);
    // Each template field gets a data field, in template order. A field with no row or no
    // collected value still gets 0, so the record always fits its template.
    for (const NFv9::TemplateField& field : templateRecord.fields()) {
        uint64_t value = 0;
        const MetricDescriptor* row = findMetricRowByNFv9Type(table, field.type());
        if (!row) {
            warned(QStringLiteral("Metric of field type ") + QString::number(field.type()) + QStringLiteral(" not supported"));
        } else if (const uint64_t* v = collectedFor(values, row)) {
            value = *v;
        } else {
            warned(QStringLiteral("Metric of field type ") + QString::number(field.type()) + QStringLiteral(" not collected"));
        }
        const int length = field.length();
        // Any other length fails before the block is started, so nothing is appended to the array.
        if (length != 1 && length != 2 && length != 4 && length != 8)
            return failed(QStringLiteral("unable to handle the requested metric with size ") + QString::number(length)
                          + QStringLiteral(". This is unrecognized metric, kiv_hs_encode_response_vm_content failed."));
        // Every value goes on the wire big-endian: addresses and the sampling time are numbers
        // here, never memory images.
        QByteArray bytes;
        if (field.kind() == NETWORK_ORDER_BYTES) {
            writeNumber(bytes, value, length);
        } else {
            // The narrow copies let the pointer cover exactly length bytes of the truncated value:
            // length 2 with value 0x12345 passes the uint16_t 0x2345 in host memory layout.
            const uint8_t u8 = uint8_t(value);
            const uint16_t u16 = uint16_t(value);
            const uint32_t u32 = uint32_t(value);
            const void* p = length == 1 ? static_cast<const void*>(&u8)
                : length == 2           ? static_cast<const void*>(&u16)
                : length == 4           ? static_cast<const void*>(&u32)
                                        : static_cast<const void*>(&value);
            bytes = QByteArray(static_cast<const char*>(p), length);
        }
        if (const int code = record.addDataField(field.type(), bytes.constData()); code != FR_OK)
            return failed(QStringLiteral("error in adding data field to netflow data record. code (")
                          + QString::number(code) + QStringLiteral(")."));
    }
    NFv9::Message message;
    if (const int code = message.addData(std::move(record)); code != FR_OK)
        return failed(QStringLiteral("error in adding data record to netflow data message. code (") + QString::number(code)
                      + QStringLiteral(")."));
    // The whole NetFlow message becomes the block's content, and its length is filled in by
    // appendBlock.
    appendBlock(array, RB_VIDEO_MONITORING, 0, [&] { message.encode(array); });
    return true;
}

void encodeProxyAckBlock(bool serviced, QByteArray& array)
{
    // A header-only block: the flag alone carries the result.
    appendBlock(array, RB_PROXY_ACK, serviced ? 1 : 26, [] {});
}

void encodeTunneledHopBlock(uint8_t hopNumber, uint8_t hopTtl, const QString& hostName, QByteArray& array)
{
    appendBlock(array, RB_TUNNELED_HOP, 1, [&] {
        writeNumber(array, hopNumber, 1);
        writeNumber(array, hopTtl, 1);
        // The text is cut to 32 characters before conversion and then padded with NULs to exactly
        // 32 bytes. A 32-character name therefore has no terminator, which decodeTunneledHopBlock
        // handles with qstrnlen.
        QByteArray name = hostName.left(hostNameSize).toLatin1();
        name.append(hostNameSize - name.size(), '\0');
        array.append(name);
    });
}

bool decodeMetricBlock(QString& report, QVariantList& values, const MetricDescriptor* table, ByteReader& reader)
{
    uint8_t count = 0;
    if (!reader.number(count))
        return warned(QStringLiteral("failed decode item count"));
    // Mask sizes are worked out the same way encodeMetricBlock does it.
    const int maskBytes = (count + 7) / 8;
    QByteArray support(maskBytes, '\0'), collect(maskBytes, '\0');
    if (!reader.readBytes(support.data(), maskBytes) || !reader.readBytes(collect.data(), maskBytes))
        return warned(QStringLiteral("failed decode support/collect bitmasks"));
    // Item i is read with table[i], so the table must hold at least count rows before its end
    // marker.
    for (int i = 0; i < count; ++i) {
        const MetricDescriptor& row = table[i];
        if (row.valueType == metricTableEnd)
            return warned(QStringLiteral("number mismatch between metric-table and block"));
        // -1 marks an unsupported item and -2 an item that was not collected; neither adds a
        // report element, but the list keeps one entry per item.
        if (!bit(support, i)) {
            values.append(-1);
            continue;
        }
        if (!bit(collect, i)) {
            values.append(-2);
            continue;
        }
        QString text;
        QVariant value;
        // On failure the report and the list keep whatever the earlier items appended.
        if (!readItem(row, i, reader, text, value))
            return false;
        appendTextElement(report, row.reportElement, xmlSafeText(text));
        values.append(value);
    }
    return true;
}

bool decodeVmBlock(const MetricDescriptor* table, const NFv9::TemplateRecord& templateRecord, int contentLength,
                   int protocol, ByteReader& reader, QString& report, QVariantList& values)
{
    NFv9::Message message;
    // The template has to be added before decoding so that the data records can be parsed, and
    // contentLength limits how much of the block the message reads.
    int code = message.addTemplate(templateRecord);
    if (code == FR_OK)
        code = message.decode(reader, contentLength);
    if (code != FR_OK)
        return failed(QStringLiteral("error in decoding netflow message. code (") + QString::number(code)
                      + QStringLiteral(")."));
    NFv9::DataRecord record;
    // Only the record at indices 0, 0 is read.
    if (const int r = message.getDataRecord(0, 0, record); r != FR_OK)
        return failed(QStringLiteral("error in getting data record from decoded netflow message. code (")
                      + QString::number(r) + QStringLiteral(")."));
    // Logs any failure. The size passed must match the field's width in the record.
    const auto get = [&record](int type, void* out, size_t size) {
        const int r = record.getDataField(uint16_t(type), out, size);
        if (r != FR_OK)
            failed(QStringLiteral("error in getting data field from decoded netflow data record. code (")
                   + QString::number(r) + QStringLiteral(")."));
        return r == FR_OK;
    };
    // Walks the table up to its end marker. Each row adds one list entry, except rows of unknown
    // type, which are skipped with a warning.
    for (const MetricDescriptor* row = table; row->valueType != metricTableEnd; ++row) {
        QString text;
        QVariant value;
        switch (row->fieldType) {
        case 37003:
        case 3:
        case 37016:
        case 37017:
        case 37006:
        case 37023:
        case 37019:
        case 37014:
        case 37021: {
            uint32_t n = 0;
            if (!get(row->fieldType, &n, 4))
                return false;
            if (row->fieldType == 37021)
                n /= 100;
            value = n;
            text = QString::number(n);
            break;
        }
        case 37000:
        case 1:
        case 2:
        case 37004:
        case 37007: {
            quint64 n = 0;
            if (!get(row->fieldType, &n, 8))
                return false;
            value = n;
            text = QString::number(n);
            break;
        }
        case 37012:
        case 61:
        case 37011:
        case 89:
        case 195:
        case 192: {
            uint8_t n = 0;
            if (!get(row->fieldType, &n, 1))
                return false;
            value = n;
            text = QString::number(n);
            break;
        }
        case 37013: {
            uchar stamp[8] = {};
            if (!get(row->fieldType, stamp, 8))
                return false;
            // Only the first four bytes are used, read big-endian as Unix seconds and passed
            // straight to reportTime rather than through ntpTime.
            text = reportTime(qint64(qFromBigEndian<quint32>(stamp)));
            value = text;
            break;
        }
        // The value comes from the protocol argument, not from the record.
        case 4:
            value = protocol;
            text = QString::number(protocol);
            break;
        case 8:
        case 12:
        case 7:
        case 11:
            // These fields add a 0 to the list and no report element.
            values.append(0);
            continue;
        default:
            warned(QStringLiteral("unknown Netflow tag ") + QString::number(row->fieldType));
            continue;
        }
        appendTextElement(report, row->reportElement, text);
        values.append(value);
    }
    return true;
}

bool decodeTunneledHopBlock(ByteReader& reader, QVariantList& values)
{
    uint8_t hop = 0, ttl = 0;
    if (!reader.number(hop))
        return warned(QStringLiteral("failed to decode hop number"));
    if (!reader.number(ttl))
        return warned(QStringLiteral("failed to decode hop ttl"));
    // The 32-byte buffer is not NUL-terminated, so its length is bounded by qstrnlen.
    char name[hostNameSize];
    if (!reader.readBytes(name, hostNameSize))
        return warned(QStringLiteral("not enough length for vorp hop name"));
    // The list order is hop, name, ttl, while the wire order is hop, ttl, name.
    values.append(hop);
    values.append(QString::fromLatin1(name, int(qstrnlen(name, hostNameSize))));
    values.append(ttl);
    return true;
}

bool decodeResponseBlock(int profileType, const NFv9::TemplateRecord& templateRecord, ByteReader& reader,
                         uint8_t& blockType, QString& report, QVariantList& values)
{
    uint8_t flag = 0;
    uint16_t length = 0;
    // With four bytes checked up front, the three reads below cannot fail, so their results are
    // not tested.
    if (reader.remaining() < blockHeaderSize)
        return warned(QStringLiteral("Not enough bytes left in buffer to contain block header"));
    reader.number(blockType);
    reader.number(flag);
    reader.number(length);
    // A type of 16 or more fails with the reader left just behind the header.
    if (blockType >= 16)
        return warned(QStringLiteral("Invalid/Unsupported block type: ") + QString::number(blockType));
    // A zero-length block succeeds for any type and appends nothing; a proxy acknowledgement
    // decodes this way.
    if (length == 0)
        return true;
    if (length > reader.remaining())
        return warned(QStringLiteral("Not enough bytes left in buffer to contain the block content"));

    const int contentEnd = reader.position() + length;
    // setEnd returns the previous end, so decoders below cannot read past this block's content.
    const int outerEnd = reader.setEnd(contentEnd);
    const auto mismatch = [] { return warned(QStringLiteral("Block_type in response does not match the HS request")); };
    bool ok = false;
    switch (blockType) {
    case RB_VIDEO_MONITORING:
        ok = profileType == 0 || profileType == 1
            ? decodeVmBlock(metricTableForProfile(profileType), templateRecord, length, profileType == 0 ? 6 : 17, reader,
                            report, values)
            : mismatch();
        break;
    case RB_SYSTEM:
        ok = profileType >= 2 && profileType <= 4 ? decodeMetricBlock(report, values, metricTableForProfile(profileType), reader)
                                                  : mismatch();
        break;
    case RB_APPLICATION_HEALTH:
        ok = decodeMetricBlock(report, values, metricTableForProfile(5), reader);
        break;
    case RB_HOP_INFORMATION:
    case RB_HOP_INFORMATION_INITIATOR:
        ok = decodeMetricBlock(report, values, hopInformationTable(blockType == RB_HOP_INFORMATION_INITIATOR), reader);
        break;
    case RB_TUNNELED_HOP:
        ok = decodeTunneledHopBlock(reader, values);
        break;
    case RB_TRACE_ROUTE:
        ok = warned(QStringLiteral("Currently not supporting TraceRoute decoding"));
        break;
    default:
        ok = warned(QStringLiteral("Invalid/Unsupported block type ") + QString::number(blockType));
        break;
    }
    // The outer end is restored before the skip, and the skip is 0 when the decoder read all of
    // the content.
    reader.setEnd(outerEnd);
    reader.skip(contentEnd - reader.position());
    return ok;
}

} // namespace kiv
