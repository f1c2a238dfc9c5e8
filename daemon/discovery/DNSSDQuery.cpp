/*
 * Runs one DNS-SD browse on its own c-ares channel. start() checks the service type's transport,
 * arms the time-out, binds the channel to the chosen interface and settles the domain, either from
 * the request or from the DNS configuration. browse() then sends the PTR query. ptrAnswer() either
 * reports each returned name as a service type or creates one InstanceResolver per name, whose SRV
 * and TXT lookups become one result record through buildInstanceResult(). Every path ends in
 * complete(), which stops the timer and emits completed() once.
 */
#include "discovery/DNSSDQuery.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "log/InputLog.h"
#include "platform/DnsConfig.h"
#include "xdr/XdrRecord.h"

#include <QNetworkInterface>
#include <QPointer>

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {

// This netif value means no interface was chosen: the channel stays unbound and the domain comes
// from the system-wide DNS configuration.
const uint64_t NoInterface = ~uint64_t(0);

QString aresText(int code)
{
    return QString::fromLatin1(ares_strerror(code));
}

bool ignored(int status)
{
    // The channel is being cancelled or destroyed: the query's state is not to be touched.
    return status == ARES_EDESTRUCTION || status == ARES_ECANCELLED;
}

template <class T>
T* allocZeroed(size_t count = 1)
{
    // calloc leaves every field zero, so members not yet filled read as null. Null is returned
    // when the allocation fails.
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// A heap copy of the bytes, never null for an empty value.
unsigned char* copyBytes(const unsigned char* bytes, size_t length)
{
    // Allocating one byte for an empty value means a null result can only come from an allocation
    // failure.
    auto* copy = static_cast<unsigned char*>(std::malloc(length ? length : 1));
    if (copy && length)
        std::memcpy(copy, bytes, length);
    return copy;
}

// The named-instance part every result carries.
kiv_sd_netres_named_instance_t* namedInstance(kiv_psb_sd_query_result& record, uint64_t netif, kiv_event event,
                                              const QString& name, int transport)
{
    record.event_type = event;
    record.result.netif = netif;
    record.result.net_res.type = KIV_SD_NETID_TYPE_NAMED_INSTANCE;
    record.result.net_res.trans = uint32_t(transport);
    auto* named = allocZeroed<kiv_sd_netres_named_instance_t>();
    record.result.net_res.u.named_instance = named;
    // The record already points at the new instance, so if the name copy fails the caller still
    // holds what was allocated.
    if (named && !(named->name = cppstrduputf8(name, false)))
        return nullptr;
    return named;
}

} // namespace

const char* dnssdErrorName(int error)
{
    switch (error) {
    case ErrorDiscoveryRequestFailed: return "ErrorDiscoveryRequestFailed";
    case ErrorDiscoveryFailedAnswer: return "ErrorDiscoveryFailedAnswer";
    case ErrorResolutionRequestFailed: return "ErrorResolutionRequestFailed";
    case ErrorResolveFailedAnswer: return "ErrorResolveFailedAnswer";
    case ErrorResolveInvalidAnswer: return "ErrorResolveInvalidAnswer";
    case ErrorFailed: return "ErrorFailed";
    default: return "<No description available>";
    }
}

// Labels must match whole: "_ipp._tcp.local" gives 1, "_x._udp" gives 2, and "_tcpx._http" gives
// 0. When both labels are present, "_tcp" wins.
int transportOfServiceType(const QString& text)
{
    const QStringList labels = text.split(QLatin1Char('.'));
    if (labels.contains(QStringLiteral("_tcp")))
        return 1;
    if (labels.contains(QStringLiteral("_udp")))
        return 2;
    return 0;
}

bool txtToProperties(kiv_binary_map& properties, const ares_txt_ext* txt)
{
    // The list is counted first so that one array can hold every string. num_items is set before
    // filling, and any items not reached on a failure stay zeroed.
    size_t count = 0;
    for (const ares_txt_ext* t = txt; t; t = t->next)
        ++count;
    properties.num_items = 0;
    properties.items = count ? allocZeroed<kiv_binary_map_item_t>(count) : nullptr;
    if (count && !properties.items)
        return false;
    properties.num_items = count;
    size_t i = 0;
    for (const ares_txt_ext* t = txt; t; t = t->next, ++i) {
        const auto* bytes = reinterpret_cast<const char*>(t->txt);
        const auto* equals = static_cast<const char*>(std::memchr(bytes, '=', t->length));
        // The key ends at the first "=". For example, "path=/a=b" (9 bytes) gives keyLength 4 and
        // valueLength 9-4-1 = 4, the bytes "/a=b". "flag" with no "=" gives key "flag" and an
        // empty value.
        const size_t keyLength = equals ? size_t(equals - bytes) : t->length;
        kiv_binary_map_item_t& item = properties.items[i];
        item.key = cppstrduputf8(QString::fromLatin1(bytes, int(keyLength)), false);
        const size_t valueLength = equals ? t->length - keyLength - 1 : 0;
        item.value.data = copyBytes(equals ? t->txt + keyLength + 1 : nullptr, valueLength);
        item.value.data_len = valueLength;
        if (!item.key || !item.value.data)
            return false;
    }
    return true;
}

bool buildInstanceResult(kiv_psb_sd_query_result& record, uint64_t netif, const QString& instance, int transport,
                         const ares_srv_reply* srv, const ares_txt_ext* txt)
{
    // Zeroing first means every field not reached by a failing step is null when the record is
    // released below.
    std::memset(&record, 0, sizeof record);
    kiv_sd_netres_named_instance_t* named =
        namedInstance(record, netif, KIV_EVENT_SD_QUERY_NEW_RESULT, instance, transport);
    bool ok = named != nullptr;
    // Servers reorder SRV records: the target is the one of the lowest priority value.
    const ares_srv_reply* best = srv;
    // With priorities 10, 0 and 5, the second record is chosen. Equal values keep the earlier
    // record, and weights are not consulted.
    for (const ares_srv_reply* s = srv; s; s = s->next)
        if (s->priority < best->priority)
            best = s;
    // Without SRV records the instance has no host name or port; without TXT records it has no
    // extension.
    if (ok && best) {
        named->host_name = cppstrduputf8(QString::fromUtf8(best->host), false);
        named->port = best->port;
        ok = named->host_name != nullptr;
    }
    if (ok && txt) {
        record.result.extension = allocZeroed<kiv_sd_query_result_ext_t>();
        ok = record.result.extension && txtToProperties(record.result.extension->properties, txt);
    }
    if (!ok)
        releaseXdrRecord(record);
    return ok;
}

// The SRV and TXT lookups of one instance named by the PTR answer.
class DNSSDQuery::InstanceResolver {
public:
    InstanceResolver(DNSSDQuery& query, const QString& name)
        : _query(query)
        , _name(name)
    {
    }
    // The parsed replies belong to the resolver. The result record copies what it needs, so the
    // replies are freed only when the resolver goes.
    ~InstanceResolver()
    {
        if (_srv)
            ares_free_data(_srv);
        if (_txt)
            ares_free_data(_txt);
    }
    InstanceResolver(const InstanceResolver&) = delete;
    InstanceResolver& operator=(const InstanceResolver&) = delete;

    // Both lookups go out together. Either may answer first, and the second answer decides the
    // outcome.
    void send(ares_channel channel)
    {
        const QByteArray name = _name.toUtf8();
        ares_query(channel, name.constData(), ns_c_in, ns_t_srv, &InstanceResolver::srvCallback, this);
        ares_query(channel, name.constData(), ns_c_in, ns_t_txt, &InstanceResolver::txtCallback, this);
    }

private:
    enum State { Pending, Failed, Answered };

    static void srvCallback(void* arg, int status, int, unsigned char* answer, int length)
    {
        if (ignored(status))
            return;
        auto* self = static_cast<InstanceResolver*>(arg);
        self->_srvState = self->answer("SRV", status, [&] { return ares_parse_srv_reply(answer, length, &self->_srv); });
        self->finishIfAnswered();
    }
    static void txtCallback(void* arg, int status, int, unsigned char* answer, int length)
    {
        if (ignored(status))
            return;
        auto* self = static_cast<InstanceResolver*>(arg);
        self->_txtState =
            self->answer("TXT", status, [&] { return ares_parse_txt_reply_ext(answer, length, &self->_txt); });
        self->finishIfAnswered();
    }
    // Turns one answer into a state. A failed lookup or an unparsable reply is logged as input and
    // gives Failed; otherwise the parse call stores the reply and the state is Answered.
    template <class Parse>
    State answer(const char* kind, int status, Parse parse)
    {
        Logger& logger = _query._logger;
        if (status != ARES_SUCCESS) {
            KIV_LOG_INPUT(logger, Logger::warn,
                          QStringLiteral("The %1 query for ").arg(QLatin1String(kind)) + _name
                              + QStringLiteral(" resulted in an error: ") + aresText(status));
            return Failed;
        }
        const int r = parse();
        if (r != ARES_SUCCESS) {
            KIV_LOG_INPUT(logger, Logger::warn,
                          QStringLiteral("Cannot parse the %1 reply for ").arg(QLatin1String(kind)) + _name
                              + QStringLiteral(": ") + aresText(r));
            return Failed;
        }
        return Answered;
    }
    void finishIfAnswered()
    {
        // The body runs once, after both lookups have a final state; _finished stops a second run.
        if (_finished || _srvState == Pending || _txtState == Pending)
            return;
        _finished = true;
        // A result is emitted only when both lookups answered. Any failure gives one ErrorFailed
        // for the instance instead.
        if (_srvState == Answered && _txtState == Answered) {
            XdrRecord<kiv_psb_sd_query_result> record;
            if (buildInstanceResult(record.value, _query._netif, _name, _query._transport, _srv, _txt))
                Q_EMIT _query.result(_query._clientId, _query._id, record.value);
            else
                log_error(QStringLiteral("DNS-SD result for ") + _name + QStringLiteral(" dropped: no memory"));
        } else {
            Q_EMIT _query.error(ErrorFailed);
        }
        // Every finished instance, failed or not, counts towards the query's completion.
        _query.instanceFinished(*this);
    }

    DNSSDQuery& _query;
    QString _name;
    State _srvState = Pending;
    State _txtState = Pending;
    ares_srv_reply* _srv = nullptr;
    ares_txt_ext* _txt = nullptr;
    bool _finished = false;
};

// Waits for the DNS configuration that names the default domain; a query deleted meanwhile is
// left alone.
class DNSSDQuery::DomainRequest : public DnsConfigFuture {
public:
    DomainRequest(DNSSDQuery* query, const QString& queryText)
        : _query(query)
        , _queryText(queryText)
    {
    }
    void setResult(const DnsConfig& config) override
    {
        if (!_query)
            return;
        // An empty default domain leaves the PTR name as the query text alone.
        _query->_domain = config.getDefaultDomain();
        _query->browse(_queryText);
    }

private:
    QPointer<DNSSDQuery> _query;
    QString _queryText;
};

DNSSDQuery::DNSSDQuery(uint32_t clientId, uint64_t id, QObject* parent, bool resolveInstances)
    : QObject(parent)
    , _logger(LoggerRepository::getLogger("server.protocols.dns_sd"))
    , _clientId(clientId)
    , _id(id)
    , _resolveInstances(resolveInstances)
    , _timer(this)
{
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &DNSSDQuery::timeoutSlot);
}

