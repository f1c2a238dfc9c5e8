#pragma once
// Reading certificates and keys with OpenSSL and reading their fields. Nothing here throws:
// failures are logged through kiv::log_error and give a null or empty result. Certificates
// returned to the caller are the caller's, freed with X509_free.

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <openssl/types.h>

namespace kiv {

// "OpenSSL: " and every error of the calling thread's queue; empties the queue.
KIV_INFRA_EXPORT QString sslErrors();

// A PEM certificate, else a DER one.
KIV_INFRA_EXPORT X509* readCert(const QByteArray& bytes);
KIV_INFRA_EXPORT X509* loadCert(const QString& path);
KIV_INFRA_EXPORT QByteArray convertCertToPEM(const X509* cert);
// The certificate as an OpenSSL object of the caller's (null for a null certificate): Qt's own
// object with one more reference when Qt runs on this process's OpenSSL, else decoded anew.
KIV_INFRA_EXPORT X509* toX509(const QSslCertificate& cert);
// The certificate for Qt's side (null for a null certificate).
KIV_INFRA_EXPORT QSslCertificate fromX509(const X509* cert);

// A PEM private key of any algorithm Qt supports (RSA, EC, DSA); an encrypted one is opened
// with the pass phrase. The key stays in memory only.
KIV_INFRA_EXPORT QSslKey readPrivateKey(const QByteArray& pem, const QByteArray& passPhrase = QByteArray());
// The private key in a PEM file, read with raised privileges once the file passed the key file
// permission check; the bytes read are wiped.
KIV_INFRA_EXPORT QSslKey loadPrivateKey(const QString& path, const QByteArray& passPhrase = QByteArray());
// The private key of PKCS#12 data protected with the given password.
KIV_INFRA_EXPORT QSslKey privateKeyFromPKCS12(const QByteArray& pfx, const QByteArray& password = QByteArray());

// Upper-case hex pairs separated by ":" (SHA-1, as `openssl x509 -fingerprint` prints it).
KIV_INFRA_EXPORT QString getFingerprint(const QSslCertificate& cert);
KIV_INFRA_EXPORT QString getFingerprint(X509* cert);
KIV_INFRA_EXPORT QByteArray getFingerprintAsBytes(const X509* cert);
KIV_INFRA_EXPORT QString fingerprintText(const QByteArray& digest);
KIV_INFRA_EXPORT QString getNameDigest(X509_NAME* name);

// An OID in dotted or name form; the caller frees the object with ASN1_OBJECT_free.
KIV_INFRA_EXPORT ASN1_OBJECT* getObj(const QString& text);
KIV_INFRA_EXPORT QString getOid(const ASN1_OBJECT* obj);
KIV_INFRA_EXPORT bool extKeyUsageContains(const X509* cert, const QString& oid);
KIV_INFRA_EXPORT QString getExtField(X509* cert, ASN1_OBJECT* obj);
KIV_INFRA_EXPORT QString getField(X509_NAME* name, ASN1_OBJECT* obj);
KIV_INFRA_EXPORT QString getSerialNumber(X509* cert);
KIV_INFRA_EXPORT QString serial2QString(ASN1_INTEGER* serial);
KIV_INFRA_EXPORT bool isaCA(X509* cert);
// Validity bounds in UTC; a null certificate gives a null date-time.
KIV_INFRA_EXPORT QDateTime getCreationDate(X509* cert);
KIV_INFRA_EXPORT QDateTime getExpirationDate(X509* cert);
KIV_INFRA_EXPORT QDateTime asn1TimeToDateTime(const ASN1_TIME* time);
KIV_INFRA_EXPORT QString ASN1_STRING2QString(ASN1_STRING* s);

} // namespace kiv
