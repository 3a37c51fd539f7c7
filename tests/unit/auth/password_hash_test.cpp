/*
 * Tests the Argon2 password helpers: hashing, verification and the rehash check. Fresh hashes are
 * checked for their form and verified both by the module and by libargon2's own verifier. Strings
 * that libargon2 encodes under other variants, versions and costs must verify. needs_rehash is
 * probed on assorted strings, and malformed or uncomputable stored strings must fail with specific
 * messages. hash_verify_error reduces every verification outcome to one string, so each case
 * compares a single value.
 */
#include "jixshared/auth/password_hash.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jixshared/util/error.hpp"

namespace jix::password_hash {
namespace {

// The message of the jix::Error that verification throws, or "" when it succeeds.
std::string hash_verify_error(std::string_view stored, std::string_view password) {
    // Verification reports failure only by throwing. A normal return maps to "" and a jix::Error
    // to its message; any other exception propagates and fails the test.
    try {
        verify_password_argon2(stored, password);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

// A PHC string written by libargon2's own encoder, so verification is checked against an independent writer.
std::string encoded_by_libargon2(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t,
                                 std::uint32_t p, const std::string& password) {
    const std::string salt = "somesaltsomesalt";
    // argon2_encodedlen sizes the buffer for the encoded string and its terminator, given the
    // costs, salt length, 32-byte output and variant.
    std::string encoded(argon2_encodedlen(t, m, p, salt.size(), 32, type), '\0');
    // Passing nullptr for the raw hash asks libargon2 for the encoded string alone.
    const int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32,
                               encoded.data(), encoded.size(), type, version);
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    // The encoder writes a C string into the larger buffer. Cutting at the first NUL drops the
    // unused tail, so the result compares and parses as plain text.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

// Salt "somesaltsomesalt" and a 32-byte output of zeros: well formed, never matching any password.
const std::string SALT_B64 = "c29tZXNhbHRzb21lc2FsdA";
const std::string OUT_B64 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

TEST(PasswordHash, WrittenValuesHaveTheCurrentFormAndFreshSalts) {
    const std::string password = "correct horse battery staple";
    const auto first = hash_password_argon2(password);
    const auto second = hash_password_argon2(password);

    // Two hashes of one password must differ, because each call draws a new salt.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 97u);
    EXPECT_TRUE(first.starts_with("$argon2id$v=19$m=65536,t=3,p=1$")) << first;
    // A freshly written value must not ask for a rehash, so what the module writes is what it
    // counts as current.
    EXPECT_FALSE(needs_rehash(first));
    EXPECT_EQ(hash_verify_error(first, password), "");
    // libargon2's own verifier reads what we write, so the encoding is not merely consistent with our parser.
    EXPECT_EQ(argon2id_verify(second.c_str(), password.data(), password.size()), ARGON2_OK);
    // The expected text is the mismatch message, as opposed to the "invalid stored password hash"
    // messages that a malformed string produces.
    EXPECT_EQ(hash_verify_error(first, "correct horse battery staple "), "password verification failed: Password")
        << "the password is taken byte for byte, never trimmed";
}

TEST(PasswordHash, ValuesWrittenUnderOtherVariantsVersionsAndCostsVerify) {
    struct Case {
        argon2_type type;
        std::uint32_t version, m, t, p;
        std::string password;
    };
    // The cases vary the variant, version, costs and password, including a non-ASCII and an empty
    // password. Appending "x" to the password must turn each of them into a mismatch.
    const std::vector<Case> cases = {
        {Argon2_id, ARGON2_VERSION_13, 19456, 2, 1, "hunter2"},
        {Argon2_i, ARGON2_VERSION_13, 4096, 3, 2, "pässwörd"},
        {Argon2_d, ARGON2_VERSION_13, 4096, 1, 1, ""},
        {Argon2_i, ARGON2_VERSION_10, 4096, 2, 1, "old"},
    };
    for (const auto& c : cases) {
        const auto stored = encoded_by_libargon2(c.type, c.version, c.m, c.t, c.p, c.password);
        EXPECT_EQ(hash_verify_error(stored, c.password), "") << stored;
        EXPECT_EQ(hash_verify_error(stored, c.password + "x"), "password verification failed: Password") << stored;
    }

    // Strings from before version 0x13 carry no "v=" field; they still name version 0x10.
    auto old = encoded_by_libargon2(Argon2_i, ARGON2_VERSION_10, 4096, 2, 1, "old");
    // ASSERT ends the test here if no "$v=16$" field is written, because the erase below would
    // otherwise be given npos.
    ASSERT_NE(old.find("$v=16$"), std::string::npos) << old;
    // Erasing five of the six characters of "$v=16$" leaves a single "$", so the cost parameters
    // follow the variant name directly.
    old.erase(old.find("$v=16$"), 5);
    EXPECT_EQ(hash_verify_error(old, "old"), "") << old;
}

// The cases pin a check that is false only when "$argon2", "m=65536", "t=3" and "p=1" all appear
// somewhere in the string. The string with t=30,p=16 contains t=3 and p=1, and the unordered
// "$argon2xp=1t=3m=65536" passes too. The same costs without "$argon2", or a hex digest, do need a
// rehash.
TEST(PasswordHash, NeedsRehashIsAPlainSubstringTest) {
    const struct {
        std::string stored;
        bool expected;
    } cases[] = {
        {"$argon2id$v=19$m=65536,t=3,p=1$" + SALT_B64 + "$" + OUT_B64, false},
        {"$argon2i$v=19$m=65536,t=3,p=1$" + SALT_B64 + "$" + OUT_B64, false},
        {"$argon2id$v=19$m=19456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, true},
        {"$argon2id$v=19$m=65536,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, true},
        {"$argon2id$v=19$m=65536,t=3,p=2$" + SALT_B64 + "$" + OUT_B64, true},
        {"$argon2id$v=19$m=65536,t=30,p=16$" + SALT_B64 + "$" + OUT_B64, false},
        {"$argon2xp=1t=3m=65536", false},
        {"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8", true},
        {"", true},
        {"$argon", true},
        {"$argon2", true},
        {"m=65536,t=3,p=1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_rehash(c.stored), c.expected) << c.stored;
}

// Each fault name here follows "invalid stored password hash: ", the message for a string that
// fails to parse. That sets these apart from the verification failures of the next test.
TEST(PasswordHash, MalformedStoredStringsAreRefusedBeforeAnyComputation) {
    const std::string head = "$argon2id$v=19$m=19456,t=2,p=1$";
    const struct {
        std::string stored;
        std::string fault;
    } cases[] = {
        {"", "PhcStringField"},
        {"argon2id$v=19$m=19456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "PhcStringField"},
        {"$argon2id$$m=19456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "PhcStringField"},
        {head + SALT_B64 + "$" + OUT_B64 + "$", "PhcStringField"},
        {"$Argon2id$v=19$m=19456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "PhcStringField"},
        {"$argon2id$v=19$m=19456,t=2,p=1$v=19$" + SALT_B64, "PhcStringField"},
        {"$argon2id$v=19$m=19456,t2,p=1$" + SALT_B64 + "$" + OUT_B64, "PhcStringField"},
        {head + SALT_B64 + "$" + OUT_B64 + "$" + OUT_B64, "PhcStringTrailingData"},
        {"$argon2", "ParamMissing"},
        {"$argon2id$v=19$" + SALT_B64 + "$" + OUT_B64, "ParamMissing"},
        {"$argon2id$v=19$m=19456,t=2$" + SALT_B64 + "$" + OUT_B64, "ParamMissing"},
        {"$argon2id$v=19$m=19456,t=2,p=1,m=19456$" + SALT_B64 + "$" + OUT_B64, "ParamNameDuplicated"},
        {"$argon2id$v=19$m=19456,t=2,p=1,x=1$" + SALT_B64 + "$" + OUT_B64, "ParamNameInvalid"},
        {"$argon2id$v=19$m=019456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "ParamValueInvalid"},
        {"$argon2id$v=19$m=19456,t=-2,p=1$" + SALT_B64 + "$" + OUT_B64, "ParamValueInvalid"},
        {"$argon2id$v=19$m=4294967296,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "ParamValueInvalid"},
        {"$argon2id$v=19$m=,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "ParamValueInvalid"},
        {"$argon2id$v=x$m=19456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "ParamValueInvalid"},
        {head + SALT_B64 + "==" + "$" + OUT_B64, "PhcStringField"},
        {head + "c29tZXNhbHRzb21lc2F!dA$" + OUT_B64, "B64Encoding"},
        {head + "c29tZXNhbHRzb21lc2FsdB$" + OUT_B64, "B64Encoding"},  // unused bits set: not canonical
        {head + SALT_B64 + "AAA$" + OUT_B64, "B64Encoding"},          // length 1 modulo 4
        {head + SALT_B64 + "$" + OUT_B64.substr(1) + ".", "B64Encoding"},
        {head + "c29tZXNhbA$" + OUT_B64, "SaltInvalid"},               // 7 bytes
        {head + std::string(88, 'A') + "$" + OUT_B64, "SaltInvalid"},  // 66 bytes
    };
    // The cases fix precedence among faults. A surplus field yields PhcStringTrailingData, while
    // "==" padding after the salt counts as a field fault rather than a Base64 one.
    for (const auto& c : cases)
        EXPECT_EQ(hash_verify_error(c.stored, "pw"), "invalid stored password hash: " + c.fault) << c.stored;
}

// These strings parse but name an unknown algorithm or version, lack the salt or the output, or
// carry costs or an output length that cannot be computed.
TEST(PasswordHash, StringsNamingWhatCannotBeComputedFailVerification) {
    const struct {
        std::string stored;
        std::string fault;
    } cases[] = {
        {"$argon2x$v=19$m=19456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "Algorithm"},
        {"$scrypt$v=19$m=19456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "Algorithm"},
        {"$argon2id$v=18$m=19456,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "Version"},
        {"$argon2id$v=19$m=19456,t=2,p=1", "SaltMissing"},
        {"$argon2id$v=19$m=19456,t=2,p=1$" + SALT_B64, "OutputMissing"},
        {"$argon2id$v=19$m=1,t=2,p=1$" + SALT_B64 + "$" + OUT_B64, "Memory cost is too small"},
        {"$argon2id$v=19$m=19456,t=0,p=1$" + SALT_B64 + "$" + OUT_B64, "Time cost is too small"},
        {"$argon2id$v=19$m=19456,t=2,p=0$" + SALT_B64 + "$" + OUT_B64, "Too few lanes"},
        {"$argon2id$v=19$m=19456,t=2,p=1$" + SALT_B64 + "$AAAA", "Output is too short"},
    };
    // Each of these faults follows "password verification failed: ", the same prefix as a wrong
    // password, unlike the parse faults above.
    for (const auto& c : cases)
        EXPECT_EQ(hash_verify_error(c.stored, "pw"), "password verification failed: " + c.fault) << c.stored;
}

}  // namespace
}  // namespace jix::password_hash
