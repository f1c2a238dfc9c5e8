/*
 * Runs one TLS client connection by hand on a non-blocking socket, with OpenSSL working directly
 * on the descriptor. connectToHost queues start, which uses a literal address or a QHostInfo
 * lookup. connectNext then tries the addresses one by one until a non-blocking connect is under
 * way. activity handles each notifier wake-up: first it finishes the connect, then drive runs the
 * handshake, then it moves data. During the handshake, OpenSSL calls back verifyError and
 * acceptPeer through the TlsPeerCheck registered on the SSL object. Every exit goes through
 * closeNow, which frees the notifiers, the SSL object and the descriptor together and leaves the
 * state Closed.
 */
#include "tls/TlsClientConnection.h"

#include "log/Logger.h"
#include "runtime/SystemError.h"
#include "tls/CertificateVerifier.h"
#include "tls/OpenSslFunctions.h"
#include "tls/SslSocketConfiguration.h"

#include <QFile>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslError>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace kiv {

namespace {

// More than this per wake-up would let a peer that never stops sending hold the event loop.
constexpr int readPerActivation = 256 * 1024;

// The error Qt's TLS sockets report for an OpenSSL verification code, so that the lines and
// the [Security] rules stay those of every other TLS socket of ours.
QSslError::SslError toSslError(int code)
{
    // Unlisted codes become UnspecifiedError, which getIgnoredSslErrors never treats as the
    // not-yet-valid case, so such a chain is refused.
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return QSslError::UnableToGetIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return QSslError::UnableToDecryptCertificateSignature;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return QSslError::UnableToDecodeIssuerPublicKey;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return QSslError::CertificateSignatureFailed;
    case X509_V_ERR_CERT_NOT_YET_VALID: return QSslError::CertificateNotYetValid;
    case X509_V_ERR_CERT_HAS_EXPIRED: return QSslError::CertificateExpired;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: return QSslError::InvalidNotBeforeField;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return QSslError::InvalidNotAfterField;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return QSslError::SelfSignedCertificate;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return QSslError::SelfSignedCertificateInChain;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return QSslError::UnableToGetLocalIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return QSslError::UnableToVerifyFirstCertificate;
    case X509_V_ERR_CERT_REVOKED: return QSslError::CertificateRevoked;
    case X509_V_ERR_INVALID_CA: return QSslError::InvalidCaCertificate;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return QSslError::PathLengthExceeded;
    case X509_V_ERR_INVALID_PURPOSE: return QSslError::InvalidPurpose;
    case X509_V_ERR_CERT_UNTRUSTED: return QSslError::CertificateUntrusted;
    case X509_V_ERR_CERT_REJECTED: return QSslError::CertificateRejected;
    default: return QSslError::UnspecifiedError;
    }
}

// One name of a certificate against the host (in ACE form, lower case).
bool matchesName(const QString& pattern, const QString& host)
{
    // With no "*", the pattern matches only as a whole name, after its own conversion to ACE.
    const int star = pattern.indexOf(QLatin1Char('*'));
    if (star < 0)
        return QString::fromLatin1(QUrl::toAce(pattern)) == host;
    const int firstDot = pattern.indexOf(QLatin1Char('.'));
    const int secondDot = firstDot < 0 ? -1 : pattern.indexOf(QLatin1Char('.'), firstDot + 1);
    // Three labels at least, one "*" that ends the first label, none in an IDN label.
    if (secondDot < 0 || secondDot + 1 >= pattern.size() || star + 1 != firstDot
        || pattern.lastIndexOf(QLatin1Char('*')) != star || pattern.startsWith(QLatin1String("xn--"), Qt::CaseInsensitive))
        return false;
    if (!QHostAddress(host).isNull())
        return false;
    if (host.leftRef(star).compare(pattern.leftRef(star), Qt::CaseInsensitive) != 0)
        return false;
    const int hostDot = host.indexOf(QLatin1Char('.'));
    if (hostDot < star)
        return false;
    const QStringRef rest = host.midRef(hostDot + 1);
    // The rest of the pattern is compared both as written and in ACE form, so a certificate
    // written with Unicode labels still matches.
    return rest == pattern.midRef(firstDot + 1) || rest == QLatin1String(QUrl::toAce(pattern.mid(firstDot + 1)));
}

