// Keys and certificates made in memory for the tests of certificate checks: PEM texts of fresh keys of any kind and
// of self-signed certificates with a chosen validity window.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace jix::testing {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A new key of `type` ("RSA" of 2048 bits, "EC" on `curve`, "ED25519", "ED448"). Throws std::runtime_error when the
// library cannot make it.
Pkey make_key(const char* type, const char* curve = nullptr);

// The key in PKCS#8 ("PRIVATE KEY"), or in its type's own traditional form ("RSA PRIVATE KEY", "EC PRIVATE KEY").
std::string key_pem(EVP_PKEY* key, bool traditional = false);

// A certificate for `key` (CN=edge.test, self-signed) valid from `not_before` to `not_after` (Unix seconds).
std::string cert_pem_for(EVP_PKEY* key, std::int64_t not_before, std::int64_t not_after);

// A certificate for a fresh P-256 key of its own, valid from now + `from` to now + `until` seconds.
std::string cert_pem(std::int64_t from, std::int64_t until);

}  // namespace jix::testing
