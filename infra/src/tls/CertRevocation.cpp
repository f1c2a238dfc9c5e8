/*
 * Checks each certificate of a chain against the revocation lists held in the machine's "CA" and
 * "CRL" stores. verifyRevocation gathers issuer candidates (the chain first, then the store "CA")
 * and every list of both stores. For each certificate it finds the issuer, picks that issuer's
 * newest list whose signature the issuer's key confirms, and looks the certificate up in it.
 * Confirmed signatures are remembered process-wide by list object and issuer key digest, so lists
 * shared across opens of a store are verified once.
 */
#include "tls/CertRevocation.h"

#include "tls/OpenSslPtr.h"

#include <QByteArray>
#include <QMutex>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <iterator>
#include <map>
#include <memory>

namespace kiv {

QString RevocationStatus::errorText(Error error)
{
    // A value outside the enum falls through to an empty string.
    switch (error) {
    case NoError: return QStringLiteral("The revocation status of the certificate is good");
    case NoRevocationCheck: return QStringLiteral("The revocation function was unable to check revocation for the certificate");
    case Revoked: return QStringLiteral("The certificate is revoked");
    case RevocationOffline: return QStringLiteral("The revocation function was unable to check revocation because the revocation server was offline");
    }
    return QString();
}

namespace {

X509* findIssuer(X509* cert, const QList<TCertContext>& candidates)
{
    // The certificate itself is skipped both by pointer and by content, so a copy of it cannot
    // pass as its own issuer. The first match wins, and the chain comes before store certificates,
    // so an issuer in the chain is preferred.
    for (const TCertContext& c : candidates)
        if (c.get() != cert && X509_cmp(c.get(), cert) != 0 && X509_check_issued(c.get(), cert) == X509_V_OK)
            return c.get();
    return nullptr;
}

// Which key confirmed each list's signature: the lists of the machine's stores are read once
// and shared, so each is checked once per issuer key instead of at every handshake. An entry
// counts only while its list still lives.
class ConfirmedLists {
public:
    static ConfirmedLists& instance()
    {
        static ConfirmedLists lists;
        return lists;
    }
    bool confirmed(const CrlPtr& crl, const QByteArray& keyDigest)
    {
        QMutexLocker lock(&_mutex);
        const auto it = _lists.find(crl.get());
        // The weak pointer must still lock to this very list. A freed list whose address now holds
        // a new list yields an expired or different pointer and does not count.
        return it != _lists.end() && it->second.list.lock() == crl && it->second.keyDigest == keyDigest;
    }
    void confirm(const CrlPtr& crl, const QByteArray& keyDigest)
    {
        QMutexLocker lock(&_mutex);
        // Expired entries are swept only once 256 are held; entries whose lists still live stay.
        if (_lists.size() >= 256) {
            for (auto it = _lists.begin(); it != _lists.end();)
                it = it->second.list.expired() ? _lists.erase(it) : std::next(it);
        }
        _lists[crl.get()] = Entry{crl, keyDigest};
    }

private:
    struct Entry {
        std::weak_ptr<X509_CRL> list;
        QByteArray keyDigest;
    };
    QMutex _mutex;
    std::map<const X509_CRL*, Entry> _lists;
};

bool signatureConfirmed(const CrlPtr& crl, X509* issuer)
{
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Without the issuer's key or its digest the list counts as unconfirmed.
    if (!key || X509_pubkey_digest(issuer, EVP_sha256(), md, &length) != 1)
        return false;
    // The SHA-256 of the issuer's public key names the key, so the same list checked under another
    // key is verified again and replaces the entry.
    const QByteArray digest(reinterpret_cast<const char*>(md), int(length));
    if (ConfirmedLists::instance().confirmed(crl, digest))
        return true;
    if (X509_CRL_verify(crl.get(), key) != 1)
        return false;
    ConfirmedLists::instance().confirm(crl, digest);
    return true;
}

// The newest list of that issuer whose signature the issuer's key confirms.
X509_CRL* findCrl(X509* cert, X509* issuer, const std::vector<CrlPtr>& crls)
{
    X509_CRL* best = nullptr;
    for (const CrlPtr& crl : crls) {
        // Lists are first matched by issuer name; the signature check then ties them to this
        // issuer's key.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0)
            continue;
        if (!signatureConfirmed(crl, issuer))
            continue;
        // Newest by last update; with equal times the first list seen stays.
        if (!best || ASN1_TIME_compare(X509_CRL_get0_lastUpdate(crl.get()), X509_CRL_get0_lastUpdate(best)) > 0)
            best = crl.get();
    }
    // Failed signature checks leave entries on the OpenSSL error queue, cleared here.
    ERR_clear_error();
    return best;
}

int reasonCode(X509_REVOKED* entry)
{
    int critical = 0;
    // Without the reason extension the code is 0.
    auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr));
    if (!reason)
        return 0;
    long value = ASN1_ENUMERATED_get(reason);
    ASN1_ENUMERATED_free(reason);
    return static_cast<int>(value);
}

} // namespace

bool verifyRevocation(const QList<TCertContext>& chain, RevocationStatus& status)
{
    status = RevocationStatus();
    CertStore caStore(QStringLiteral("CA"), CertStore::SystemStore);
    CertStore crlStore(QStringLiteral("CRL"), CertStore::SystemStore);
    QList<TCertContext> candidates = chain;
    std::vector<CrlPtr> crls;
    // A store that cannot be opened adds nothing, and a certificate left without a list then
    // reports NoRevocationCheck.
    if (caStore.open()) {
        candidates.append(caStore.certificates());
        crls = caStore.crls();
    }
    if (crlStore.open()) {
        std::vector<CrlPtr> more = crlStore.crls();
        crls.insert(crls.end(), more.begin(), more.end());
    }

    for (int i = 0; i < chain.size(); ++i) {
        X509* cert = chain[i].get();
        // Set before each check so any failure below reports where it stopped.
        status.index = i;
        if (!cert) {
            status.error = RevocationStatus::NoRevocationCheck;
            return false;
        }
        // A self-signed root answers for itself.
        if (X509_check_issued(cert, cert) == X509_V_OK)
            continue;
        X509* issuer = findIssuer(cert, candidates);
        X509_CRL* crl = issuer ? findCrl(cert, issuer, crls) : nullptr;
        if (!crl) {
            status.error = RevocationStatus::NoRevocationCheck;
            return false;
        }
        X509_REVOKED* entry = nullptr;
        // Only the result 1 counts as revoked.
        if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1) {
            status.error = RevocationStatus::Revoked;
            status.reason = reasonCode(entry);
            return false;
        }
        // The age check comes after the lookup, so a stale list still reports a listed certificate
        // as Revoked; a list without a next update never counts as stale.
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        if (next && X509_cmp_current_time(next) < 0) {
            status.error = RevocationStatus::RevocationOffline;
            return false;
        }
    }
    return true;
}

} // namespace kiv
