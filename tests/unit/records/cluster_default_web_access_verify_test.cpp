/*
 * Tests ClusterDefaultWebAccess::verify on port and TLS settings and reports its first error as
 * text. Certificates and keys come from the shared PEM sample helpers. The table of cases pins the
 * order of the checks: distinct ports first, then a certificate and key given together, then the
 * certificate's PEM block, the key's block and kind, the certificate's structure, and finally its
 * validity window. A key is not checked against its certificate.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jixshared/records/cluster_default_web_access.hpp"
#include "jixshared/util/error.hpp"
#include "tests/support/pem_samples.hpp"

namespace jix {
namespace {

using testing::cert_pem;
using testing::key_pem;
using testing::make_key;

// Returns the message of the Error that verify throws, or "(valid)" if it does not throw; the
// cluster id is fixed at 1.
std::string cluster_access_verify_error(std::optional<std::string> cert, std::optional<std::string> key,
                                        std::uint16_t http = 80, std::uint16_t https = 443) {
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
    // Has the PEM framing but a body that does not parse as a certificate.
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
    for (const auto& c : cases) EXPECT_EQ(cluster_access_verify_error(c.cert, c.key, c.http), c.error) << c.what;
}

TEST(ClusterDefaultWebAccessVerify, AcceptsTheSigningKeyKinds) {
    const std::string cert = cert_pem(-60, 3600);
    const auto rsa = make_key("RSA");
    const auto p384 = make_key("EC", "P-384");
    const auto ed25519 = make_key("ED25519");
    const auto k256 = make_key("EC", "secp256k1");
    // The second argument to key_pem selects the older formats, PKCS#1 for RSA and SEC1 for EC, as
    // the case labels say.
    EXPECT_EQ(cluster_access_verify_error(cert, key_pem(rsa.get(), true)), "(valid)") << "PKCS#1";
    EXPECT_EQ(cluster_access_verify_error(cert, key_pem(rsa.get())), "(valid)") << "PKCS#8 RSA";
    EXPECT_EQ(cluster_access_verify_error(cert, key_pem(p384.get(), true)), "(valid)") << "SEC1";
    EXPECT_EQ(cluster_access_verify_error(cert, key_pem(ed25519.get())), "(valid)") << "Ed25519";
    // secp256k1 is an EC curve that is refused where P-256 and P-384 are accepted.
    EXPECT_EQ(cluster_access_verify_error(cert, key_pem(k256.get())), "Unsupported SSL private key")
        << "curve TLS cannot sign with";
}

}  // namespace
}  // namespace jix