QString handshakeError(int sslError, int savedErrno)
{
    // SSL_ERROR_SYSCALL with an empty error queue means the socket itself failed. A saved errno of
    // 0 means the peer closed mid-handshake.
    if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return savedErrno ? kivStrerror(savedErrno) : QStringLiteral("The remote host closed the connection");
    return QStringLiteral("Error during SSL handshake: ") + sslErrors();
}

} // namespace

TlsClientConnection::TlsClientConnection(std::shared_ptr<TlsClientContext> context, const Logger& logger, QObject* parent)
    : QObject(parent)
    , _context(std::move(context))
    , _logger(logger)
{
}

TlsClientConnection::~TlsClientConnection()
{
    abort();
}

// Address entries are checked first and only for a literal host; the common names and then the DNS
// entries follow for every host.
bool TlsClientConnection::matchesHost(X509* cert, const QString& host)
{
    if (!cert)
        return false;
    const std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)), GENERAL_NAMES_free);
    const int count = names ? sk_GENERAL_NAME_num(names.get()) : 0;
    const QHostAddress address(host);
    if (!address.isNull()) {
        for (int i = 0; i < count; ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
            if (name->type != GEN_IPADD)
                continue;
            const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
            const int length = ASN1_STRING_length(name->d.iPAddress);
            QHostAddress entry;
            if (length == 4)
                entry.setAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
            else if (length == 16)
                entry.setAddress(bytes);
            // StrictConversion keeps an IPv4 entry from matching an IPv4-mapped IPv6 host.
            if (!entry.isNull() && entry.isEqual(address, QHostAddress::StrictConversion))
                return true;
        }
    }
    const QString ace = QString::fromLatin1(QUrl::toAce(host));
    X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        if (matchesName(ASN1_STRING2QString(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))), ace))
            return true;
    }
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_DNS)
            continue;
        const QString dns = QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                                ASN1_STRING_length(name->d.dNSName));
        if (matchesName(dns, ace))
            return true;
    }
    return false;
}

void TlsClientConnection::connectToHost(const QString& host, quint16 port)
{
    // A call in any state but Idle is ignored, so a connection object serves one connection only.
    if (_state != State::Idle)
        return;
    _host = host;
    _port = port;
    _state = State::LookingUp;
    // The owner connects to the signals once this call has returned.
    QMetaObject::invokeMethod(this, &TlsClientConnection::start, Qt::QueuedConnection);
}

void TlsClientConnection::start()
{
    // An abort or close between the queued call and its delivery changes the state, and the start
    // is dropped.
    if (_state != State::LookingUp)
        return;
    if (!_context) {
        fail(QStringLiteral("no TLS client context"));
        return;
    }
    // A literal address skips the lookup.
    const QHostAddress literal(_host);
    if (!literal.isNull()) {
        _addresses = {literal};
        connectNext();
        return;
    }
    _lookupId = QHostInfo::lookupHost(_host, this, SLOT(hostFound(QHostInfo)));
}

void TlsClientConnection::hostFound(const QHostInfo& info)
{
    // A result for an aborted or earlier lookup carries another id and is ignored.
    if (_state != State::LookingUp || info.lookupId() != _lookupId)
        return;
    _lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(info.error() != QHostInfo::NoError ? info.errorString() : QStringLiteral("Host not found"));
        return;
    }
    _addresses = info.addresses();
    connectNext();
}

