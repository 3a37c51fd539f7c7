/*
 * Computes a SHA-256 digest with OpenSSL and spells it as 64 lower-case hexadecimal characters.
 */
#include "jixshared/auth/passwd.hpp"

#include <openssl/sha.h>

#include <array>

namespace jix::passwd {

std::string sha256(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const unsigned char b : digest) {
        // Byte 0xa7 gives 'a' then '7': the high nibble is written first.
        hex.push_back(HEX[b >> 4]);
        hex.push_back(HEX[b & 0x0f]);
    }
    return hex;
}

}  // namespace jix::passwd
