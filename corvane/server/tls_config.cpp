#include "corvane/server/tls_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "jixshared/util/error.hpp"

namespace corvane {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string os_error(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// The reason of the most recent OpenSSL error, and the error queue emptied so the next call starts clean.
std::string openssl_reason(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    std::string reason = fallback;
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        reason = text != nullptr ? text : fmt::format("OpenSSL error {:#x}", code);
    }
    ERR_clear_error();
    return reason;
}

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

struct PemBlock {
    std::string name;
    std::vector<unsigned char> der;
};

// The PEM blocks of a text, or the reader's reason for refusing it.
struct PemRead {
    std::vector<PemBlock> blocks;
    std::optional<std::string> failure;
};

// Every PEM block of `text` in order, text between blocks skipped; stops at the first malformed block.
PemRead pem_blocks(const std::string& text) {
    PemRead out;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        out.failure = openssl_reason("out of memory");
        return out;
    }
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)
                ERR_clear_error();  // no further block: the end of the text
            else
                out.failure = openssl_reason("malformed PEM block");
            return out;
        }
        out.blocks.push_back({name, std::vector<unsigned char>(data, data + len)});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

std::vector<X509Ptr> read_cert_chain(const std::string& path) {
    auto file = read_file(path);
    if (file.err != 0) {
        if (file.failure == ReadFailure::open)
            throw jix::Error(fmt::format("Failed to read SSL cert file '{}': {}", path, os_error(file.err)));
        throw jix::Error(fmt::format("Failed to parse SSL cert file '{}': {}", path, os_error(file.err)));
    }
    auto pem = pem_blocks(file.text);
    if (pem.failure) throw jix::Error(fmt::format("Failed to parse SSL cert file '{}': {}", path, *pem.failure));
    std::vector<X509Ptr> chain;
    for (const auto& block : pem.blocks) {
        if (block.name != "CERTIFICATE") continue;
        const unsigned char* p = block.der.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
        if (!cert)
            throw jix::Error(
                fmt::format("Failed to parse SSL cert file '{}': {}", path, openssl_reason("invalid certificate")));
        chain.push_back(std::move(cert));
    }
    return chain;
}

// The first private key block of the file, still encoded. The key itself is loaded with the TLS configuration.
PemBlock read_key_block(const std::string& path) {
    auto file = read_file(path);
    if (file.err != 0) throw jix::Error(fmt::format("Failed to read SSL key file '{}': {}", path, os_error(file.err)));
    auto pem = pem_blocks(file.text);
    // The reader stops at a malformed block; a key that came before it is still the first key of the file.
    for (auto& block : pem.blocks) {
        if (block.name == "RSA PRIVATE KEY" || block.name == "PRIVATE KEY" || block.name == "EC PRIVATE KEY")
            return std::move(block);
    }
    if (pem.failure) throw jix::Error(fmt::format("Failed to read SSL key file '{}': {}", path, *pem.failure));
    throw jix::Error(fmt::format("Failed to read SSL key file '{}': no private key found", path));
}

PkeyPtr load_key(const PemBlock& block) {
    const unsigned char* p = block.der.data();
    const long len = static_cast<long>(block.der.size());
    EVP_PKEY* key = nullptr;
    if (block.name == "RSA PRIVATE KEY")
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    else if (block.name == "EC PRIVATE KEY")
        key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    else
        key = d2i_AutoPrivateKey(nullptr, &p, len);
    if (key == nullptr) throw jix::Error("Failed to build TLS config: " + openssl_reason("invalid private key"));
    return PkeyPtr(key);
}

}  // namespace

boost::asio::ssl::context build_tls_context(const std::string& cert_path, const std::string& key_path) {
    const auto chain = read_cert_chain(cert_path);
    const auto key_block = read_key_block(key_path);

    auto fail = [](const char* fallback) {
        return jix::Error("Failed to build TLS config: " + openssl_reason(fallback));
    };
    if (chain.empty()) {
        ERR_clear_error();
        throw jix::Error("Failed to build TLS config: no certificate found");
    }
    const auto key = load_key(key_block);

    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) throw fail("cannot set the TLS versions");
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) throw fail("certificate not accepted");
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) throw fail("chain certificate not accepted");
    // Checked here, before the context takes the key: the context would silently drop a key of another certificate.
    if (X509_check_private_key(chain.front().get(), key.get()) != 1) throw fail("key values mismatch");
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) throw fail("private key not accepted");
    if (SSL_CTX_check_private_key(native) != 1) throw fail("private key does not match the certificate");
    return ctx;
}

}  // namespace corvane
