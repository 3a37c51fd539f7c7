#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "jixshared/records/cluster_default_web_access.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey make_key(const char* type, const char* curve = nullptr) {
    Pkey key(curve                             ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
             : std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048})
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

std::string to_pem(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (write(bio.get()) != 1) throw std::runtime_error("PEM write failed");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// PKCS#8 ("PRIVATE KEY"), or the key type's own traditional form ("RSA PRIVATE KEY", "EC PRIVATE KEY").
std::string key_pem(EVP_PKEY* key, bool traditional = false) {
    return to_pem([&](BIO* bio) {
        return traditional ? PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                           : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// A self-signed certificate valid from now + `from` to now + `until` seconds.
std::string cert_pem(std::int64_t from, std::int64_t until) {
    const auto key = make_key("EC", "P-256");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    const std::int64_t now = now_unix();
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now + from));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(now + until));
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("edge.test"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");
    return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string verify_error(std::optional<std::string> cert, std::optional<std::string> key, std::uint16_t http = 80,
                         std::uint16_t https = 443) {
    ClusterDefaultWebAccess settings;
    settings.cluster_id = 1;
    settings.http_port = http;
    settings.https_port = https;
    settings.ssl_cert = std::move(cert);
    settings.ssl_key = std::move(key);
    try {
        settings.verify();
    } catch (const Error& e) {
        return e.message();
    }
    return "(valid)";
}

TEST(ClusterDefaultWebAccessVerify, ChecksRunInTheirOrder) {
    const std::string valid_cert = cert_pem(-3600, 3600);
    const auto ec = make_key("EC", "P-256");
    const std::string valid_key = key_pem(ec.get());
    const std::string garbage_cert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
    const std::string unsupported_key = key_pem(make_key("ED448").get());

    struct Case {
        const char* what;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        std::uint16_t http;
        std::string error;
    };
    const Case cases[] = {
        {"ports before anything", "not pem", std::nullopt, 443,
         "HTTP port (443) and HTTPS port (443) must not be the same"},
        {"nothing given", std::nullopt, std::nullopt, 80, "(valid)"},
        {"port 0 is not checked", std::nullopt, std::nullopt, 0, "(valid)"},
        {"certificate only", valid_cert, std::nullopt, 80,
         "Incomplete SSL configuration - both certificate and key are required"},
        {"key only", std::nullopt, valid_key, 80,
         "Incomplete SSL configuration - both certificate and key are required"},
        {"no certificate block", "not pem", valid_key, 80, "Invalid SSL certificate"},
        {"no key block", valid_cert, valid_cert, 80, "Invalid SSL private key"},
        {"unsupported key", valid_cert, unsupported_key, 80, "Unsupported SSL private key"},
        {"key checked before the certificate's structure", garbage_cert, unsupported_key, 80,
         "Unsupported SSL private key"},
        {"certificate structure", garbage_cert, valid_key, 80, "Invalid X.509 certificate structure"},
        {"expired one second ago", cert_pem(-3600, -1), valid_key, 80, "SSL certificate has expired"},
        {"not yet valid", cert_pem(3600, 7200), valid_key, 80, "SSL certificate is not yet valid"},
        {"expiry reported before not-yet-valid", cert_pem(3600, -3600), valid_key, 80, "SSL certificate has expired"},
        {"unrelated but well-formed key", valid_cert, valid_key, 80, "(valid)"},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_error(c.cert, c.key, c.http), c.error) << c.what;
}

TEST(ClusterDefaultWebAccessVerify, AcceptsTheSigningKeyKinds) {
    const std::string cert = cert_pem(-60, 3600);
    const auto rsa = make_key("RSA");
    const auto p384 = make_key("EC", "P-384");
    const auto ed25519 = make_key("ED25519");
    const auto k256 = make_key("EC", "secp256k1");
    EXPECT_EQ(verify_error(cert, key_pem(rsa.get(), true)), "(valid)") << "PKCS#1";
    EXPECT_EQ(verify_error(cert, key_pem(rsa.get())), "(valid)") << "PKCS#8 RSA";
    EXPECT_EQ(verify_error(cert, key_pem(p384.get(), true)), "(valid)") << "SEC1";
    EXPECT_EQ(verify_error(cert, key_pem(ed25519.get())), "(valid)") << "Ed25519";
    EXPECT_EQ(verify_error(cert, key_pem(k256.get())), "Unsupported SSL private key") << "curve TLS cannot sign with";
}

}  // namespace
}  // namespace jix
