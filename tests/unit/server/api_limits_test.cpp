// The request pipeline's method name and body limits.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "corvane/server/protocol.hpp"

namespace corvane::protocol {
namespace {

// The method name is the path with its query, scheme and host dropped and one leading slash
// removed. It is not decoded or case-folded, and a trailing space stays.
TEST(ApiMethodName, IsThePathWithoutItsQueryAndOneLeadingSlash) {
    const struct {
        const char* target;
        const char* name;
    } cases[] = {
        {"/w_login", "w_login"},
        {"/", ""},
        {"//x", "/x"},
        {"/w_login?a=b", "w_login"},
        {"?a=b", ""},
        {"/%77_login", "%77_login"},
        {"/W_LOGIN ", "W_LOGIN "},
        {"http://h/_ver?x", "_ver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(method_name(c.target), c.name);
    }
}

// Limits follow the exact method name. The log chunk upload scales with the configured chunk size
// and saturates at the 64-bit maximum. The asset upload has a fixed limit, and any other name gets
// 65,536. body_read_limit is the largest of these limits.
TEST(ApiBodyLimit, FollowsTheWholeMethodName) {
    jix::JixCfg cfg;
    cfg.corvane.node_log_upload_max_chunk_bytes = 23'068'672;
    EXPECT_EQ(body_limit("h_upload_node_log_chunk", cfg), 32'296'396u);
    EXPECT_EQ(body_limit("w_set_instance_assets", cfg), 42'205'184u);
    EXPECT_EQ(body_limit("w_set_instance_assets_x", cfg), 65'536u);
    EXPECT_EQ(body_limit("h_upload_node_specs", cfg), 65'536u);
    EXPECT_EQ(body_limit("", cfg), 65'536u);
    EXPECT_EQ(body_read_limit(cfg), 42'205'184u);

    cfg.corvane.node_log_upload_max_chunk_bytes = 65'536;
    EXPECT_EQ(body_limit("h_upload_node_log_chunk", cfg), 92'006u);

    cfg.corvane.node_log_upload_max_chunk_bytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(body_limit("h_upload_node_log_chunk", cfg), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(body_read_limit(cfg), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace corvane::protocol
