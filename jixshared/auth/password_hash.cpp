#include "jixshared/auth/password_hash.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "jixshared/util/base64.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/fiber.hpp"
#include "jixshared/util/random.hpp"

namespace jix::password_hash {
namespace {

constexpr std::size_t SALT_LEN = 16;
constexpr std::size_t OUTPUT_LEN = 32;
// Argon2 itself refuses salts under 8 bytes; nothing legitimate writes more than 64.
constexpr std::size_t MIN_SALT_LEN = ARGON2_MIN_SALT_LENGTH;
constexpr std::size_t MAX_SALT_LEN = 64;

constexpr std::string_view INVALID_PREFIX = "invalid stored password hash: ";
constexpr std::string_view FAILED_PREFIX = "password verification failed: ";

[[noreturn]] void invalid(std::string_view fault) {
    throw Error(std::string(INVALID_PREFIX) + std::string(fault));
}
[[noreturn]] void failed(std::string_view fault) {
    throw Error(std::string(FAILED_PREFIX) + std::string(fault));
}

// The PHC "B64" encoding is the standard Base64 alphabet without "=" padding, decoded strictly.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view in) {
    try {
        const std::string bytes = base64::decode_unpadded(in);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    } catch (const Error&) {
        return std::nullopt;
    }
}

// A PHC decimal: digits only, no sign, no leading zero, within 32 bits.
std::optional<std::uint32_t> parse_hash_decimal(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = s.find(sep);
        parts.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        s.remove_prefix(pos + 1);
    }
}

// What a stored string says, once its syntax has been checked. The algorithm and version are kept as written so
// that verification can name the fault when it does not know them.
struct Phc {
    std::string_view algorithm;
    std::optional<std::uint32_t> version;  // absent in strings written before version 0x13 existed
    std::uint32_t m = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    std::optional<std::vector<std::uint8_t>> salt;
    std::optional<std::vector<std::uint8_t>> output;
};

// "$<algorithm>[$v=<version>]$m=<m>,t=<t>,p=<p>[$<salt>[$<output>]]"; throws "invalid stored password hash: ...".
Phc parse_phc(std::string_view stored) {
    if (stored.empty() || stored.front() != '$') invalid("PhcStringField");
    const auto fields = split(stored.substr(1), '$');
    if (std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); }))
        invalid("PhcStringField");

    Phc phc;
    std::size_t i = 0;
    phc.algorithm = fields[i++];
    if (phc.algorithm.size() > 32 || !std::all_of(phc.algorithm.begin(), phc.algorithm.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        }))
        invalid("PhcStringField");

    if (i < fields.size() && fields[i].starts_with("v=")) {
        phc.version = parse_hash_decimal(fields[i].substr(2));
        if (!phc.version) invalid("ParamValueInvalid");
        ++i;
    }

    if (i >= fields.size() || fields[i].find('=') == std::string_view::npos) invalid("ParamMissing");
    bool seen_m = false, seen_t = false, seen_p = false;
    for (const auto param : split(fields[i++], ',')) {
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) invalid("PhcStringField");
        const auto name = param.substr(0, eq);
        bool* seen = name == "m" ? &seen_m : name == "t" ? &seen_t : name == "p" ? &seen_p : nullptr;
        if (seen == nullptr) invalid("ParamNameInvalid");
        if (*seen) invalid("ParamNameDuplicated");
        *seen = true;
        const auto value = parse_hash_decimal(param.substr(eq + 1));
        if (!value) invalid("ParamValueInvalid");
        (name == "m" ? phc.m : name == "t" ? phc.t : phc.p) = *value;
    }
    if (!seen_m || !seen_t || !seen_p) invalid("ParamMissing");

    // Salt and output are optional in a PHC string; verification refuses a string without them.
    if (i < fields.size()) {
        if (fields[i].find('=') != std::string_view::npos) invalid("PhcStringField");
        phc.salt = b64_decode(fields[i++]);
        if (!phc.salt) invalid("B64Encoding");
        if (phc.salt->size() < MIN_SALT_LEN || phc.salt->size() > MAX_SALT_LEN) invalid("SaltInvalid");
    }
    if (i < fields.size()) {
        if (fields[i].find('=') != std::string_view::npos) invalid("PhcStringField");
        phc.output = b64_decode(fields[i++]);
        if (!phc.output) invalid("B64Encoding");
    }
    if (i < fields.size()) invalid("PhcStringTrailingData");
    return phc;
}

