/*
 * Reads and writes a four-byte set header, a 16-bit id then a 16-bit length, both big-endian, and
 * formats the error logs for message operations.
 */
#include "flowrecord/FlowRecord.h"

namespace kiv::flowrecord {

int decodeSetHeader(ByteReader& reader, uint16_t& id, uint16_t& length)
{
    // Checking all four bytes up front guarantees that both number reads succeed, so their results
    // need no check. With fewer bytes, the reader stays put and the outputs are untouched.
    if (reader.remaining() < 4) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Flowset::decodeFlowsetHeader: the remaining buffer (")
                            + QString::number(reader.remaining())
                            + QStringLiteral(") is smaller than flowset header size (4). decodeFlowsetHeader failed"));
        return FR_DECODE_FAILED;
    }
    reader.number(id);
    reader.number(length);
    return FR_OK;
}

void encodeSetHeader(ByteWriter& writer, uint16_t id, uint16_t length)
{
    // The write results are not checked. With only 3 bytes of room, the id is written and the
    // length is silently dropped.
    writer.number(id);
    writer.number(length);
}

void logIndexOutOfRange(const char* operation, unsigned setIndex, unsigned recordIndex)
{
    log_error(QStringLiteral("Message::") + QLatin1String(operation) + QStringLiteral(": flowsetIndex (")
              + QString::number(setIndex) + QStringLiteral(") or recordIndex (") + QString::number(recordIndex)
              + QStringLiteral(") out of range. ") + QLatin1String(operation) + QStringLiteral(" failed"));
}

void logDecodeFailure(int code)
{
    KIV_LOG_INPUT_ERROR(QStringLiteral("Message::decode: failed with error code (") + QString::number(code)
                        + QStringLiteral("). decode message failed"));
}

} // namespace kiv::flowrecord
