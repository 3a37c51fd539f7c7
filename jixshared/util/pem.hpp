// Certificates and private keys in PEM form (RFC 7468): reading the blocks of a PEM text, decoding certificates and
// keys, and the checks made before a certificate and key are served (the key can sign, the key belongs to the
// certificate, the certificate is within its validity window).
//
// Every function here reports a failure as jix::Error whose message is the library's reason only ("key values
// mismatch", "unsupported key type ED448"): short, free of key material, meant for a log line or to be wrapped in
// the caller's own text. No function here logs.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jix::pem {

struct CertificateFree {
    void operator()(X509* cert) const;
};
struct PrivateKeyFree {
    void operator()(EVP_PKEY* key) const;
};
using Certificate = std::unique_ptr<X509, CertificateFree>;
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

// One PEM block: its label ("CERTIFICATE", "PRIVATE KEY", ...) and its Base64-decoded bytes. The bytes are wiped
// when the block is destroyed, as a block may hold a private key.
struct Block {
    std::string label;
    std::vector<unsigned char> der;

    Block(std::string label, std::vector<unsigned char> der) : label(std::move(label)), der(std::move(der)) {}
    Block(Block&&) = default;
    Block& operator=(Block&&) = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();
};

// The reason of the library's most recent error, or `fallback` when it recorded none. Empties the library's error
// queue, so the next call starts clean. For callers that drive OpenSSL themselves (the TLS context).
std::string library_reason(std::string_view fallback);

// The first block of `text` whose label is one of `labels`, skipping text between blocks and blocks of other
// labels; nullopt when the text ends without one. Throws when a malformed block comes before it (a block after it
// is never looked at).
std::optional<Block> first_block(std::string_view text, std::initializer_list<std::string_view> labels);

// first_block for a "CERTIFICATE" block.
std::optional<Block> first_certificate_block(std::string_view text);

// first_block for a private key in any of its three forms: PKCS#1 ("RSA PRIVATE KEY"), PKCS#8 ("PRIVATE KEY") or
// SEC1 ("EC PRIVATE KEY").
std::optional<Block> first_private_key_block(std::string_view text);

// Every "CERTIFICATE" block of `text` decoded, in text order, blocks of other labels skipped; empty when there is
// none. Throws at the first malformed block or at a certificate that is not an X.509 structure.
std::vector<Certificate> certificate_chain(std::string_view text);

// The X.509 certificate of a "CERTIFICATE" block. Throws when the bytes are not an X.509 structure.
Certificate decode_certificate(const Block& block);

// The private key of a block from first_private_key_block, when it is a key TLS can sign with: RSA, ECDSA on P-256,
// P-384 or P-521, or Ed25519. Throws when the key does not decode or is of another kind (Ed448, another curve).
PrivateKey signing_key(const Block& block);

// Returns when `key` is the private key of `cert`'s public key; throws ("key values mismatch" and the like)
// otherwise.
void check_key_matches(X509* cert, EVP_PKEY* key);

// Where a moment lies against a certificate's validity window; both bounds are inside it.
enum class Validity { valid, expired, not_yet_valid };

// `now` (Unix seconds) against the notBefore and notAfter of `cert`: expired when after notAfter (whatever
// notBefore says), else not_yet_valid when before notBefore. Throws when a bound cannot be read.
Validity validity_at(const X509* cert, std::int64_t now);

// Which check of check_certificate_and_key failed.
enum class Fault {
    no_certificate,         // the certificate text holds no readable "CERTIFICATE" block
    no_private_key,         // the key text holds no readable private-key block
    unsupported_key,        // the key does not decode, or TLS cannot sign with it (signing_key)
    malformed_certificate,  // the certificate block is not X.509, or its validity bounds cannot be read
    expired,                // `now` is after the certificate's notAfter
    not_yet_valid,          // `now` is before the certificate's notBefore
};

struct Problem {
    Fault fault;
    std::string reason;  // the library's reason, for a log line; for expired and not_yet_valid a plain statement
};

// The checks a certificate and key given for a web front pass before they are stored, in this order, stopping at
// the first failure: the certificate text holds a certificate block (the first is used), the key text holds a
// private-key block, the key is a signing key, the certificate is X.509, `now` (Unix seconds) is within its
// validity. The key is not matched to the certificate. nullopt when every check passes; never throws.
std::optional<Problem> check_certificate_and_key(std::string_view certificate_pem, std::string_view key_pem,
                                                 std::int64_t now);

}  // namespace jix::pem
