// The placement tag catalogue methods against a real database: the listing's fixed names, the reserved bits that
// only accept their own names, cleaning and storing names (the duplicate-key path included), and refusals that keep
// nothing of the request.
#include "corvane/handlers/placement_tag_handlers.hpp"

#include <string>

#include "tests/db/handlers/cluster_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::PlacementTagHandlers;
using nlohmann::json;

class PlacementTagHandlerTest : public ClusterHandlerTest {
protected:
    // (bit_value, placement_tag_name) of every row, as one text.
    std::string catalogue() {
        std::string out;
        for (const auto& row :
             tx().query("SELECT bit_value, placement_tag_name FROM placement_tags ORDER BY bit_value")) {
            out += std::to_string(row.get_i64(0).value()) + "=" + row.get_string(1).value() + ";";
        }
        return out;
    }
    std::string set(json names, json bits) {
        return outcome([&] {
            // As the request parser reads it: a non-negative integer is an unsigned number.
            const json body = {{"placement_tag_names", names}, {"bit_values", bits}};
            return PlacementTagHandlers::set_placement_tags(tx(), alice, json::parse(body.dump()));
        });
    }
    std::string remove(json bit) {
        const json body = {{"bit_value", bit}};
        return outcome(
            [&] { return PlacementTagHandlers::delete_placement_tag(tx(), alice, json::parse(body.dump())); });
    }
    template <class F>
    static std::string outcome(F&& f) {
        std::string result;
        const auto error = error_of([&] { result = f().dump(); });
        return error == "(no error)" ? result : error;
    }
};

constexpr const char* SUCCESS_BODY = R"({"success":true})";
constexpr const char* BAD = "Invalid placement tag payload";

TEST_F(PlacementTagHandlerTest, ListingGivesReservedBitsTheirFixedNames) {
    EXPECT_EQ(PlacementTagHandlers::get_placement_tags(tx(), alice, json::object()),
              json::parse(R"({"placement_tags": []})"));
    tx().exec(
        "INSERT INTO placement_tags (bit_value, placement_tag_name) VALUES (1, 'gpu?'), (16, 'x'), "
        "(512, ' padded '), (1024, '')");
    EXPECT_EQ(PlacementTagHandlers::get_placement_tags(tx(), bob, json::object()), json::parse(R"({"placement_tags": [
        {"bit_position": 1, "bit_value": 1, "is_reserved": true, "placement_tag_name": "GPU"},
        {"bit_position": 5, "bit_value": 16, "is_reserved": true, "placement_tag_name": ""},
        {"bit_position": 10, "bit_value": 512, "is_reserved": false, "placement_tag_name": " padded "},
        {"bit_position": 11, "bit_value": 1024, "is_reserved": false, "placement_tag_name": ""}]})"));
    // A stored value that is no single mask bit fails the whole listing.
    for (const int bad : {3, 65536}) {
        tx().exec("INSERT INTO placement_tags (bit_value, placement_tag_name) VALUES (?, 'bad')", bad);
        EXPECT_EQ(outcome([&] { return PlacementTagHandlers::get_placement_tags(tx(), alice, json::object()); }),
                  "Failed to load placement tags");
        tx().exec("DELETE FROM placement_tags WHERE bit_value=?", bad);
    }
}

TEST_F(PlacementTagHandlerTest, NamingCleansStoresAndRefuses) {
    const std::string sixty(60, 'n');
    const struct {
        const char* name;
        json names, bits;
        const char* expected;
        std::string catalogue_after;
    } cases[] = {
        {"nothing", json::array(), json::array(), SUCCESS_BODY, ""},
        {"reserved bit with its own name writes nothing", {"GPU"}, {1}, SUCCESS_BODY, ""},
        {"reserved bit, cleaned", {" GPU\t"}, {1}, SUCCESS_BODY, ""},
        {"reserved bit, other case", {"gpu"}, {1}, BAD, ""},
        {"empty name for an unnamed reserved bit, then a user bit", {"", "ssd"}, {8, 256}, SUCCESS_BODY, "256=ssd;"},
        {"reserved unnamed bit given a name", {"x"}, {8}, BAD, "256=ssd;"},
        {"cut to fifty characters", {sixty}, {512}, SUCCESS_BODY, "256=ssd;512=" + std::string(50, 'n') + ";"},
        {"controls and blanks clear the tag", {" \x01\t "}, {512}, SUCCESS_BODY, "256=ssd;512=;"},
        {"same name again", {"ssd"}, {256}, SUCCESS_BODY, "256=ssd;512=;"},
        {"bit 0", {"a"}, {0}, BAD, "256=ssd;512=;"},
        {"two bits", {"a"}, {3}, BAD, "256=ssd;512=;"},
        {"above the mask", {"a"}, {0x10000}, BAD, "256=ssd;512=;"},
        // The first entry repeats the stored name, so nothing shows of it (rollback is the pipeline's job).
        {"duplicate at index 1", {"ssd", "b"}, {256, 256}, BAD, "256=ssd;512=;"},
        {"lengths differ", {"a"}, {1024, 2048}, BAD, "256=ssd;512=;"},
        {"a name that is no text", {"a", 5}, {1024, 2048}, BAD, "256=ssd;512=;"},
        {"a negative bit value", {"a"}, {-1}, BAD, "256=ssd;512=;"},
        {"names missing", nullptr, {1024}, BAD, "256=ssd;512=;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set(c.names, c.bits), c.expected);
        EXPECT_EQ(catalogue(), c.catalogue_after);
    }
}

TEST_F(PlacementTagHandlerTest, ARefusedRequestKeepsNoneOfItsEntries) {
    // Each handler call here shares the test's transaction, so the rollback of the pipeline is played by a
    // savepoint. Every entry is checked before any is written: a refusal at a later entry leaves even the
    // transaction's own view unchanged.
    tx().exec("INSERT INTO placement_tags (bit_value, placement_tag_name) VALUES (256, 'old')");
    tx().exec_drop("SAVEPOINT before_request");
    EXPECT_EQ(set({"new", "bad"}, {256, 1}), BAD);
    EXPECT_EQ(catalogue(), "256=old;") << "an entry was written before a later one was refused";
    tx().exec_drop("ROLLBACK TO SAVEPOINT before_request");
    EXPECT_EQ(catalogue(), "256=old;");
}

TEST_F(PlacementTagHandlerTest, ClearingKeepsTheRowAndRefusesReservedBits) {
    EXPECT_EQ(set({"ssd"}, {256}), SUCCESS_BODY);
    EXPECT_EQ(remove(256), SUCCESS_BODY);
    EXPECT_EQ(catalogue(), "256=;");
    EXPECT_EQ(remove(0x200), SUCCESS_BODY);  // no row: nothing changes
    EXPECT_EQ(catalogue(), "256=;");
    EXPECT_EQ(remove(4), BAD);
    EXPECT_EQ(remove(3), "Failed to delete placement tag");
    EXPECT_EQ(remove(0), "Failed to delete placement tag");
    EXPECT_EQ(remove(0x10000), "Failed to delete placement tag");
    EXPECT_EQ(remove("256"), BAD);
    EXPECT_EQ(outcome([&] { return PlacementTagHandlers::delete_placement_tag(tx(), alice, json::object()); }), BAD);
}

}  // namespace
}  // namespace jix::testing