void TlsClientConnection::connectNext(const QString& previousError)
{
    // When there is nothing to try at all, the failure reads "Host not found".
    QString lastError = previousError.isEmpty() ? QStringLiteral("Host not found") : previousError;
    while (!_addresses.isEmpty()) {
        const QHostAddress address = _addresses.takeFirst();
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(_port);
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof *in;
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(_port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::copy(bytes.c, bytes.c + 16, in6->sin6_addr.s6_addr);
            const QString scope = address.scopeId();
            if (!scope.isEmpty()) {
                bool numeric = false;
                const uint index = scope.toUInt(&numeric);
                // A scope that is not numeric is taken as an interface name; if_nametoindex gives
                // 0 for an unknown one.
                in6->sin6_scope_id = numeric ? index : if_nametoindex(QFile::encodeName(scope).constData());
            }
            length = sizeof *in6;
        } else {
            continue;
        }
        // The local UniqueFd closes the descriptor on each failed try; only a connect under way
        // moves it into _fd.
        UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            lastError = kivStrerror(errno);
            continue;
        }
        // A non-blocking connect normally returns EINPROGRESS; its result arrives later through
        // SO_ERROR in activity.
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
            lastError = kivStrerror(errno);
            continue;
        }
        _fd.reset(fd.release());
        _state = State::Connecting;
        _readNotifier = new QSocketNotifier(_fd.get(), QSocketNotifier::Read, this);
        _writeNotifier = new QSocketNotifier(_fd.get(), QSocketNotifier::Write, this);
        connect(_readNotifier, &QSocketNotifier::activated, this, &TlsClientConnection::activity);
        connect(_writeNotifier, &QSocketNotifier::activated, this, &TlsClientConnection::activity);
        // Writable once the connection is made or refused.
        want(false, true);
        return;
    }
    fail(lastError);
}

