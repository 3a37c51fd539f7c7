// The fixture of the tenancy record tests: the process's database brought to the latest schema, one open
// transaction per test (rolled back at its end), a task log that collects the lines the operations write, and
// helpers that seed entities, users and projects. Entities and users have no insert operation of their own in the
// server (the admin program seeds them), so the helpers write those rows directly.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/entity.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/util/error.hpp"

namespace jix::testing {

class TenancyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    db::Tx& tx() { return *tx_; }

    // A new entity with a unique name and domain.
    Entity add_entity(std::string_view name);
    // A new project of `entity`, stored through Project::store_as_new.
    Project add_project(const Entity& entity, std::string_view name);
    // A new user of `entity` whose default project is `default_project_id`; `is_admin` is stored as given.
    std::uint64_t add_user(const Entity& entity, std::uint64_t default_project_id, int is_admin = 0);

    // The lines the operations wrote into the task log so far.
    const std::vector<std::string>& log_lines() const { return log_.lines(); }
    // Asserts that exactly one line was logged, by `function_path`, and that it ends with `message`.
    void expect_one_log_line(std::string_view function_path, std::string_view message) const;

    // The message of the jix::Error `f` throws, or "(no error)".
    template <class F>
    static std::string error_of(F&& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.message();
        }
        return "(no error)";
    }

private:
    task_log::LogStruct log_;
    std::optional<task_log::Scope> scope_;
    // The transaction is declared after the lease so that it ends first.
    std::optional<db::Lease> lease_;
    std::optional<db::Tx> tx_;
    int seq_ = 0;
};

}  // namespace jix::testing
