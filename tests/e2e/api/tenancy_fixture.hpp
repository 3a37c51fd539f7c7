// The fixture of the end-to-end tests of the tenancy methods: two tenants over a real connection. The first has an
// administrator (`owner_`, who acts in its project), a second user who is no administrator (`member_`, a member of
// the same project) and a project none of its users belongs to (`side_`); the second tenant has an administrator
// (`rival_`) and no retention row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jixshared/records/project.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"

namespace jix::testing {

class TenancyOverHttp : public ::testing::Test {
protected:
    void SetUp() override;

    // Calls `method` with `body` and the session token of `user`.
    nlohmann::json call_as(const Tenant& user, std::string_view method, nlohmann::json body);
    // The first column of the first row of `sql` (one optional id parameter) as text, or "(none)".
    std::string scalar(std::string_view sql, std::uint64_t id);

    Tenant owner_;
    Tenant member_;
    Project side_;
    Tenant rival_;
    std::unique_ptr<CorvaneProcess> server_;
    std::unique_ptr<HttpClient> client_;
};

}  // namespace jix::testing
