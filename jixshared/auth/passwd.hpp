// The legacy form of a stored password: the SHA-256 digest of its bytes in lower-case hexadecimal. New values are
// never written in this form except for the first user of a new installation, which the login replaces by an Argon2
// value at its first success.
#pragma once

#include <string>
#include <string_view>

namespace jix::passwd {

// The SHA-256 digest of `text`'s bytes as given (no trimming, no normalisation): 64 characters from
// "0123456789abcdef", most significant nibble of each byte first. Never fails.
std::string sha256(std::string_view text);

}  // namespace jix::passwd
