/*
 * Builds keys and certificates with OpenSSL for tests and turns them into PEM text. make_key
 * generates a key, key_pem serialises it, and cert_pem_for builds a self-signed certificate around
 * it; every PEM string comes out of one memory-BIO helper. cert_pem chains make_key and
 * cert_pem_for for a fresh P-256 key, with a window measured from the current Unix time.
 */
#include "tests/support/pem_samples.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <stdexcept>
#include <string_view>

#include "jixshared/util/clock.hpp"

namespace jix::testing {
namespace {

// Runs `write` against a fresh memory BIO and copies out what it wrote. Any return other than 1
// counts as failure, which is how the PEM writers used here report success.
std::string to_pem(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (write(bio.get()) != 1) throw std::runtime_error("PEM write failed");
    char* data = nullptr;
    // BIO_get_mem_data only points `data` into the BIO's own buffer, so the bytes must be copied
    // into the string before `bio` is freed on return.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* p) const {
    EVP_PKEY_free(p);
}

Pkey make_key(const char* type, const char* curve) {
    // A given curve wins. Otherwise RSA gets an explicit 2048-bit size and every other type takes
    // no parameter, since EVP_PKEY_Q_keygen expects a different argument for each kind.
    Pkey key(curve                             ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
             : std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048})
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

std::string key_pem(EVP_PKEY* key, bool traditional) {
    return to_pem([&](BIO* bio) {
        return traditional ? PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                           : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string cert_pem_for(EVP_PKEY* key, std::int64_t not_before, std::int64_t not_after) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after));
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("edge.test"), -1, -1,
                               0);
    // The issuer is the subject's own name, and the certificate is signed with the key it carries,
    // which makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    // Edwards keys sign with their own digest.
    const bool edwards = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
    if (X509_sign(cert.get(), key, edwards ? nullptr : EVP_sha256()) == 0) throw std::runtime_error("signing failed");
    return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string cert_pem(std::int64_t from, std::int64_t until) {
    const auto key = make_key("EC", "P-256");
    const std::int64_t now = now_unix();
    return cert_pem_for(key.get(), now + from, now + until);
}

}  // namespace jix::testing
