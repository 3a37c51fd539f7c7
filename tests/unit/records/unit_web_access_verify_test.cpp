/*
 * Tests UnitWebAccess::verify, which checks a unit's hostname pattern, its optional exclusion
 * pattern and its optional certificate and key, and throws an Error naming the first failure. The
 * table fixes the order of the checks. First come the hostname and the exclusion, then the rule
 * that certificate and key come together, then the certificate's PEM and the key's PEM and type.
 * The certificate's structure follows, and its validity dates come last.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jixshared/records/unit_web_access.hpp"
#include "jixshared/util/error.hpp"
#include "tests/support/pem_samples.hpp"

namespace jix {
namespace {

using testing::cert_pem;
using testing::key_pem;
using testing::make_key;

// Returns the Error message, or (valid) when verify throws nothing.
std::string unit_access_verify_error(std::string hostname, std::optional<std::string> exclude,
                                     std::optional<std::string> cert, std::optional<std::string> key) {
    UnitWebAccess web_access;
    web_access.unit_id = 1;
    web_access.hostname = std::move(hostname);
    web_access.hostname_exclude = std::move(exclude);
    web_access.ssl_cert = std::move(cert);
    web_access.ssl_key = std::move(key);
    try {
        web_access.verify();
    } catch (const Error& e) {
        return e.message();
    }
    return "(valid)";
}

TEST(UnitWebAccessVerify, ChecksRunInTheirOrder) {
    // The arguments are the start and end of validity in seconds from now, so this certificate
    // runs from an hour ago to an hour ahead.
    const std::string valid_cert = cert_pem(-3600, 3600);
    const auto ec = make_key("EC", "P-256");
    const std::string valid_key = key_pem(ec.get());
    // A PEM block whose content is not a certificate: it passes the PEM check and fails only the
    // structure check.
    const std::string garbage_cert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
    // A well-formed key of a type that verify does not accept.
    const std::string unsupported_key = key_pem(make_key("ED448").get());
    constexpr const char* INCOMPLETE = "Incomplete SSL configuration - both certificate and key are required";

    struct Case {
        const char* what;
        std::string hostname;
        std::optional<std::string> exclude;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        std::string error;
    };
    // An empty hostname with no certificate is valid. Patterns use a regex dialect without
    // look-ahead. The key is not matched against the certificate: the last case pairs an unrelated
    // EC key with the certificate and passes.
    const Case cases[] = {
        {"hostname first", "(", "[", "not pem", std::nullopt, "Invalid hostname format"},
        {"look-ahead is not in the dialect", "(?=app)", std::nullopt, std::nullopt, std::nullopt,
         "Invalid hostname format"},
        {"exclusion next", "^app\\.example\\.com$", "[", "not pem", std::nullopt, "Invalid hostname_exclude format"},
        {"empty hostname, nothing else", "", std::nullopt, std::nullopt, std::nullopt, "(valid)"},
        {"certificate only, before any parsing", ".*", std::nullopt, "not pem", std::nullopt, INCOMPLETE},
        {"key only", ".*", std::nullopt, std::nullopt, valid_key, INCOMPLETE},
        {"certificate before key", ".*", std::nullopt, "not pem", "not pem", "Invalid SSL certificate"},
        {"no key block", ".*", std::nullopt, valid_cert, valid_cert, "Invalid SSL private key"},
        {"unsupported key", ".*", std::nullopt, valid_cert, unsupported_key, "Unsupported SSL private key"},
        {"key checked before the certificate's structure", ".*", std::nullopt, garbage_cert, unsupported_key,
         "Unsupported SSL private key"},
        {"certificate structure", ".*", std::nullopt, garbage_cert, valid_key, "Invalid X.509 certificate structure"},
        {"expired", ".*", std::nullopt, cert_pem(-7200, -3600), valid_key, "SSL certificate has expired"},
        {"not yet valid", ".*", std::nullopt, cert_pem(3600, 7200), valid_key, "SSL certificate is not yet valid"},
        {"unrelated but well-formed key", "^a$", "^admin\\.", valid_cert, valid_key, "(valid)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unit_access_verify_error(c.hostname, c.exclude, c.cert, c.key), c.error) << c.what;
}

}  // namespace
}  // namespace jix
