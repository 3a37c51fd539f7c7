// The login-page branding over real connections, with two servers on one database as on the management nodes: a
// change through either is what the next read through either shows, and a refused change leaves everything as it
// was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/api/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

json branding(const std::string& name, const json& logo) {
    const json none = {{"mime", ""}, {"bytes_b64", ""}};
    return {{"instance_name", name},
            {"system_label", "Label"},
            {"login_tagline", "Hello"},
            {"images", {{"logo", logo}, {"background", none}, {"favicon", none}}}};
}

TEST_F(TenancyOverHttp, BrandingChangesReachEveryServerAfterTheCommit) {
    auto other_server = CorvaneProcess::start({});
    auto other = HttpClient::plain(other_server->port());
    const auto read = [](HttpClient& client) { return call(client, "_w_get_instance_assets", json::object()); };

    // Nothing stored yet: an empty object, and no row is made by reading.
    EXPECT_EQ(read(*client_), json({{"_status", "OK"}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_assets", 0), "0");

    const json logo = {{"mime", "image/png"}, {"bytes_b64", "iVBORw0KGgo="}};
    EXPECT_EQ(user_msg(call_as(member_, "w_set_instance_assets", branding("Member", logo))), "Forbidden");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_assets", 0), "0");

    ASSERT_EQ(call_as(owner_, "w_set_instance_assets", branding("First", logo)), json({{"_status", "OK"}}));
    for (auto* client : {client_.get(), &other}) {
        const json shown = read(*client);
        EXPECT_EQ(shown.value("version", 0), 2);
        EXPECT_EQ(shown.value("instance_name", ""), "First");
        EXPECT_EQ(shown.at("images").at("logo"), logo);
        EXPECT_EQ(shown.at("images").at("favicon"), json({{"mime", ""}, {"bytes_b64", ""}}));
    }

    // The branding is the installation's: another tenant's administrator changes it for everyone, through the
    // other server, and the first server's cached copy is not served after that.
    ASSERT_EQ(call(other, "w_set_instance_assets",
                   [&] {
                       json body = branding("Second", {{"mime", ""}, {"bytes_b64", ""}});
                       body["_token"] = rival_.token;
                       return body;
                   }()),
              json({{"_status", "OK"}}));
    for (auto* client : {client_.get(), &other}) {
        const json shown = read(*client);
        EXPECT_EQ(shown.value("version", 0), 3);
        EXPECT_EQ(shown.value("instance_name", ""), "Second");
        EXPECT_EQ(shown.at("images").at("logo"), json({{"mime", ""}, {"bytes_b64", ""}}));
    }

    // Refused changes store nothing and leave the branding as it was.
    json too_long = branding(std::string(201, 'n'), logo);
    json bad_favicon = branding("Bad", logo);
    bad_favicon["images"]["favicon"] = {{"mime", "text/plain"}, {"bytes_b64", "AAAA"}};
    json no_favicon_bytes = branding("Bad", logo);
    no_favicon_bytes["images"]["favicon"].erase("bytes_b64");
    json bad_b64 = branding("Bad", {{"mime", "image/png"}, {"bytes_b64", "AAA"}});
    EXPECT_EQ(user_msg(call_as(owner_, "w_set_instance_assets", too_long)), "DB error updating instance assets");
    EXPECT_EQ(user_msg(call_as(owner_, "w_set_instance_assets", bad_favicon)), "Invalid image data");
    EXPECT_EQ(user_msg(call_as(owner_, "w_set_instance_assets", no_favicon_bytes)), "Invalid Input");
    EXPECT_EQ(user_msg(call_as(owner_, "w_set_instance_assets", bad_b64)), "Invalid request");
    for (auto* client : {client_.get(), &other}) {
        const json shown = read(*client);
        EXPECT_EQ(shown.value("version", 0), 3);
        EXPECT_EQ(shown.value("instance_name", ""), "Second");
    }
    EXPECT_EQ(scalar("SELECT version FROM instance_assets WHERE id=1", 0), "3");
}

}  // namespace
}  // namespace jix::testing
