/*
 * Turns a flow's stored metadata attributes into the YANG metadata list. flowMetadataToYang gets a
 * decoded copy of the stored list from MetadataService and maps each value with
 * variantToYangValue. That function gives the YANG datatype and the value as UTF-8 or decimal
 * text.
 */
#include "metadata/FlowMetadata.h"

#include "metadata/MetadataService.h"

#include "log/Logger.h"
#include "capi/KivUtil.h"
#include "xdr/XdrRecord.h"

namespace kiv {

using Attribute = zf::MetadataGrouping::Metadata::Attribute;

bool variantToYangValue(const kiv_variant_t& value, Attribute::Attribute1Enum& datatype, QString& text)
{
    // The string type and the four unsigned widths convert. The listed types are refused, and any
    // value outside the enum falls through to the final refusal.
    switch (value.datatype) {
    case KIV_DATA_TYPE_STRING:
        datatype = Attribute::Attribute1Enum::String;
        text = QStringFromUtf8(value.u.strvalue);
        return true;
    case KIV_DATA_TYPE_UINT32:
        datatype = Attribute::Attribute1Enum::Uint32;
        // Example: a UINT32 holding 7 gives Uint32 and "7".
        text = QString::number(value.u.ulvalue);
        return true;
    case KIV_DATA_TYPE_UINT64:
        datatype = Attribute::Attribute1Enum::Uint64;
        text = QString::number(value.u.ullvalue);
        return true;
    case KIV_DATA_TYPE_UINT16:
        datatype = Attribute::Attribute1Enum::Uint16;
        text = QString::number(value.u.usvalue);
        return true;
    case KIV_DATA_TYPE_UINT8:
        datatype = Attribute::Attribute1Enum::Uint8;
        text = QString::number(value.u.ucvalue);
        return true;
    case KIV_DATA_TYPE_DOUBLE:
    case KIV_DATA_TYPE_INT32:
    case KIV_DATA_TYPE_BYTES:
    case KIV_DATA_TYPE_NETADDR:
        log_error(QStringLiteral("Cannot convert this metadata into string: unsupported variant type"));
        return false;
    }
    log_error(QStringLiteral("Cannot convert this metadata into string: unknown variant type"));
    return false;
}

int flowMetadataToYang(const Flow& flow, zf::MetadataGrouping& metadata)
{
    // Logs one line for any failure and passes the code on unchanged.
    const auto failed = [](int r) {
        log_error(QStringLiteral("Cannot retrieve metadata attributes for this flow"));
        return r;
    };
    XdrRecord<kiv_md_attribute_list_t> list;
    // A flow with no stored metadata succeeds with an empty list, so an empty metadata node is
    // still set below.
    if (const int r = MetadataService::copyFlowAttributes(flow, list.value); r < 0)
        return failed(r);
    QList<Attribute> attributes;
    for (size_t i = 0; i < list.value.num_attrs; ++i) {
        const kiv_md_attribute_t& a = list.value.attrs[i];
        Attribute attribute;
        Attribute::Attribute1Enum datatype{};
        QString text;
        // One unconvertible attribute fails the whole list. setMetadata only runs after the loop,
        // so the grouping stays untouched.
        if (!variantToYangValue(a.value, datatype, text))
            return failed(KIV_ERR_FAILED);
        attribute.setId(a.id);
        attribute.setValue(text);
        attribute.setIsSignaled(a.signal);
        attribute.setDatatype(datatype);
        attributes.append(attribute);
    }
    zf::MetadataGrouping::Metadata node;
    node.setAttributes(attributes);
    metadata.setMetadata(node);
    return KIV_OK;
}

} // namespace kiv
