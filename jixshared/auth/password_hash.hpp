// The current form of a stored password: an Argon2 hash in the PHC string format.
//
// Values this system writes are Argon2id, version 0x13, with the costs below, a fresh 16-byte salt and a 32-byte
// output: "$argon2id$v=19$m=65536,t=3,p=1$<salt>$<output>", 97 characters. Verification follows whatever the stored
// string names, so values written under other Argon2 variants, versions or costs keep working until they are
// rehashed at the next login.
//
// Every function is stateless and may run on any thread. A hash or a verification at the current costs takes 64 MiB
// and a noticeable fraction of a second on the calling thread; at most one computation per core runs at a time, the
// others wait for their turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jix::password_hash {

// The costs of every new hash: memory in KiB, passes, lanes.
inline constexpr std::uint32_t M_COST = 65536;
inline constexpr std::uint32_t T_COST = 3;
inline constexpr std::uint32_t P_COST = 1;

// Hashes the password's bytes as given (no trimming, no normalisation) with a new random salt and returns the PHC
// string. Throws jix::Error "argon2 hash error: <fault>" when the computation fails, or the random source's error
// when no salt can be drawn; there is never a fixed or predictable salt.
std::string hash_password_argon2(std::string_view password);

// Returns normally when `password` hashes to the output held in `stored`, computed with the algorithm, version,
// costs, salt and output length that `stored` itself names. Throws jix::Error:
//   "invalid stored password hash: <fault>" when `stored` is not a well-formed PHC string;
//   "password verification failed: Password" when the password does not match;
//   "password verification failed: <fault>" when the string names something that cannot be computed (another
//   algorithm or version, no salt or output, costs Argon2 refuses).
// The messages never contain the password or the stored value.
void verify_password_argon2(std::string_view stored, std::string_view password);

// True when `stored` should be replaced by a new hash_password_argon2 value: always for a legacy value (anything
// shorter than 7 characters or not beginning with "$argon2"), and for an Argon2 value unless it contains "m=65536",
// "t=3" and "p=1" somewhere. This is a deliberately loose substring test: it ignores the algorithm and the version,
// and "t=30" counts as containing "t=3".
bool needs_rehash(std::string_view stored);

}  // namespace jix::password_hash
