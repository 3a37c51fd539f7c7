#include "jixshared/records/cluster_default_web_access.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of OpenSSL's latest error, or `fallback` when it queued none; the queue is left empty.
std::string openssl_reason(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    std::string reason(fallback);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        reason = buf;
    }
    ERR_clear_error();
    return reason;
}

struct PemBlock {
    std::string label;
    std::vector<unsigned char> der;
};

// The first PEM block of `text` whose label is one of `labels`, skipping text and blocks of other labels; nullopt
// when there is none. Throws the reader's reason (a plain string) for a malformed block met on the way.
std::optional<PemBlock> first_pem_block(const std::string& text, std::initializer_list<std::string_view> labels) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw openssl_reason("out of memory");
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // the end of the text
                return std::nullopt;
            }
            throw openssl_reason("malformed PEM block");
        }
        PemBlock block{name, std::vector<unsigned char>(data, data + len)};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_cleanse(data, static_cast<std::size_t>(len));  // the block may be a private key
        OPENSSL_free(data);
        for (const auto label : labels) {
            if (block.label == label) return block;
        }
    }
}

// The private key of a PKCS#1 ("RSA PRIVATE KEY"), SEC1 ("EC PRIVATE KEY") or PKCS#8 ("PRIVATE KEY") block, when it
// is a key the TLS layer can sign with: RSA, ECDSA on P-256, P-384 or P-521, or Ed25519. Throws a reason (a plain
// string) otherwise.
PkeyPtr signing_key(const PemBlock& block) {
    const unsigned char* p = block.der.data();
    const long len = static_cast<long>(block.der.size());
    PkeyPtr key;
    if (block.label == "RSA PRIVATE KEY") {
        key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    } else if (block.label == "EC PRIVATE KEY") {
        key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    } else {
        key.reset(d2i_AutoPrivateKey(nullptr, &p, len));
    }
    if (!key) throw openssl_reason("the key does not decode");
    if (EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_is_a(key.get(), "ED25519")) return key;
    if (EVP_PKEY_is_a(key.get(), "EC")) {
        char curve[64] = {};
        std::size_t curve_len = 0;
        if (EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &curve_len) == 1) {
            const std::string_view name(curve, curve_len);
            if (name == "prime256v1" || name == "secp384r1" || name == "secp521r1") return key;
            ERR_clear_error();
            throw fmt::format("unsupported elliptic curve {}", name);
        }
        throw openssl_reason("elliptic curve unknown");
    }
    throw fmt::format("unsupported key type {}", EVP_PKEY_get0_type_name(key.get()));
}

// The time as Unix seconds; false when OpenSSL cannot read it.
bool unix_seconds(const ASN1_TIME* time, std::int64_t& out) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    out = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

}  // namespace