DNSSDQuery::~DNSSDQuery()
{
    // Pending callbacks run here with ARES_ECANCELLED while the query is still whole, and they
    // return without touching it.
    _channel.cancelAll();
}

int DNSSDQuery::start(const kiv_psb_sd_query_attr& attributes)
{
    const QString queryText = QStringFromUtf8(attributes.specific);
    // The transport is checked before anything is armed, so a rejected query starts no timer and
    // sends nothing.
    _transport = transportOfServiceType(queryText);
    if (_transport == 0) {
        log_error(QStringLiteral("Either _udp or _tcp must be specified for DNS-SD queries."));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Beyond the timer's range the interval would be negative and never fire.
    const quint32 timeout = DynConf::instance().getUInt32(QStringLiteral("DNS_SD"), QStringLiteral("timeout"), 20000);
    // 20000 ms is the fallback passed to the configuration read. The timer starts before the
    // domain lookup, so a query stuck waiting for configuration still completes.
    _timer.start(int(qMin<quint32>(timeout, INT_MAX)));
    _netif = attributes.netif;
    uint32_t index = 0;
    if (_netif != NoInterface) {
        index = uint32_t(_netif);
        _channel.bindToInterface(index);
    }
    resolveDomainAndBrowse(QStringFromUtf8(attributes.domain_search), queryText, index);
    return KIV_OK;
}

// The domain comes from the request when one is given. Otherwise it comes from the system DNS
// configuration when there is no interface, or from that interface's configuration. An invalid
// interface index browses at once with no domain.
void DNSSDQuery::resolveDomainAndBrowse(const QString& domain, const QString& queryText, uint32_t interfaceIndex)
{
    if (!domain.isEmpty()) {
        _domain = domain;
        browse(queryText);
        return;
    }
    if (interfaceIndex == 0) {
        getDnsConfig(_logger, new DomainRequest(this, queryText));
        return;
    }
    const QNetworkInterface interface = QNetworkInterface::interfaceFromIndex(int(interfaceIndex));
    if (!interface.isValid()) {
        KIV_LOG(_logger, Logger::warn,
                QStringLiteral("Unable to get the default domain name for query: Invalid interface index %1.")
                    .arg(interfaceIndex));
        browse(queryText);
        return;
    }
    getDnsConfig(interface, _logger, new DomainRequest(this, queryText));
}

void DNSSDQuery::browse(const QString& queryText)
{
    // With domain "example.org", "_http._tcp" becomes "_http._tcp.example.org."; a text that
    // already ends in "." is sent as it is.
    _name = queryText.endsWith(QLatin1Char('.')) || _domain.isEmpty()
                ? queryText
                : queryText + QLatin1Char('.') + _domain + QLatin1Char('.');
    KIV_LOG(_logger, Logger::debug, QStringLiteral("PTR query: ") + _name);
    // An unusable channel sends nothing: the time-out completes the query.
    if (!_channel.isUsable())
        return;
    ares_query(_channel.handle(), _name.toLocal8Bit().constData(), ns_c_in, ns_t_ptr, &DNSSDQuery::ptrCallback, this);
    _channel.updateNotifiers();
}

void DNSSDQuery::ptrCallback(void* arg, int status, int, unsigned char* answer, int length)
{
    if (ignored(status))
        return;
    static_cast<DNSSDQuery*>(arg)->ptrAnswer(status, answer, length);
}

void DNSSDQuery::ptrAnswer(int status, const unsigned char* answer, int length)
{
    if (status != ARES_SUCCESS) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("The PTR query for ") + _name + QStringLiteral(" resulted in an error: ") + aresText(status));
        // A not-found answer gives ErrorDiscoveryFailedAnswer, and every other failure gives
        // ErrorDiscoveryRequestFailed.
        Q_EMIT error(status == ARES_ENOTFOUND ? ErrorDiscoveryFailedAnswer : ErrorDiscoveryRequestFailed);
        complete();
        return;
    }
    hostent* host = nullptr;
    const int r = ares_parse_ptr_reply(answer, length, nullptr, 0, 0, &host);
    if (r != ARES_SUCCESS) {
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("Cannot parse the PTR reply for ") + _name + QStringLiteral(": ") + aresText(r));
        Q_EMIT error(ErrorDiscoveryFailedAnswer);
        complete();
        return;
    }
    int count = 0;
    for (char** alias = host->h_aliases; alias && *alias; ++alias) {
        const QString name = QString::fromUtf8(*alias);
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Found service for ") + _name + QStringLiteral(": ") + name);
        if (!_resolveInstances) {
            reportType(name);
        } else if (++count <= MaxInstances) {
            _instances.push_back(std::make_unique<InstanceResolver>(*this, name));
        }
    }
    ares_free_hostent(host);
    if (count > MaxInstances)
        KIV_LOG_INPUT(_logger, Logger::warn,
                      QStringLiteral("The PTR reply for %1 names %2 instances; only the first %3 are resolved")
                          .arg(_name)
                          .arg(count)
                          .arg(MaxInstances));
    // Type discovery, or a PTR answer that names nothing, completes at once.
    if (!_resolveInstances || _instances.empty()) {
        complete();
        return;
    }
    // Every instance is counted before any of its lookups can finish it.
    const size_t instances = _instances.size();
    for (size_t i = 0; i < instances && !_completed; ++i)
        _instances[i]->send(_channel.handle());
    _channel.updateNotifiers();
}

