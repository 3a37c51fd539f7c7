/*
 * Tests decode_image_b64 through outcome, which maps each call to one string: "none" for an empty
 * result, "bytes:N" for the decoded size, or the thrown error's message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/handlers/instance_assets_handlers.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix::testing {
namespace {

using corvane::instance_assets_handlers::decode_image_b64;
using corvane::instance_assets_handlers::MAX_IMAGE_B64_BYTES;
using corvane::instance_assets_handlers::MAX_IMAGE_BYTES;

std::string outcome(const std::string& mime, const std::string& b64) {
    task_log::LogStruct log;
    task_log::Scope scope(log);
    try {
        const auto image = decode_image_b64("logo", mime, b64);
        return image ? "bytes:" + std::to_string(image->second.size()) : "none";
    } catch (const Error& e) {
        return e.message();
    }
}

// Base64 of `n` zero bytes.
std::string zeros_b64(std::size_t n) {
    // Each of the n / 3 whole groups of three zero bytes becomes "AAAA". One left-over byte adds
    // "AA==" and two add "AAA=", so n = 4 gives "AAAAAA==".
    std::string text((n / 3) * 4, 'A');
    if (n % 3 == 1) text += "AA==";
    if (n % 3 == 2) text += "AAA=";
    return text;
}

TEST(DecodeImageB64, ChecksInOrder) {
    struct Case {
        std::string mime;
        std::string b64;
        std::string expected;
    };
    // Both empty means no image. Otherwise the type must start with the exact lower-case "image/"
    // (a bare "image/" passes) and the data must be non-empty. Text length, strict Base64 and
    // decoded size are checked after that, in that order.
    const std::vector<Case> cases = {
        {"", "", "none"},
        {"image/png", "", "Invalid image data"},
        {"image/", "AAAA", "bytes:3"},
        {"Image/png", "AAAA", "Invalid image data"},
        {"image", "AAAA", "Invalid image data"},
        {"", "AAAA", "Invalid image data"},
        // Not strict Base64: padding missing, a line break, outside the alphabet, unused bits set.
        {"image/png", "AAA", "Invalid request"},
        {"image/png", "AA\nAA", "Invalid request"},
        {"image/png", "AA*A", "Invalid request"},
        {"image/png", "AB==", "Invalid request"},
        {"image/png", "AA==", "bytes:1"},
        // The length test comes before decoding: an invalid text that is too long is too large.
        {"image/png", std::string(MAX_IMAGE_B64_BYTES + 1, '*'), "Image is too large"},
        {"image/png", std::string(MAX_IMAGE_B64_BYTES, 'A'), "Invalid request"},
        {"image/png", zeros_b64(MAX_IMAGE_BYTES), "bytes:10485760"},
        {"image/png", zeros_b64(MAX_IMAGE_BYTES + 1), "Image is too large"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.mime, c.b64), c.expected) << c.mime << " " << c.b64.size();
    }
    // MAX_IMAGE_BYTES is 10485760: 3495253 full groups of four characters plus one padded group
    // give 13981016 characters. One more byte only changes that last group, so the text still fits
    // MAX_IMAGE_B64_BYTES and only the decoded-size check rejects it.
    EXPECT_EQ(MAX_IMAGE_B64_BYTES, 13'981'029u);
    EXPECT_EQ(zeros_b64(MAX_IMAGE_BYTES).size(), 13'981'016u);
    EXPECT_LE(zeros_b64(MAX_IMAGE_BYTES + 1).size(), MAX_IMAGE_B64_BYTES);
}

}  // namespace
}  // namespace jix::testing
