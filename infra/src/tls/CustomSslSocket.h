#pragma once

#include "runtime/KivInfraExport.h"

#include <QList>
#include <QSharedPointer>
#include <QSslError>
#include <QSslSocket>

namespace kiv {

class CertificateVerifier;
class Logger;

// A TLS socket that filters the handshake errors that may be ignored, refuses a peer showing
// our own certificate, asks its verifier about the peer's chain, and only then announces
// connectionEncrypted().
class KIV_INFRA_EXPORT CustomSslSocket : public QSslSocket {
    Q_OBJECT

public:
    explicit CustomSslSocket(const Logger& logger);
    CustomSslSocket(QObject* parent, const Logger& logger);
    ~CustomSslSocket() override;

    virtual void wireSlots();
    void setSecurityHelper(const QSharedPointer<CertificateVerifier>& helper) { _securityHelper = helper; }
    const QSharedPointer<CertificateVerifier>& securityHelper() const { return _securityHelper; }

Q_SIGNALS:
    void connectionEncrypted();

public Q_SLOTS:
    void sslErrorsSlot(const QList<QSslError>& errors);
    void encryptedSlot();

private:
    void refuse(const QString& reason);

    QSharedPointer<CertificateVerifier> _securityHelper;
    const Logger& _logger;
};

} // namespace kiv
