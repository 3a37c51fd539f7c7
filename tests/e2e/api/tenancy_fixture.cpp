/*
 * Builds two tenants over a real connection. SetUp stores everything in one transaction and
 * commits it before the server process starts, so the server sees every row from its first
 * request. The two tenants are made with add_tenant, both raised to administrators. The owner's
 * tenant also gets a plain member and a project nobody joins. call_as adds a user's session token
 * to each request. scalar reads a single value straight from the database so tests can check
 * stored state without going through the server.
 */
#include "tests/e2e/api/tenancy_fixture.hpp"

#include "jixshared/auth/auth.hpp"
#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/records/user2project.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {

void TenancyOverHttp::SetUp() {
    create_latest_schema();
    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    // Everyone signs in by token; the stored password is never used.
    const auto passwd_hash = passwd::sha256("tenancy-test-password");
    owner_ = add_tenant(tx, "owner", passwd_hash);
    rival_ = add_tenant(tx, "rival", passwd_hash);
    // Both first users become administrators, so any refusal the rival gets comes from tenancy,
    // not from missing rights.
    tx.exec("UPDATE users SET is_admin=1 WHERE user_id IN (?, ?)", owner_.user_id, rival_.user_id);

    auto member =
        User::make("member@" + owner_.entity.domain, owner_.project.project_id, owner_.entity.entity_id, false);
    member.store_as_new(tx, passwd_hash);
    // The membership row is what lets the member act in the owner's project; without it the
    // project would be its default but unreachable.
    User2Project{member.user_id, owner_.project.project_id}.store_as_new(tx);
    member_ = Tenant{owner_.entity, owner_.project, member.user_id, member.email,
                     Auth::generate_and_set_session_token(tx, member.user_id)};

    // No User2Project row is stored for side_, so no user is a member of it.
    side_ = Project::make(owner_.entity, "side", std::nullopt, std::nullopt);
    side_.store_as_new(tx);
    // The commit must precede starting the server, which reads the rows through its own
    // connections.
    tx.commit();
    server_ = CorvaneProcess::start({});
    client_ = std::make_unique<HttpClient>(HttpClient::plain(server_->port()));
}

nlohmann::json TenancyOverHttp::call_as(const Tenant& user, std::string_view method, nlohmann::json body) {
    body["_token"] = user.token;
    return call(*client_, method, body);
}

std::string TenancyOverHttp::scalar(std::string_view sql, std::uint64_t id) {
    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    // Binds `id` only when the statement has a placeholder; for "SELECT COUNT(*) …" the id passed
    // (0) is ignored.
    const auto row = sql.find('?') == std::string_view::npos ? tx.query_first(sql) : tx.query_first(sql, id);
    // A missing row and a NULL value both give "(none)"; integers of either signedness become
    // decimal text, other types "(other)".
    if (!row || row->is_null(0)) return "(none)";
    const auto& value = row->value(0);
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* u = std::get_if<std::uint64_t>(&value)) return std::to_string(*u);
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    return "(other)";
}

}  // namespace jix::testing