void DNSSDQuery::reportType(const QString& alias)
{
    XdrRecord<kiv_psb_sd_query_result> record;
    // Type results carry transport 0 and the name without the domain: "_http._tcp.example.org"
    // under "example.org" gives "_http._tcp".
    if (!namedInstance(record.value, _netif, KIV_EVENT_SD_SERVICE_TYPES_RESULT, stripDomain(alias, _domain), 0)) {
        log_error(QStringLiteral("DNS-SD service type ") + alias + QStringLiteral(" dropped: no memory"));
        return;
    }
    Q_EMIT result(_clientId, _id, record.value);
}

QString stripDomain(const QString& name, const QString& domain)
{
    // left() drops the domain and the one character before it. A name equal to the domain is kept
    // whole.
    if (domain.isEmpty() || !name.endsWith(domain) || name.size() == domain.size())
        return name;
    return name.left(name.size() - domain.size() - 1);
}

void DNSSDQuery::instanceFinished(InstanceResolver&)
{
    // Failed instances count too, so whichever instance finishes last completes the query.
    if (++_done == _instances.size())
        complete();
}

void DNSSDQuery::timeoutSlot()
{
    log_error(QStringLiteral("Timeout discovering services for ") + _name);
    // Cancelling first makes every outstanding callback return without finishing its instance, so
    // no result follows the completion.
    _channel.cancelAll();
    complete();
}

void DNSSDQuery::complete()
{
    // The guard makes completed() fire once, whichever of the time-out, the PTR answer or the last
    // instance comes first.
    if (_completed)
        return;
    _completed = true;
    _timer.stop();
    Q_EMIT completed(_clientId, _id);
}

} // namespace kiv
