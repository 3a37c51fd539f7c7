/*
 * Reads PEM text with OpenSSL and checks a certificate and key. read_blocks walks the blocks in
 * order and hands each one to a callback; first_block and certificate_chain are built on it.
 * decode_certificate and signing_key turn a block's DER bytes into library objects.
 * check_certificate_and_key runs these steps in turn and maps the first failure to a Fault with
 * the library's reason. library_reason reads the thread's OpenSSL error queue and then clears it,
 * so each failure reports the latest error of its own step.
 */
#include "jixshared/util/pem.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "jixshared/util/error.hpp"

namespace jix::pem {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The time as Unix seconds; false when the library cannot read it.
bool unix_seconds(const ASN1_TIME* time, std::int64_t& out) {
    std::tm tm{};
    // ASN1_TIME_to_tm returns 1 on success; timegm then reads the broken-down time as UTC.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
    out = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

bool has_label(const Block& block, std::initializer_list<std::string_view> labels) {
    for (const auto label : labels) {
        if (block.label == label) return true;
    }
    return false;
}

// Reads every block of `text` in order and hands each to `take` until it returns true. Returns whether one was
// taken; throws at a malformed block met before that.
template <typename Take>
bool read_blocks(std::string_view text, Take&& take) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw Error(library_reason("out of memory"));
    // The queue is cleared first, so the end-of-text check below sees only what this read queued.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
            const unsigned long code = ERR_peek_last_error();
            // PEM_read_bio returns 0 both at the end and on a corrupt block; only the "no start
            // line" reason counts as the end, so text with no blocks yields false.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // no further block: the end of the text
                return false;
            }
            throw Error(library_reason("malformed PEM block"));
        }
        // The DER bytes are copied before the library's buffers are freed, and the data buffer is
        // zeroed because it may hold a private key.
        Block block(name, std::vector<unsigned char>(data, data + len));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<std::size_t>(len));
        // Reading stops at the first block taken, so blocks after it are never parsed and cannot
        // raise an error.
        if (take(std::move(block))) return true;
    }
}

}  // namespace

void CertificateFree::operator()(X509* cert) const {
    X509_free(cert);
}
void PrivateKeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

Block::~Block() {
    // The DER bytes are wiped on destruction because a block may carry a private key.
    if (!der.empty()) OPENSSL_cleanse(der.data(), der.size());
}

// Uses the newest queued error's reason, or its code in hex when it has no text, or the fallback
// when the queue is empty; the queue is cleared in every case.
std::string library_reason(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    std::string reason(fallback);
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        reason = text != nullptr ? text : fmt::format("OpenSSL error {:#x}", code);
    }
    ERR_clear_error();
    return reason;
}

std::optional<Block> first_block(std::string_view text, std::initializer_list<std::string_view> labels) {
    std::optional<Block> found;
    read_blocks(text, [&](Block&& block) {
        // Blocks with other labels are skipped rather than refused, but a malformed block before
        // the match still throws.
        if (!has_label(block, labels)) return false;
        found.emplace(std::move(block));
        return true;
    });
    return found;
}

std::optional<Block> first_certificate_block(std::string_view text) {
    return first_block(text, {"CERTIFICATE"});
}