void TlsClientConnection::activity()
{
    if (_state != State::Connecting) {
        drive();
        return;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Once the connect has finished, SO_ERROR holds its result, and 0 means success.
    if (::getsockopt(_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == EINPROGRESS || error == EALREADY)
        return;
    if (error != 0) {
        // closeNow leaves _addresses alone, so the next try picks up with the remaining addresses
        // and reports this error if none is left.
        closeNow();
        _state = State::LookingUp;
        connectNext(kivStrerror(error));
        return;
    }
    startHandshake();
}

void TlsClientConnection::startHandshake()
{
    // Each connection has its own SSL object, made from the shared context.
    _ssl = SSL_new(_context->get());
    if (!_ssl || SSL_set_fd(_ssl, _fd.get()) != 1) {
        fail(QStringLiteral("Error creating SSL session: ") + sslErrors());
        return;
    }
    SSL_set_connect_state(_ssl);
    // From here on, OpenSSL's verification calls verifyError and acceptPeer on this object.
    TlsClientContext::setPeerCheck(_ssl, this);
    // The host's name to a server of several names; an address is never sent, nor the final
    // dot of a name.
    QByteArray ace = QUrl::toAce(_host);
    if (!ace.isEmpty() && QHostAddress(_host).isNull()) {
        // "example.com." is sent as "example.com".
        if (ace.endsWith('.'))
            ace.chop(1);
        SSL_set_tlsext_host_name(_ssl, ace.constData());
    }
    _state = State::Handshaking;
    drive();
}

void TlsClientConnection::drive()
{
    // Receivers of connected() may close or delete this object, so the pointer is checked after
    // the emit.
    QPointer<TlsClientConnection> self(this);
    if (_state == State::Handshaking) {
        // Clearing the error queue and errno first makes SSL_get_error and handshakeError see only
        // what this call left behind.
        ERR_clear_error();
        errno = 0;
        const int result = SSL_do_handshake(_ssl);
        if (result != 1) {
            const int savedErrno = errno;
            const int error = SSL_get_error(_ssl, result);
            if (error == SSL_ERROR_WANT_READ)
                want(true, false);
            else if (error == SSL_ERROR_WANT_WRITE)
                want(false, true);
            else
                fail(_refusal.isEmpty() ? handshakeError(error, savedErrno) : _refusal);
            return;
        }
        Logger& ipc = LoggerRepository::getLogger("server.ipc");
        if (ipc.isEnabled(LoggerBase::debug))
            ipc.log(QStringLiteral("SSL connection established"), LoggerBase::debug);
        _state = State::Encrypted;
        // Data written before the handshake finished waits in _out; the write notifier wakes drive
        // to flush it.
        want(true, !_out.isEmpty());
        Q_EMIT connected();
        if (!self || _state != State::Encrypted)
            return;
    }
    if (_state != State::Encrypted)
        return;
    if (flush())
        readSome();
}

void TlsClientConnection::verifyError(int code, int depth)
{
    // Each entry holds the OpenSSL code and its depth; acceptPeer turns them into QSslErrors.
    _verifyErrors.emplace_back(code, depth);
}

bool TlsClientConnection::acceptPeer(X509* peer, STACK_OF(X509)* presented)
{
    // A reference is taken for each TCertContext, since OpenSSL keeps its own.
    if (peer)
        X509_up_ref(peer);
    _peer = TCertContext(peer);
    QList<TCertContext> chain;
    for (int i = 0; presented && i < sk_X509_num(presented); ++i) {
        X509* cert = sk_X509_value(presented, i);
        X509_up_ref(cert);
        chain.append(TCertContext(cert));
    }
    // Qt's forms of the certificates are made only for errors: making them costs more than
    // the rest of the check.
    QList<QSslError> errors;
    if (!peer)
        errors.append(QSslError(QSslError::NoPeerCertificate));
    else if (!matchesHost(peer, _host))
        errors.append(QSslError(QSslError::HostNameMismatch, fromX509(peer)));
    for (const auto& error : _verifyErrors)
        errors.append(QSslError(toSslError(error.first), fromX509(chain.value(error.second).get())));
    // The peer passes this step only if getIgnoredSslErrors gives back every error. With
    // [CertificateNotYetValid] and allow_not_yet_valid_certificates true, the sizes are 1 and 1;
    // any other error makes them differ, and the first error's text becomes the refusal. The
    // discarded errors are logged by that function, so nothing is logged here.
    if (!errors.isEmpty() && getIgnoredSslErrors(errors, _logger).size() != errors.size()) {
        _refusal = errors.first().errorString();
        return false;
    }
    // An empty reason from refusalOfPeer means the peer is accepted.
    _refusal = refusalOfPeer(_context->localCertificate(), _peer, chain, _context->caCertificates(), _context->verifier());
    if (_refusal.isEmpty())
        return true;
    log_error(_refusal);
    return false;
}

bool TlsClientConnection::flush()
{
    qint64 written = 0;
    bool blocked = false;
    while (!_out.isEmpty()) {
        ERR_clear_error();
        errno = 0;
        // SSL_write returns a positive count only once the whole chunk is written, so the loop
        // normally ends with _out empty or blocked.
        const int n = SSL_write(_ssl, _out.constData(), std::min(_out.size(), INT_MAX));
        if (n > 0) {
            _out.remove(0, n);
            written += n;
            continue;
        }
        const int savedErrno = errno;
        const int error = SSL_get_error(_ssl, n);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            // A write that must first read, as during a renegotiation, waits on the read notifier
            // only.
            blocked = error == SSL_ERROR_WANT_WRITE;
            break;
        }
        fail(error == SSL_ERROR_SYSCALL && savedErrno ? kivStrerror(savedErrno)
                                                      : QStringLiteral("Error while writing: ") + sslErrors());
        return false;
    }
    // The write notifier stays on only while the socket was full, so an idle connection is not
    // woken by a writable socket.
    want(true, blocked);
    if (written > 0) {
        QPointer<TlsClientConnection> self(this);
        Q_EMIT bytesWritten(written);
        if (!self || _state != State::Encrypted)
            return false;
    }
    return true;
}

bool TlsClientConnection::readSome()
{
    // 16384 bytes is the largest plaintext a single TLS record holds.
    char buffer[16384];
    int read = 0;
    bool ended = false;
    QString failure;
    while (read < readPerActivation) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(_ssl, buffer, sizeof buffer);
        if (n > 0) {
            _in.append(buffer, n);
            read += n;
            continue;
        }
        const int savedErrno = errno;
        const int error = SSL_get_error(_ssl, n);
        if (error == SSL_ERROR_WANT_READ)
            break;
        if (error == SSL_ERROR_WANT_WRITE) {
            want(true, true);
            break;
        }
        // An end without close_notify, where the socket reports EOF with errno 0 and no queued
        // error, is taken as an ordinary end of the connection.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0 && ERR_peek_error() == 0))
            ended = true;
        else
            failure = error == SSL_ERROR_SYSCALL && savedErrno ? kivStrerror(savedErrno)
                                                               : QStringLiteral("Error while reading: ") + sslErrors();
        break;
    }
    // What OpenSSL holds already decrypted wakes no notifier.
    if (read >= readPerActivation && SSL_has_pending(_ssl))
        QMetaObject::invokeMethod(this, &TlsClientConnection::activity, Qt::QueuedConnection);
    // Data already read is delivered through readyRead before an error or the end is reported.
    QPointer<TlsClientConnection> self(this);
    if (read > 0) {
        Q_EMIT readyRead();
        if (!self || _state != State::Encrypted)
            return false;
    }
    if (!failure.isEmpty()) {
        fail(failure);
        return false;
    }
    if (ended) {
        closeNow();
        Q_EMIT disconnected();
        return false;
    }
    return true;
}