// Each computation holds 64 MiB or more for a fraction of a second. A storm of logins must not multiply that by the
// number of waiting requests, so computations take a turn: at most one per core at once.
class ComputeTurns {
public:
    ComputeTurns() : free_(std::max(1u, std::thread::hardware_concurrency())) {}

    void acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
};

ComputeTurns& compute_turns() {
    static ComputeTurns turns;
    return turns;
}

// Computes the raw Argon2 output into `out` (its size is the output length). Returns ARGON2_OK or Argon2's error
// code. Runs on one thread only: the lanes are processed one after the other.
int compute(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
            std::string_view password, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out) {
    constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();
    if (password.size() > U32_MAX) return ARGON2_PWD_TOO_LONG;
    if (salt.size() > U32_MAX) return ARGON2_SALT_TOO_LONG;
    if (out.size() > U32_MAX) return ARGON2_OUTPUT_TOO_LONG;

    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // Argon2 takes non-const pointers but only writes through them when asked to clear the inputs, which we do not.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = t;
    ctx.m_cost = m;
    ctx.lanes = p;
    ctx.threads = 1;
    ctx.version = version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;

    // A fiber hands the computation (and the wait for its turn) to a thread that may block.
    int rc = ARGON2_OK;
    run_blocking([&] {
        auto& turns = compute_turns();
        turns.acquire();
        rc = argon2_ctx(&ctx, type);
        turns.release();
    });
    return rc;
}

}  // namespace

std::string hash_password_argon2(std::string_view password) {
    std::array<std::uint8_t, SALT_LEN> salt{};
    random::fill(salt);
    std::array<std::uint8_t, OUTPUT_LEN> output{};
    const int rc = compute(Argon2_id, ARGON2_VERSION_13, M_COST, T_COST, P_COST, password, salt, output);
    if (rc != ARGON2_OK) throw Error(std::string("argon2 hash error: ") + argon2_error_message(rc));

    std::string phc = "$argon2id$v=19$m=" + std::to_string(M_COST) + ",t=" + std::to_string(T_COST) +
                      ",p=" + std::to_string(P_COST) + "$";
    phc += base64::encode_unpadded(salt);
    phc += '$';
    phc += base64::encode_unpadded(output);
    return phc;
}

void verify_password_argon2(std::string_view stored, std::string_view password) {
    const Phc phc = parse_phc(stored);

    argon2_type type;
    if (phc.algorithm == "argon2d") {
        type = Argon2_d;
    } else if (phc.algorithm == "argon2i") {
        type = Argon2_i;
    } else if (phc.algorithm == "argon2id") {
        type = Argon2_id;
    } else {
        failed("Algorithm");
    }
    // Strings from before version 0x13 were written without a "v=" field.
    const std::uint32_t version = phc.version.value_or(ARGON2_VERSION_10);
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) failed("Version");
    if (!phc.salt) failed("SaltMissing");
    if (!phc.output) failed("OutputMissing");

    std::vector<std::uint8_t> computed(phc.output->size());
    const int rc = compute(type, version, phc.m, phc.t, phc.p, password, *phc.salt, computed);
    if (rc != ARGON2_OK) failed(argon2_error_message(rc));
    if (CRYPTO_memcmp(computed.data(), phc.output->data(), computed.size()) != 0) failed("Password");
}

bool needs_rehash(std::string_view stored) {
    if (stored.size() < 7 || !stored.starts_with("$argon2")) return true;
    const std::string m = "m=" + std::to_string(M_COST);
    const std::string t = "t=" + std::to_string(T_COST);
    const std::string p = "p=" + std::to_string(P_COST);
    const auto has = [&](const std::string& s) { return stored.find(s) != std::string_view::npos; };
    return !(has(m) && has(t) && has(p));
}

}  // namespace jix::password_hash