std::optional<Block> first_private_key_block(std::string_view text) {
    return first_block(text, {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"});
}

std::vector<Certificate> certificate_chain(std::string_view text) {
    std::vector<Certificate> chain;
    read_blocks(text, [&](Block&& block) {
        // Returning false reads every block. Non-certificate blocks are skipped, and a certificate
        // that fails to decode throws, so no partial chain is returned.
        if (block.label == "CERTIFICATE") chain.push_back(decode_certificate(block));
        return false;
    });
    return chain;
}

Certificate decode_certificate(const Block& block) {
    const unsigned char* p = block.der.data();
    Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) throw Error(library_reason("invalid certificate"));
    return cert;
}

PrivateKey signing_key(const Block& block) {
    const unsigned char* p = block.der.data();
    const long len = static_cast<long>(block.der.size());
    PrivateKey key;
    // The traditional forms name their key type; PKCS#8 carries it inside.
    if (block.label == "RSA PRIVATE KEY") {
        key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    } else if (block.label == "EC PRIVATE KEY") {
        key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    } else {
        key.reset(d2i_AutoPrivateKey(nullptr, &p, len));
    }
    if (!key) throw Error(library_reason("invalid private key"));
    // RSA and Ed25519 keys pass as they are; EC keys pass only on the three named curves, and any
    // other type throws with its name.
    if (EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_is_a(key.get(), "ED25519")) return key;
    if (EVP_PKEY_is_a(key.get(), "EC")) {
        char curve[64] = {};
        std::size_t curve_len = 0;
        if (EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &curve_len) != 1)
            throw Error(library_reason("elliptic curve unknown"));
        const std::string_view name(curve, curve_len);
        if (name == "prime256v1" || name == "secp384r1" || name == "secp521r1") return key;
        // This error is built without library_reason, so the queue is cleared here to keep its
        // entries from reaching a later reason.
        ERR_clear_error();
        throw Error(fmt::format("unsupported elliptic curve {}", name));
    }
    throw Error(fmt::format("unsupported key type {}", EVP_PKEY_get0_type_name(key.get())));
}

void check_key_matches(X509* cert, EVP_PKEY* key) {
    // Clearing first makes library_reason report this check's own error, or the fallback if the
    // check queued none.
    ERR_clear_error();
    if (X509_check_private_key(cert, key) != 1) throw Error(library_reason("key values mismatch"));
}

Validity validity_at(const X509* cert, std::int64_t now) {
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    if (!unix_seconds(X509_get0_notBefore(cert), not_before) || !unix_seconds(X509_get0_notAfter(cert), not_after))
        throw Error(library_reason("unreadable validity"));
    // Both bounds are inclusive: with not_after 1000, a `now` of 1000 is still valid and 1001 is
    // expired. Expiry is tested first.
    if (now > not_after) return Validity::expired;
    if (now < not_before) return Validity::not_yet_valid;
    return Validity::valid;
}

std::optional<Problem> check_certificate_and_key(std::string_view certificate_pem, std::string_view key_pem,
                                                 std::int64_t now) {
    // The checks run in a fixed order: certificate block, key block, key type, then certificate
    // decoding and validity. A key fault is therefore reported even when the certificate's DER
    // bytes are bad.
    std::optional<Block> cert_block;
    try {
        cert_block = first_certificate_block(certificate_pem);
    } catch (const Error& e) {
        return Problem{Fault::no_certificate, e.message()};
    }
    if (!cert_block) return Problem{Fault::no_certificate, "no CERTIFICATE block"};

    std::optional<Block> key_block;
    try {
        key_block = first_private_key_block(key_pem);
    } catch (const Error& e) {
        return Problem{Fault::no_private_key, e.message()};
    }
    if (!key_block) return Problem{Fault::no_private_key, "no private key block"};
    try {
        // The key itself is discarded; only the supported-type check matters here.
        signing_key(*key_block);
    } catch (const Error& e) {
        return Problem{Fault::unsupported_key, e.message()};
    }

    Validity validity = Validity::valid;
    try {
        // The decoded certificate is a temporary that lives until this statement ends, which
        // covers the validity_at call.
        validity = validity_at(decode_certificate(*cert_block).get(), now);
    } catch (const Error& e) {
        return Problem{Fault::malformed_certificate, e.message()};
    }
    switch (validity) {
        case Validity::expired:
            return Problem{Fault::expired, "the certificate has expired"};
        case Validity::not_yet_valid:
            return Problem{Fault::not_yet_valid, "the certificate is not yet valid"};
        case Validity::valid:
            break;
    }
    return std::nullopt;
}

}  // namespace jix::pem
