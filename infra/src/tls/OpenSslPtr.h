/*
 * Wraps OpenSSL's free functions in std::unique_ptr deleters, so each library object is released
 * once, on every return path. The deleter takes its free function as a template argument and holds
 * no state.
 */
#pragma once
// Owning pointers for the OpenSSL objects used inside the library (not exported).

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kiv {

// Free is bound at compile time, so the deleter is empty and each pointer type stays the size of a
// raw pointer.
template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};

// BIO_free_all also frees any BIOs chained after this one.
inline void freeBio(BIO* b) { BIO_free_all(b); }
inline void freeOpenSslString(char* s) { OPENSSL_free(s); }
inline void freeUtf8(unsigned char* s) { OPENSSL_free(s); }

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, freeBio>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, OpenSslDeleter<X509_CRL, X509_CRL_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslDeleter<PKCS12, PKCS12_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using OpenSslStringPtr = std::unique_ptr<char, OpenSslDeleter<char, freeOpenSslString>>;
using Utf8Ptr = std::unique_ptr<unsigned char, OpenSslDeleter<unsigned char, freeUtf8>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Frees every certificate in the stack, then the stack itself.
inline void freeX509Stack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), freeX509Stack>>;

// A read-only memory BIO over bytes that outlive it.
inline BioPtr memoryBio(const void* data, int size)
{
    // BIO_new_mem_buf gives null when allocation fails, and callers check for that before use.
    return BioPtr(BIO_new_mem_buf(data, size));
}

} // namespace kiv
