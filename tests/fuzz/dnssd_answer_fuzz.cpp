// A DNS answer as the DNS-SD browse meets it: parsed as PTR, SRV and TXT replies, then turned
// into the browse's results (type names without the domain, transport, instance result with
// its TXT properties), whose record must encode, decode and encode again to the same bytes.
#include "FuzzSupport.h"

#include "discovery/DNSSDQuery.h"

#include "xdr/XdrRecord.h"

#include <ares.h>
#include <netdb.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    const int length = int(size);
    hostent* host = nullptr;
    QString instance = QStringLiteral("instance._kiv._tcp.example.test");
    if (ares_parse_ptr_reply(data, length, nullptr, 0, 0, &host) == ARES_SUCCESS) {
        for (char** alias = host->h_aliases; alias && *alias; ++alias) {
            instance = QString::fromUtf8(*alias);
            const QString type = kiv::stripDomain(instance, QStringLiteral("example.test"));
            kivfuzz::check(type.size() <= instance.size(), "stripping the domain made the name longer");
        }
        ares_free_hostent(host);
    }
    ares_srv_reply* srv = nullptr;
    ares_txt_ext* txt = nullptr;
    if (ares_parse_srv_reply(data, length, &srv) != ARES_SUCCESS)
        srv = nullptr;
    if (ares_parse_txt_reply_ext(data, length, &txt) != ARES_SUCCESS)
        txt = nullptr;
    if (srv || txt) {
        kiv::XdrRecord<kiv_psb_sd_query_result> record;
        const int transport = kiv::transportOfServiceType(instance);
        kivfuzz::check(kiv::buildInstanceResult(record.value, 7, instance, transport, srv, txt), "no memory");
        const QByteArray bytes = kiv::encodeXdr(record.value);
        kivfuzz::check(!bytes.isEmpty(), "the result does not encode");
        kiv::XdrRecord<kiv_psb_sd_query_result> back;
        kivfuzz::check(kiv::decodeXdr(bytes, back.value), "the result does not decode");
        kivfuzz::check(kiv::encodeXdr(back.value) == bytes, "the result changed in a round trip");
    }
    if (srv)
        ares_free_data(srv);
    if (txt)
        ares_free_data(txt);
    return 0;
}