void ClusterDefaultWebAccess::create(db::Tx& tx, std::uint64_t cluster_id) {
    try {
        tx.exec(
            "INSERT INTO clusters_default_web_access (cluster_id, allow_http, http_port, https_port, "
            "http_client_max, https_client_max, default_tgt_is_ssl) VALUES (?, 0, 80, 443, 100, 100, 1)",
            cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not ClusterDefaultWebAccess::create, unable to execute statement: {}", e.what());
        throw Error("Failed to create cluster default web access");
    }
}

nlohmann::json ClusterDefaultWebAccess::get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT allow_http, http_port, https_port, http_client_max, https_client_max, ssl_cert, ssl_key, "
            "default_tgt_ip, default_tgt_port, default_tgt_is_ssl FROM clusters_default_web_access WHERE "
            "cluster_id=?",
            cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterDefaultWebAccess::get_by_cluster_id failed for cluster_id {}: {}", cluster_id, e.what());
        throw Error("Failed to load default web access settings");
    }
    if (rows.size() != 1) {
        JIX_LOG("ClusterDefaultWebAccess::get_by_cluster_id unknown cluster_id: {}", cluster_id);
        throw Error("Unknown cluster (default web access not found)");
    }
    const auto& row = rows.front();
    const auto number_or_null = [&](std::size_t column) -> nlohmann::json {
        const auto value = row.get_u64(column);
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    const auto text_or_null = [&](std::size_t column) -> nlohmann::json {
        const auto value = row.get_string(column);
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    return {
        {"allow_http", row.get_bool(0).value_or(false)},
        {"http_port", number_or_null(1)},
        {"https_port", number_or_null(2)},
        {"http_client_max", number_or_null(3)},
        {"https_client_max", number_or_null(4)},
        {"ssl_cert", text_or_null(5)},
        {"ssl_key", text_or_null(6)},
        {"default_tgt_ip", text_or_null(7)},
        {"default_tgt_port", number_or_null(8)},
        {"default_tgt_is_ssl", row.get_bool(9).value_or(false)},
    };
}

void ClusterDefaultWebAccess::set(db::Tx& tx) const {
    try {
        tx.exec("DELETE FROM clusters_default_web_access WHERE cluster_id = ?", cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute DELETE statement: {}", e.what());
        throw Error("Failed to set cluster default web access");
    }
    try {
        tx.exec(
            "INSERT INTO clusters_default_web_access ( cluster_id, allow_http, http_port, https_port, "
            "http_client_max, https_client_max, ssl_cert, ssl_key, default_tgt_ip, default_tgt_port, "
            "default_tgt_is_ssl ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            cluster_id, allow_http, http_port, https_port, http_client_max, https_client_max, ssl_cert, ssl_key,
            default_tgt_ip, default_tgt_port, default_tgt_is_ssl.value_or(0));
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute INSERT statement: {}", e.what());
        throw Error("Failed to set cluster default web access");
    }
}

void ClusterDefaultWebAccess::verify() const {
    if (http_port == https_port) {
        throw Error(fmt::format("HTTP port ({}) and HTTPS port ({}) must not be the same", http_port, https_port));
    }
    if (!ssl_cert && !ssl_key) return;
    if (!ssl_cert || !ssl_key) {
        JIX_LOG("Both SSL certificate and key must be provided if either is present");
        throw Error("Incomplete SSL configuration - both certificate and key are required");
    }

    std::optional<PemBlock> cert_block;
    try {
        cert_block = first_pem_block(*ssl_cert, {"CERTIFICATE"});
        if (!cert_block) throw std::string("no CERTIFICATE block");
    } catch (const std::string& reason) {
        JIX_LOG("Failed to parse SSL certificate: {}", reason);
        throw Error("Invalid SSL certificate");
    }
    std::optional<PemBlock> key_block;
    try {
        key_block = first_pem_block(*ssl_key, {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"});
        if (!key_block) throw std::string("no private key block");
    } catch (const std::string& reason) {
        JIX_LOG("Failed to parse SSL private key: {}", reason);
        throw Error("Invalid SSL private key");
    }
    try {
        signing_key(*key_block);
    } catch (const std::string& reason) {
        JIX_LOG("Unsupported SSL private key: {}", reason);
        throw Error("Unsupported SSL private key");
    }
    OPENSSL_cleanse(key_block->der.data(), key_block->der.size());

    const unsigned char* p = cert_block->der.data();
    const std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_block->der.size())));
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    if (!cert || !unix_seconds(X509_get0_notBefore(cert.get()), not_before) ||
        !unix_seconds(X509_get0_notAfter(cert.get()), not_after)) {
        JIX_LOG("Failed to parse X.509 certificate for validation: {}", openssl_reason("unreadable validity"));
        throw Error("Invalid X.509 certificate structure");
    }
    const std::int64_t now = now_unix();
    if (now > not_after) {
        JIX_LOG("SSL certificate has expired");
        throw Error("SSL certificate has expired");
    }
    if (now < not_before) {
        JIX_LOG("SSL certificate is not yet valid");
        throw Error("SSL certificate is not yet valid");
    }
}

}  // namespace jix
