#include "jixshared/util/pem.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jixshared/util/error.hpp"
#include "tests/support/pem_samples.hpp"

namespace jix::pem {
namespace {

using testing::cert_pem_for;
using testing::key_pem;
using testing::make_key;

constexpr std::int64_t not_before = 1'700'000'000;
constexpr std::int64_t not_after = 1'800'000'000;
const std::string malformed_block = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
const std::string undecodable_cert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";

// The thrown reason, or "(none)".
template <typename F>
std::string reason_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "(none)";
}

TEST(PemCheckCertificateAndKey, ReportsTheFirstFailedCheckInItsOrder) {
    const auto ec = make_key("EC", "P-256");
    const std::string cert = cert_pem_for(ec.get(), not_before, not_after);
    const std::string key = key_pem(ec.get());
    const std::string ed448_key = key_pem(make_key("ED448").get());
    const std::string other_key = key_pem(make_key("RSA").get());

    struct Case {
        const char* what;
        std::string cert;
        std::string key;
        std::int64_t now;
        std::optional<Fault> fault;
    };
    const Case cases[] = {
        {"valid", cert, key, not_before + 1, std::nullopt},
        {"lower bound is valid", cert, key, not_before, std::nullopt},
        {"upper bound is valid", cert, key, not_after, std::nullopt},
        {"a key of another certificate passes", cert, other_key, not_before, std::nullopt},
        {"text before the certificate is skipped", "subject=edge.test\n" + cert, key, not_before, std::nullopt},
        {"a key before a malformed block is still the key", cert, key + malformed_block, not_before, std::nullopt},
        {"no certificate block", key, key, not_before, Fault::no_certificate},
        {"certificate checked before the key", "not pem", "not pem", not_before, Fault::no_certificate},
        {"malformed block before the certificate", malformed_block + cert, key, not_before, Fault::no_certificate},
        {"no key block", cert, cert, not_before, Fault::no_private_key},
        {"malformed block before the key", cert, malformed_block + key, not_before, Fault::no_private_key},
        {"key kind TLS cannot sign with", cert, ed448_key, not_before, Fault::unsupported_key},
        {"key checked before the certificate's structure", undecodable_cert, ed448_key, not_before,
         Fault::unsupported_key},
        {"certificate structure", undecodable_cert, key, not_before, Fault::malformed_certificate},
        {"one second after the end", cert, key, not_after + 1, Fault::expired},
        {"one second before the start", cert, key, not_before - 1, Fault::not_yet_valid},
    };
    for (const auto& c : cases) {
        const auto problem = check_certificate_and_key(c.cert, c.key, c.now);
        EXPECT_EQ(problem ? std::optional(problem->fault) : std::nullopt, c.fault) << c.what;
        if (problem) {
            EXPECT_FALSE(problem->reason.empty()) << c.what;
        }
    }
}

TEST(PemCheckCertificateAndKey, ExpiryIsReportedBeforeNotYetValid) {
    const auto ec = make_key("EC", "P-256");
    const std::string inverted = cert_pem_for(ec.get(), not_after, not_before);
    const auto problem = check_certificate_and_key(inverted, key_pem(ec.get()), (not_before + not_after) / 2);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->fault, Fault::expired);
}

TEST(PemSigningKey, AcceptsWhatTlsSignsWithAndNamesWhatItRefuses) {
    const auto rsa = make_key("RSA");
    const auto ec = make_key("EC", "P-384");
    struct Case {
        const char* what;
        std::string pem;
        std::string reason;
    };
    const Case cases[] = {
        {"PKCS#1", key_pem(rsa.get(), true), "(none)"},
        {"PKCS#8 RSA", key_pem(rsa.get()), "(none)"},
        {"SEC1", key_pem(ec.get(), true), "(none)"},
        {"PKCS#8 EC", key_pem(ec.get()), "(none)"},
        {"P-521", key_pem(make_key("EC", "P-521").get()), "(none)"},
        {"Ed25519", key_pem(make_key("ED25519").get()), "(none)"},
        {"Ed448", key_pem(make_key("ED448").get()), "unsupported key type ED448"},
        {"secp256k1", key_pem(make_key("EC", "secp256k1").get()), "unsupported elliptic curve secp256k1"},
    };
    for (const auto& c : cases) {
        const auto block = first_private_key_block(c.pem);
        ASSERT_TRUE(block) << c.what;
        EXPECT_EQ(reason_of([&] { signing_key(*block); }), c.reason) << c.what;
    }
}

TEST(PemCertificateChain, KeepsEveryCertificateInOrderAndSkipsOtherBlocks) {
    const auto first = make_key("EC", "P-256");
    const auto second = make_key("EC", "P-256");
    const std::string text = key_pem(second.get()) + cert_pem_for(first.get(), not_before, not_after) +
                             "between the blocks\n" + cert_pem_for(second.get(), not_before, not_after);
    const auto chain = certificate_chain(text);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(reason_of([&] { check_key_matches(chain[0].get(), first.get()); }), "(none)");
    EXPECT_EQ(reason_of([&] { check_key_matches(chain[1].get(), second.get()); }), "(none)");
    EXPECT_EQ(reason_of([&] { check_key_matches(chain[0].get(), second.get()); }), "key values mismatch");

    EXPECT_TRUE(certificate_chain(key_pem(first.get())).empty());
    EXPECT_NE(reason_of([&] { certificate_chain(text + malformed_block); }), "(none)");
    EXPECT_NE(reason_of([&] { certificate_chain(undecodable_cert); }), "(none)");
}

TEST(PemFirstPrivateKeyBlock, TakesTheFirstOfTwoKeys) {
    const auto first = make_key("EC", "P-256");
    const auto second = make_key("EC", "P-256");
    const std::string cert = cert_pem_for(first.get(), not_before, not_after);
    const auto block = first_private_key_block(key_pem(first.get(), true) + key_pem(second.get()));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->label, "EC PRIVATE KEY");
    const auto key = signing_key(*block);
    const auto chain = certificate_chain(cert);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(reason_of([&] { check_key_matches(chain[0].get(), key.get()); }), "(none)");
}

}  // namespace
}  // namespace jix::pem
