// The TLS context built from the configured certificate and key files, for what the start-up tests over a real
// process do not reach: key kinds a TLS server would serve but cannot sign with as configured, and the cipher suites
// a handshake may agree on.
#include "corvane/server/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <memory>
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

// The cipher suite a client that offers only `ciphers` (with TLS 1.2; the library's list with TLS 1.3) agrees on
// with `server` over an in-memory pair of sockets, or "" when the handshake fails.
std::string negotiated(boost::asio::ssl::context& server, int version, const char* ciphers) {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(client_ctx.get(), version);
    SSL_CTX_set_max_proto_version(client_ctx.get(), version);
    if (ciphers != nullptr && SSL_CTX_set_cipher_list(client_ctx.get(), ciphers) != 1) return "(unknown suite)";
    const std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(client_ctx.get()), SSL_free);
    const std::unique_ptr<SSL, decltype(&SSL_free)> accepted(SSL_new(server.native_handle()), SSL_free);
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    BIO_new_bio_pair(&client_end, 0, &server_end, 0);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_bio(accepted.get(), server_end, server_end);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(accepted.get());
    bool done[2] = {false, false};
    SSL* ends[2] = {client.get(), accepted.get()};
    for (int round = 0; round < 20 && !(done[0] && done[1]); ++round) {
        for (int i = 0; i < 2; ++i) {
            if (done[i]) continue;
            const int rc = SSL_do_handshake(ends[i]);
            if (rc == 1) {
                done[i] = true;
                continue;
            }
            const int err = SSL_get_error(ends[i], rc);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return "";
            }
        }
    }
    return done[0] && done[1] ? SSL_get_cipher_name(client.get()) : "";
}

TEST(TlsContext, Tls12OffersOnlyForwardSecretAeadSuites) {
    jix::testing::TempDir dir;
    const auto build = [&](EVP_PKEY* key) {
        const auto cert_path = (dir.path() / "cert.pem").string();
        const auto key_path = (dir.path() / "key.pem").string();
        std::ofstream(cert_path) << cert_pem_for(key, 1'700'000'000, 4'000'000'000);
        std::ofstream(key_path) << key_pem(key);
        return build_tls_context(cert_path, key_path);
    };
    auto rsa = build(make_key("RSA").get());
    auto ec = build(make_key("EC", "P-256").get());
    const struct {
        boost::asio::ssl::context* server;
        int version;
        const char* ciphers;
        std::string agreed;
    } cases[] = {
        {&rsa, TLS1_2_VERSION, "AES128-SHA", ""},
        {&rsa, TLS1_2_VERSION, "AES256-GCM-SHA384", ""},
        {&rsa, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", ""},
        {&rsa, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", ""},
        {&rsa, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", ""},
        {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", ""},
        {&rsa, TLS1_2_VERSION, "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {&rsa, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        {&rsa, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        {&ec, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {&rsa, TLS1_3_VERSION, nullptr, "TLS_AES_256_GCM_SHA384"},
        {&ec, TLS1_3_VERSION, nullptr, "TLS_AES_256_GCM_SHA384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ciphers != nullptr ? c.ciphers : "TLS 1.3");
        EXPECT_EQ(negotiated(*c.server, c.version, c.ciphers), c.agreed);
    }
}

}  // namespace
}  // namespace corvane
