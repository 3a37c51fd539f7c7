// The browser's setting and reading of a unit's web access, against a real database.
#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/records/unit_web_access.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::UnitHandlers;
using nlohmann::json;

// set_body merges changes into a complete request, so each case alters only the fields it names.
// The defaults carry no certificate or key.
class UnitWebAccessHandlerTest : public UnitHandlerTest {
protected:
    json set_body(const std::string& uuid, const json& changes = json::object()) const {
        json body = {{"unit_uuid", uuid},
                     {"hostname", "^app\\.example\\.com$"},
                     {"node_balancing", true},
                     {"allow_http", false},
                     {"internal_port", 8080}};
        body.merge_patch(changes);
        return body;
    }
};

TEST_F(UnitWebAccessHandlerTest, SetReplacesTheRowAndGetNeverShowsTheKey) {
    const auto uuid = create(alice, 3);
    // Before any set the unit has no row, and get reports that.
    EXPECT_EQ(error(&UnitHandlers::get_web_access, alice, {{"unit_uuid", uuid}}),
              "Web access configuration not found for unit");

    // Offsets (-3600, 86400) give a certificate that is accepted. The pair (-7200, -3600) used
    // below gives one refused as expired.
    const auto cert = test_cert_pem(-3600, 86400);
    const auto key = test_key_pem();
    EXPECT_EQ(call(&UnitHandlers::set_web_access, alice, set_body(uuid, {{"ssl_cert", cert}, {"ssl_key", key}})),
              (json{{"ok", true}}));
    // The read shows has_ssl_key as true and returns the certificate, but has no key field.
    const auto with_key = call(&UnitHandlers::get_web_access, alice, {{"unit_uuid", uuid}});
    EXPECT_EQ(with_key, (json{{"allow_http", false},
                              {"has_ssl_key", true},
                              {"hostname", "^app\\.example\\.com$"},
                              {"hostname_exclude", nullptr},
                              {"internal_port", 8080},
                              {"node_balancing", true},
                              {"ssl_cert", cert},
                              {"unit_uuid", uuid}}));
    // The dumped reply carries no PEM private-key marker anywhere.
    EXPECT_EQ(with_key.dump().find("PRIVATE KEY"), std::string::npos);

    // Nothing is kept from the stored row: without certificate and key both are cleared.
    EXPECT_EQ(call(&UnitHandlers::set_web_access, alice,
                   set_body(uuid, {{"hostname", ""}, {"hostname_exclude", 5}, {"internal_port", 0}})),
              (json{{"ok", true}}));
    // An empty hostname and internal port 0 are stored as sent. A hostname_exclude of 5, which is
    // not a text, reads back as null.
    const auto plain = call(&UnitHandlers::get_web_access, alice, {{"unit_uuid", uuid}});
    EXPECT_EQ(plain["has_ssl_key"], false);
    EXPECT_EQ(plain["ssl_cert"], nullptr);
    EXPECT_EQ(plain["hostname"], "");
    EXPECT_EQ(plain["hostname_exclude"], nullptr);
    EXPECT_EQ(plain["internal_port"], 0);
}

TEST_F(UnitWebAccessHandlerTest, RefusalsLeaveTheStoredRow) {
    const auto uuid = create(alice, 2);
    ASSERT_EQ(call(&UnitHandlers::set_web_access, alice, set_body(uuid)), (json{{"ok", true}}));
    // A snapshot of the stored row, compared after all the refusals.
    const auto before = UnitWebAccess::get_by_unit_id(tx(), unit_id_of(uuid));
    struct Case {
        const char* what;
        json changes;
        std::string text;
    };
    // Port 0 is accepted in the test above, so only 65536 and -1 fall outside. node_balancing must
    // be a boolean, not 1.
    const Case cases[] = {
        {"a certificate without a key",
         {{"ssl_cert", test_cert_pem(-3600, 86400)}},
         "Incomplete SSL configuration - both certificate and key are required"},
        {"a key without a certificate",
         {{"ssl_key", test_key_pem()}},
         "Incomplete SSL configuration - both certificate and key are required"},
        {"a host pattern that does not compile", {{"hostname", "(app"}}, "Invalid hostname format"},
        {"an exclusion that does not compile", {{"hostname_exclude", "[a"}}, "Invalid hostname_exclude format"},
        {"port 65536", {{"internal_port", 65536}}, "Invalid Input"},
        {"port -1", {{"internal_port", -1}}, "Invalid Input"},
        {"balancing given as 1", {{"node_balancing", 1}}, "Invalid Input"},
        {"an expired certificate",
         {{"ssl_cert", test_cert_pem(-7200, -3600)}, {"ssl_key", test_key_pem()}},
         "SSL certificate has expired"},
    };
    // Each case starts from the full default body, so its own change is what causes the refusal.
    for (const auto& c : cases) {
        EXPECT_EQ(error(&UnitHandlers::set_web_access, alice, set_body(uuid, c.changes)), c.text) << c.what;
    }
    // Every refusal left the row as it was.
    EXPECT_EQ(UnitWebAccess::get_by_unit_id(tx(), unit_id_of(uuid)), before);
    // The other tenant can neither set nor read the owner's web access.
    EXPECT_EQ(error(&UnitHandlers::set_web_access, bob, set_body(uuid)), "No Such Unit");
    EXPECT_EQ(error(&UnitHandlers::get_web_access, bob, {{"unit_uuid", uuid}}), "No Such Unit");
}

}  // namespace
}  // namespace jix::testing