void TlsClientConnection::write(const QByteArray& bytes)
{
    // After close, writes are dropped. Before the handshake they are only queued; drive flushes
    // them once the connection is Encrypted.
    if (_state == State::Closed || bytes.isEmpty())
        return;
    _out += bytes;
    if (_state == State::Encrypted)
        want(true, true);
}

QByteArray TlsClientConnection::readAll()
{
    QByteArray bytes;
    // The swap hands over the buffer and leaves _in empty for the next readyRead.
    bytes.swap(_in);
    return bytes;
}

void TlsClientConnection::close()
{
    if (_state == State::Encrypted) {
        // Best effort: the socket does not wait for the peer's answer.
        ERR_clear_error();
        // SSL_shutdown is called once and its result is not checked. The error queue is cleared
        // afterwards so that nothing is left behind for the next OpenSSL call on this thread.
        SSL_shutdown(_ssl);
        ERR_clear_error();
    }
    closeNow();
}

void TlsClientConnection::abort()
{
    closeNow();
}

void TlsClientConnection::fail(const QString& reason)
{
    // The error text is set and the connection closed before the signal, so receivers see
    // errorString() and the Closed state.
    _error = reason;
    closeNow();
    Q_EMIT errorOccurred(reason);
}

void TlsClientConnection::closeNow()
{
    // An aborted lookup delivers no result; the id reset also makes hostFound ignore anything
    // still queued.
    if (_lookupId >= 0) {
        QHostInfo::abortHostLookup(_lookupId);
        _lookupId = -1;
    }
    // The notifiers go before their descriptor; one of them may be the sender of this call.
    for (QSocketNotifier** notifier : {&_readNotifier, &_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
    // The SSL object is freed while its descriptor is still open, and _fd is reset only after
    // that.
    if (_ssl) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    // _peer and _error survive closing, so they can still be read after the connection ends.
    _fd.reset();
    _state = State::Closed;
}

void TlsClientConnection::want(bool read, bool write)
{
    // Before the connect and after closeNow the notifiers are null, so this call then does
    // nothing.
    if (_readNotifier)
        _readNotifier->setEnabled(read);
    if (_writeNotifier)
        _writeNotifier->setEnabled(write);
}

} // namespace kiv
