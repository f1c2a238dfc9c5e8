// The metadata block of a flow's flagged attributes and its two calls to the RSVP instance.
#include "metadata/MetadataService.h"

#include "core/Flow.h"
#include "core/ProtocolManager.h"

#include "flowrecord/FlowRecord.h"

#include "kiv/FunctionIds.h"

#include <cstring>

namespace kiv {

namespace {

// "MD", block version 1.2.1, three bytes reserved.
constexpr char blockMagic[] = {0x4D, 0x44, 1, 2, 1};
// The block header is the magic followed by zero bytes up to this size; the IPFIX message starts
// right after it, in both the direct and the general way.
constexpr int blockHeaderSize = 8;

// Logs the library's error code and returns false, so each failing step of the general way can end
// with a single `return encodingFailed(r)`.
bool encodingFailed(int r)
{
    log_error(QStringLiteral("Metadata attributes couldn't be encoded using IPFIX (error:") + QString::number(r)
              + QLatin1Char(')'));
    return false;
}

// Where a value of a supported type is held: the text, or the number in host order.
const void* valueOf(const kiv_variant_t& v)
{
    switch (v.datatype) {
    case KIV_DATA_TYPE_STRING:
        return v.u.strvalue;
    case KIV_DATA_TYPE_UINT32:
        return &v.u.ulvalue;
    case KIV_DATA_TYPE_UINT64:
        return &v.u.ullvalue;
    case KIV_DATA_TYPE_UINT16:
        return &v.u.usvalue;
    case KIV_DATA_TYPE_UINT8:
        return &v.u.ucvalue;
    default:
        // Any other datatype yields null; the direct writer never gets here with one, because it
        // returns false for the same types first.
        return nullptr;
    }
}

// The most flagged attributes the direct writer takes; longer lists go the general way.
constexpr size_t directLimit = 64;

// The block written straight into `out` when the general way would accept every flagged
// attribute (supported types, element ids within 15 bits and distinct, lengths within their
// 16-bit fields): the same bytes without building the records and the message first. False,
// with nothing written, otherwise: the general way then gives the error and its line.
bool encodeAttributesDirect(const kiv_md_attribute_list_t& list, QByteArray& out, uint16_t templateId,
                            uint32_t enterpriseNumber)
{
    // The three arrays run in parallel and live on the stack; count never passes directLimit,
    // because the check below returns before a 65th flagged attribute is taken.
    const kiv_md_attribute_t* flagged[directLimit];
    uint16_t ids[directLimit];
    int lengths[directLimit];
    size_t count = 0;
    int64_t dataBytes = 0;
    // One bit per id modulo 64: only an id whose bit is taken is compared with the others.
    uint64_t seen = 0;
    for (size_t i = 0; i < list.num_attrs; ++i) {
        const kiv_md_attribute_t& a = list.attrs[i];
        if (!a.signal)
            continue;
        // In IPFIX the top bit of the 16-bit element id is the enterprise flag, so an id that uses
        // it is left to the general way.
        if (count == directLimit || (a.id & 0x8000))
            return false;
        const uint16_t id = uint16_t(a.id);
        // For example, ids 5 and 69 share bit 5: the second one triggers the scan, finds no equal
        // id and goes on. A second id 5 finds its match and falls back.
        const uint64_t bit = uint64_t(1) << (id & 63);
        if (seen & bit) {
            for (size_t j = 0; j < count; ++j)
                if (ids[j] == id)
                    return false;
        }
        seen |= bit;
        int length;
        switch (a.value.datatype) {
        case KIV_DATA_TYPE_STRING: {
            // A null string counts as empty text of length 0.
            const size_t text = a.value.u.strvalue ? std::strlen(reinterpret_cast<const char*>(a.value.u.strvalue)) : 0;
            if (text > 0xFFFF)
                return false;
            length = int(text);
            // IPFIX variable-length fields carry a one-byte length up to 254, and 255 plus a
            // two-byte length beyond that. For example, 10 bytes of text take 11, and 300 bytes
            // take 303.
            dataBytes += length + (length <= 254 ? 1 : 3);
            break;
        }
        case KIV_DATA_TYPE_UINT32:
            // Numbers have a fixed width; the chained assignment records the width and adds it to
            // the running total.
            dataBytes += length = 4;
            break;
        case KIV_DATA_TYPE_UINT64:
            dataBytes += length = 8;
            break;
        case KIV_DATA_TYPE_UINT16:
            dataBytes += length = 2;
            break;
        case KIV_DATA_TYPE_UINT8:
            dataBytes += length = 1;
            break;
        default:
            return false;
        }
        ids[count] = id;
        lengths[count] = length;
        flagged[count++] = &a;
    }
    // Set header (4) plus template record header (4) plus 8 bytes per specifier, each of which
    // carries the enterprise number. For example, 3 flagged attributes give 4 + 4 + 24 = 32.
    const int64_t templateSet = 4 + 4 + 8 * int64_t(count);
    const int64_t dataSet = 4 + dataBytes;
    // An empty flagged list also goes to the general way. Each size must fit the 16-bit length
    // field of its set header and of the message header.
    if (count == 0 || templateSet > 0xFFFF || dataSet > 0xFFFF
        || IPFIX::Header::size + templateSet + dataSet > 0xFFFF)
        return false;
    // The message header's length grows by the two sets before any byte is written, so the exact
    // total is known for the append below.
    IPFIX::Header header(0);
    header.addSet(uint16_t(templateSet));
    header.addSet(uint16_t(dataSet));
    // The writes fill exactly the announced size, in this order: magic, zero padding, message
    // header, template set, data set.
    appendWritten(out, blockHeaderSize + header.length, [&](ByteWriter& writer) {
        writer.bytes(blockMagic, int(sizeof blockMagic));
        writer.zeros(blockHeaderSize - int(sizeof blockMagic));
        header.encodeMsgHeader(writer);
        flowrecord::encodeSetHeader(writer, IPFIX::Header::templateSetId, uint16_t(templateSet));
        IPFIX::TemplateRecord::encodeHeader(writer, templateId, uint16_t(count));
        for (size_t i = 0; i < count; ++i) {
            const bool text = flagged[i]->value.datatype == KIV_DATA_TYPE_STRING;
            // Text gets the text flag with length 0, and numbers get their fixed width; both use
            // the same enterprise flag and number as the general way's TemplateField.
            IPFIX::TemplateField::encodeSpecifier(writer, ids[i], text, uint16_t(text ? 0 : lengths[i]), true,
                                                  enterpriseNumber);
        }
        // The data set's id is the template id, which ties the record to the template written just
        // before.
        flowrecord::encodeSetHeader(writer, templateId, uint16_t(dataSet));
        for (size_t i = 0; i < count; ++i) {
            const kiv_variant_t& v = flagged[i]->value;
            const bool text = v.datatype == KIV_DATA_TYPE_STRING;
            // Values follow in specifier order; lengths[i] is the text length or the number's
            // width.
            IPFIX::DataRecord::encodeValue(text ? VARIABLE_LENGTH_STRING : HOST_ORDER_NUMBER,
                                           static_cast<const char*>(valueOf(v)), lengths[i], writer);
        }
    });
    return true;
}

// The flow is identified to the protocol by its two addresses and its IP protocol; the ports are
// not part of the session.
void fillSession(const Flow& flow, kiv_psb_onflowmd_sessionid_t& session)
{
    const FiveTuple& tuple = flow.getFiveTuple();
    session.src_addr = tuple.getSource();
    session.dst_addr = tuple.getDestination();
    session.ip_protocol = uint8_t(tuple.getProtocol());
}

} // namespace

bool MetadataService::encodeAttributes(const kiv_md_attribute_list_t& list, QByteArray& out)
{
    // On false the direct writer has appended nothing, so the general way starts from the same
    // `out`.
    if (encodeAttributesDirect(list, out, blockTemplateId, enterpriseNumber))
        return true;
    // The data record follows the finished template, so the specifiers go first.
    IPFIX::TemplateRecord templateRecord(blockTemplateId);
    // Room is reserved for every attribute, although only the flagged ones are added.
    templateRecord.reserveFields(list.num_attrs);
    for (size_t i = 0; i < list.num_attrs; ++i) {
        const kiv_md_attribute_t& a = list.attrs[i];
        if (!a.signal)
            continue;
        const IPFIX::TemplateField field(uint16_t(a.id & 0xFFFF), int(a.value.datatype), true, enterpriseNumber);
        if (const int r = templateRecord.addTemplateField(field); r != FR_OK)
            return encodingFailed(r);
    }
    IPFIX::DataRecord dataRecord(templateRecord);
    dataRecord.reserve(templateRecord.fields().size(), 8 * int(templateRecord.fields().size()));
    for (size_t i = 0; i < list.num_attrs; ++i) {
        const kiv_md_attribute_t& a = list.attrs[i];
        if (!a.signal)
            continue;
        if (const int r = dataRecord.addDataField(uint16_t(a.id & 0xFFFF), valueOf(a.value)); r != FR_OK)
            return encodingFailed(r);
    }
    IPFIX::Message message(0);
    if (const int r = message.addTemplate(std::move(templateRecord)); r != FR_OK)
        return encodingFailed(r);
    if (const int r = message.addData(std::move(dataRecord)); r != FR_OK)
        return encodingFailed(r);
    // The header bytes are zeroed first and the magic is copied over their start, which leaves the
    // remaining padding at zero; the message follows.
    out.reserve(out.size() + blockHeaderSize + message.header.length);
    const int start = out.size();
    appendZeros(out, blockHeaderSize);
    std::copy(std::begin(blockMagic), std::end(blockMagic), out.begin() + start);
    message.encode(out);
    return true;
}

int MetadataService::signalAttributes(ClientSessionInfo& client, const Flow& flow,
                                      const kiv_md_attribute_list_t& list)
{
    QByteArray block;
    if (!encodeAttributes(list, block))
        return KIV_ERR_INVALID_PARAMETER;
    kiv_psb_onflowmd_msg_info_t info{};
    fillSession(flow, info.session);
    info.data_len = uint32_t(block.size());
    // `info.data` points into the local block, which stays alive until broadcast returns.
    info.data = reinterpret_cast<unsigned char*>(block.data());
    const int rc = _protocolDispatcher.broadcast(client, fid::protocol::MetadataSignal, info);
    // A non-negative result counts as success.
    if (rc >= 0)
        return KIV_OK;
    log_error(QStringLiteral("Metadata attributes cannot be set because of a protocol error (") + QString::number(rc)
              + QLatin1Char(')'));
    // When RSVP is running, the protocol's own code is passed back; otherwise the caller gets
    // service-unavailable.
    return isRsvpRunning() ? rc : KIV_ERR_SERVICE_UNAVAILABLE;
}

int MetadataService::unsignalAttributes(ClientSessionInfo& client, const Flow& flow)
{
    kiv_psb_onflowmd_sessionid_t session{};
    fillSession(flow, session);
    const int rc = _protocolDispatcher.broadcast(client, fid::protocol::MetadataTerminate, session);
    if (rc >= 0)
        return KIV_OK;
    log_error(QStringLiteral("Metadata attributes might have not been cleared because of a protocol error (")
              + QString::number(rc) + QLatin1Char(')'));
    // Unlike signalling, a failed clear while RSVP runs gives the generic failure, not the
    // protocol's code.
    return isRsvpRunning() ? KIV_ERR_FAILED : KIV_ERR_SERVICE_UNAVAILABLE;
}

bool MetadataService::isRsvpRunning() const
{
    // Looked up by name; a missing instance and a stopped one each log their own line.
    ProtocolInstance* rsvp = _protocolManager.getInstance(QStringLiteral("RSVP"));
    if (!rsvp) {
        log_error(QStringLiteral("Metadata command cannot be executed because the RSVP protocol is not available"));
        return false;
    }
    if (rsvp->isRunning())
        return true;
    log_error(QStringLiteral("Metadata command cannot be executed because the RSVP protocol is not running"));
    return false;
}

} // namespace kiv
