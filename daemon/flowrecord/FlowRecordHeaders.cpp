/*
 * Builds and reads the NetFlow v9 and IPFIX message headers, and keeps a running set count and
 * message size as sets are added. Each constructor stamps the export time, and addSet is meant to
 * be called for every set, so that the header written last carries the totals.
 */
#include "flowrecord/FlowRecordHeaders.h"

#include "flowrecord/FlowRecordFields.h"

#include "log/InputLog.h"
#include "log/Logger.h"
#include "platform/TimeUtils.h"

#include <QDateTime>

namespace kiv {

namespace {
// Seconds since the epoch, cut to the 32 bits the header field holds.
uint32_t exportTimeNow()
{
    return uint32_t(QDateTime::currentSecsSinceEpoch());
}
} // namespace

namespace NFv9 {

Header::Header()
    : uptime(uint32_t(TimeUtils::getUpTime()))
    , exportTime(exportTimeNow())
{
}

int Header::decodeMsgHeader(ByteReader& reader)
{
    if (reader.remaining() < size) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("NFv9::Header::decodeMsgHeader: the remaining buffer (")
                            + QString::number(reader.remaining()) + QStringLiteral(") is smaller than message header size (")
                            + QString::number(size) + QStringLiteral("). decodeMsgHeader failed"));
        return FR_DECODE_FAILED;
    }
    layout(reader, *this);
    // The fields are already overwritten when the version is refused.
    if (version != 9) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("NFv9::Header::decodeMsgHeader: version number (") + QString::number(version)
                            + QStringLiteral(") is not 9. decodeMsgHeader failed"));
        return FR_DECODE_FAILED;
    }
    return FR_OK;
}

void Header::encodeMsgHeader(ByteWriter& writer) const
{
    layout(writer, *this);
}

int Header::addSet(uint16_t setLength)
{
    // Both limits are checked before either counter changes, so a refused set leaves the header as
    // it was; a messageSize of 65000 plus a 600-byte set gives 65600 and FR_TOO_LARGE.
    if (!fitsLength16(int64_t(messageSize) + setLength, "NFv9::Header", "the message size")
        || !fitsLength16(int64_t(count) + 1, "NFv9::Header", "the set count"))
        return FR_TOO_LARGE;
    ++count;
    messageSize = uint16_t(messageSize + setLength);
    return FR_OK;
}

} // namespace NFv9

namespace IPFIX {

Header::Header(uint32_t observationDomain)
    : exportTime(exportTimeNow())
    , observationDomainId(observationDomain)
{
}

// setCount is not written: only these five fields, in this order, make up the 16 bytes.
void Header::encodeMsgHeader(ByteWriter& writer) const
{
    writer.number(version);
    writer.number(length);
    writer.number(exportTime);
    writer.number(sequenceNumber);
    writer.number(observationDomainId);
}

int Header::addSet(uint16_t setLength)
{
    if (!fitsLength16(int64_t(length) + setLength, "IPFIX::Header", "the message length")
        || !fitsLength16(int64_t(setCount) + 1, "IPFIX::Header", "the set count"))
        return FR_TOO_LARGE;
    ++setCount;
    length = uint16_t(length + setLength);
    return FR_OK;
}

} // namespace IPFIX

} // namespace kiv
