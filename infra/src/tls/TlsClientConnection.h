#pragma once
// A TLS client connection on a shared client context: looks the host up, connects to its
// addresses in turn, makes the handshake on a non-blocking socket driven by the event loop of
// the thread it lives in, and judges the peer as the configuration's sockets do (handshake
// errors through getIgnoredSslErrors, the host name, our own certificate, the verifier).

#include "runtime/KivInfraExport.h"
#include "platform/UniqueFd.h"
#include "tls/TlsClientContext.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

class QHostInfo;
class QSocketNotifier;

namespace kiv {

class Logger;

class KIV_INFRA_EXPORT TlsClientConnection : public QObject, private TlsPeerCheck {
    Q_OBJECT

public:
    TlsClientConnection(std::shared_ptr<TlsClientContext> context, const Logger& logger, QObject* parent = nullptr);
    // Closes a connection still open at once, without a signal.
    ~TlsClientConnection() override;

    // Starts once the event loop is back: connected() or errorOccurred() follows.
    void connectToHost(const QString& host, quint16 port);
    // Sent once connected, in order.
    void write(const QByteArray& bytes);
    qint64 bytesAvailable() const { return _in.size(); }
    QByteArray readAll();
    // Sends close_notify when it can and closes; no signal follows.
    void close();
    // Closes at once; no signal follows.
    void abort();

    // The peer's certificate once the handshake brought one, kept after the connection ends.
    const TCertContext& peerCertificate() const { return _peer; }
    const QString& errorString() const { return _error; }

    // Whether a certificate names the host as a TLS client checks it: an address by an address
    // entry; a name (or an address as text) by a common name or a DNS entry, where a "*" may
    // stand for the whole first label or its end, never for an address.
    static bool matchesHost(X509* cert, const QString& host);

Q_SIGNALS:
    // The handshake is through and the peer accepted.
    void connected();
    void readyRead();
    void bytesWritten(qint64 bytes);
    // The peer ended the connection.
    void disconnected();
    void errorOccurred(const QString& reason);

private Q_SLOTS:
    void hostFound(const QHostInfo& info);
    void activity();

private:
    enum class State { Idle, LookingUp, Connecting, Handshaking, Encrypted, Closed };

    void start();
    // Connects to the next address; the error of the last one tried when none is left.
    void connectNext(const QString& previousError = QString());
    void startHandshake();
    void drive();
    void verifyError(int code, int depth) override;
    bool acceptPeer(X509* peer, STACK_OF(X509)* presented) override;
    // false when a receiver closed or deleted the connection.
    bool flush();
    bool readSome();
    void fail(const QString& reason);
    void closeNow();
    void want(bool read, bool write);

    std::shared_ptr<TlsClientContext> _context;
    const Logger& _logger;
    QString _host;
    quint16 _port = 0;
    QList<QHostAddress> _addresses;
    int _lookupId = -1;
    UniqueFd _fd;
    SSL* _ssl = nullptr;
    // What the chain check found wrong: verification code and position in the chain.
    std::vector<std::pair<int, int>> _verifyErrors;
    // Why the peer was refused during the handshake.
    QString _refusal;
    QSocketNotifier* _readNotifier = nullptr;
    QSocketNotifier* _writeNotifier = nullptr;
    State _state = State::Idle;
    QByteArray _out;
    QByteArray _in;
    TCertContext _peer;
    QString _error;
};

} // namespace kiv
