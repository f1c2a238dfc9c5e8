#pragma once

// The video-monitoring request body: the flow, the request XML and the NetFlow v9 template of
// the statistics asked for.
#include "flowrecord/ByteReader.h"
#include "flowrecord/FlowRecord.h"

#include "kiv.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamWriter>

#include <sys/socket.h>

namespace kiv {

class FiveTuple;

// One leaf holding a decimal number.
void writeXmlNumber(QXmlStreamWriter& writer, const QString& name, uint64_t value);
// The request XML of a profile configuration, without declaration or indentation.
void buildVmRequestXml(const kiv_hs_profile_conf_t& profile, QString& text);

// 0, or -1 (logged) for flow addresses that are not both IPv4 or both IPv6, or a template that
// cannot be built. An empty xml is built from the profile; the template record receives the
// request's template, under a fresh template id.
int encodeVmRequest(const sockaddr_storage& source, const sockaddr_storage& destination,
                    const kiv_hs_profile_conf_t& profile, NFv9::TemplateRecord& templateRecord, QByteArray& array,
                    const QString& xml = QString());
// False (logged) for a request this responder does not serve: IPv6, another protocol than TCP
// and UDP, a monitoring interval outside 10 to 120 s or not a multiple of 5, or a body that
// does not decode.
bool decodeVmRequest(ByteReader& reader, FiveTuple& flow, uint32_t& interval, NFv9::TemplateRecord& templateRecord);

} // namespace kiv
