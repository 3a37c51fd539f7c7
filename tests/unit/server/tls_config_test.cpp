// The TLS context built from the configured certificate and key files, for what the start-up tests over a real
// process do not reach: key kinds a TLS server would serve but cannot sign with as configured.
#include "corvane/server/tls_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "jixshared/util/error.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/pem_samples.hpp"

namespace corvane {
namespace {

using jix::testing::cert_pem_for;
using jix::testing::key_pem;
using jix::testing::make_key;

std::string build_error(const jix::testing::TempDir& dir, EVP_PKEY* key) {
    const auto cert_path = (dir.path() / "cert.pem").string();
    const auto key_path = (dir.path() / "key.pem").string();
    std::ofstream(cert_path) << cert_pem_for(key, 1'700'000'000, 4'000'000'000);
    std::ofstream(key_path) << key_pem(key);
    try {
        build_tls_context(cert_path, key_path);
    } catch (const jix::Error& e) {
        return e.message();
    }
    return "(built)";
}

TEST(TlsContext, ServesOnlyKeysTlsCanSignWith) {
    jix::testing::TempDir dir;
    EXPECT_EQ(build_error(dir, make_key("ED25519").get()), "(built)");
    EXPECT_EQ(build_error(dir, make_key("EC", "P-384").get()), "(built)");
    EXPECT_EQ(build_error(dir, make_key("ED448").get()), "Failed to build TLS config: unsupported key type ED448");
    EXPECT_EQ(build_error(dir, make_key("EC", "secp256k1").get()),
              "Failed to build TLS config: unsupported elliptic curve secp256k1");
}

}  // namespace
}  // namespace corvane
