#include "corvane/server/tls_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "jixshared/util/error.hpp"
#include "jixshared/util/pem.hpp"

namespace corvane {

namespace {

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, for ECDSA (and Ed25519) and for RSA certificates.
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

enum class ReadFailure { open, read };

// The whole file, or the failure and its errno.
struct FileText {
    std::string text;
    ReadFailure failure = ReadFailure::open;
    int err = 0;
};

FileText read_file(const std::string& path) {
    FileText out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.err = errno;
        return out;
    }
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.err = errno;
            out.failure = ReadFailure::read;
            break;
        }
        if (n == 0) break;
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<jix::pem::Certificate> read_cert_chain(const std::string& path) {
    auto file = read_file(path);
    if (file.err != 0) {
        if (file.failure == ReadFailure::open)
            throw jix::Error(
                fmt::format("Failed to read SSL cert file '{}': {}", path, jix::os_error(file.err).message()));
        throw jix::Error(
            fmt::format("Failed to parse SSL cert file '{}': {}", path, jix::os_error(file.err).message()));
    }
    try {
        return jix::pem::certificate_chain(file.text);
    } catch (const jix::Error& e) {
        throw jix::Error(fmt::format("Failed to parse SSL cert file '{}': {}", path, e.message()));
    }
}

// The first private key block of the file, still encoded. The key itself is loaded with the TLS configuration.
jix::pem::Block read_key_block(const std::string& path) {
    auto file = read_file(path);
    if (file.err != 0)
        throw jix::Error(fmt::format("Failed to read SSL key file '{}': {}", path, jix::os_error(file.err).message()));
    std::optional<jix::pem::Block> block;
    try {
        block = jix::pem::first_private_key_block(file.text);
    } catch (const jix::Error& e) {
        throw jix::Error(fmt::format("Failed to read SSL key file '{}': {}", path, e.message()));
    }
    if (!block) throw jix::Error(fmt::format("Failed to read SSL key file '{}': no private key found", path));
    return std::move(*block);
}

}  // namespace

boost::asio::ssl::context build_tls_context(const std::string& cert_path, const std::string& key_path) {
    const auto chain = read_cert_chain(cert_path);
    const auto key_block = read_key_block(key_path);

    auto fail = [](const char* fallback) {
        return jix::Error("Failed to build TLS config: " + jix::pem::library_reason(fallback));
    };
    if (chain.empty()) {
        ERR_clear_error();
        throw jix::Error("Failed to build TLS config: no certificate found");
    }
    // The key the context serves is held to the same test as a certificate given for a web front: one TLS can sign
    // with. It is matched to the certificate here, before the context takes it: the context would silently drop a
    // key of another certificate.
    jix::pem::PrivateKey key;
    try {
        key = jix::pem::signing_key(key_block);
        jix::pem::check_key_matches(chain.front().get(), key.get());
    } catch (const jix::Error& e) {
        throw jix::Error("Failed to build TLS config: " + e.message());
    }

    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) throw fail("cannot set the TLS versions");
    // TLS 1.2 offers only suites with forward secrecy and authenticated encryption; TLS 1.3 has only such suites
    // and keeps the library's list.
    if (SSL_CTX_set_cipher_list(native, TLS12_CIPHERS) != 1) throw fail("cannot set the TLS 1.2 cipher suites");
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) throw fail("certificate not accepted");
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) throw fail("chain certificate not accepted");
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) throw fail("private key not accepted");
    if (SSL_CTX_check_private_key(native) != 1) throw fail("private key does not match the certificate");
    return ctx;
}

}  // namespace corvane
