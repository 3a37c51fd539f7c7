#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/handlers/container_registry_handlers.hpp"
#include "jixshared/util/error.hpp"

namespace jix::testing {
namespace {

using corvane::ContainerRegistryHandlers;

TEST(ContainerRegistryAddress, RuleAndTrimmedResult) {
    const std::string required = "URL is required";
    const std::string scheme = "URL must be a domain name only, without a scheme (e.g. registry.example.com)";
    const std::string invalid =
        "URL must be a valid registry identifier (e.g. example, localhost, registry.example.com)";
    struct Case {
        std::string url;
        std::string expected;  // the stored text, or the error
    };
    const std::vector<Case> cases = {
        {"registry.example.com", "registry.example.com"},
        {"localhost", "localhost"},
        {"my-registry-1", "my-registry-1"},
        {"  docker.io\t", "docker.io"},
        {"\u00a0quay.io\u2003", "quay.io"},
        {"", required},
        {"   ", required},
        {"https://registry.example.com", scheme},
        {"://", scheme},
        {"registry.example.com:5000", invalid},
        {"registry.example.com/path", invalid},
        {"my_registry", invalid},
        {"-registry", invalid},
        {".registry", invalid},
        {"reg\nistry", invalid},
        {"r\u00e9gistry", invalid},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = ContainerRegistryHandlers::validate_domain(c.url);
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.expected) << c.url;
    }
}

}  // namespace
}  // namespace jix::testing
