// The texts of the firewall check that need no bus: rich rules, the lookup's list forms and the Galera host check.
#include "jixshared/bus/firewall_util.hpp"

#include <gtest/gtest.h>

#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// The last case, with all three inputs empty, shows the values are spliced between the quotes
// exactly as given, with no check. Any validation therefore has to happen before this call. Across
// the cases only the three values change; the fixed words and their order stay the same.
TEST(FirewallUtil, RichRuleIsTheSevenPiecesWithValuesInsertedAsGiven) {
    struct Case {
        std::string address, port, protocol, rule;
    };
    const std::vector<Case> cases{
        {"192.0.2.2", "4444", "tcp",
         R"(rule family="ipv4" source address="192.0.2.2" port port="4444" protocol="tcp" accept)"},
        {"10.0.0.3", "4567", "udp",
         R"(rule family="ipv4" source address="10.0.0.3" port port="4567" protocol="udp" accept)"},
        {"", "", "", R"(rule family="ipv4" source address="" port port="" protocol="" accept)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirewallUtil::rich_rule_for_source_port(c.address, c.port, c.protocol), c.rule);
    }
}

TEST(FirewallUtil, HostsListFormQuotesEachEntry) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "[]"},
        {{"10.0.0.1"}, R"(["10.0.0.1"])"},
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, R"(["10.0.0.1", "10.0.0.2", "10.0.0.3"])"},
        {{"a\"b", "c\\d", " 10.0.0.1"}, R"(["a\"b", "c\\d", " 10.0.0.1"])"},
    };
    // An empty list gives "[]". Otherwise entries are joined by a comma and a space, and each is
    // put in double quotes with inner quotes and backslashes escaped by a backslash. In the last
    // case a"b comes out as "a\"b", c\d as "c\\d", and the leading blank is kept.
    for (const auto& [hosts, form] : cases) EXPECT_EQ(FirewallUtil::hosts_list_form(hosts), form);
}

// Each GaleraInterface becomes a parenthesised pair of its two quoted strings, in the order they
// were given. Pairs are joined and escaped the same way as in the hosts form.
TEST(FirewallUtil, MatchesListFormIsPairsInQuotedForm) {
    const std::vector<std::pair<std::vector<GaleraInterface>, std::string>> cases{
        {{}, "[]"},
        {{{"eth1", "10.0.0.1"}}, R"([("eth1", "10.0.0.1")])"},
        {{{"eth1", "10.0.0.1"}, {"eth2", "10.0.0.2"}}, R"([("eth1", "10.0.0.1"), ("eth2", "10.0.0.2")])"},
        {{{"e\"1", "a\\b"}}, R"([("e\"1", "a\\b")])"},
    };
    for (const auto& [matches, form] : cases) EXPECT_EQ(FirewallUtil::matches_list_form(matches), form);
}

TEST(FirewallUtil, GaleraHostsMustBeSingleDottedIpv4Addresses) {
    EXPECT_NO_THROW(FirewallUtil::check_galera_hosts({}));
    EXPECT_NO_THROW(FirewallUtil::check_galera_hosts({"10.0.0.1", "192.0.2.255", "0.0.0.0"}));
    // Each refused entry is paired with how the message shows it: quoted, with inner quotes
    // escaped. The entries cover a prefix length, rule text after a closing quote, a leading zero,
    // leading or trailing blanks, two numbers instead of four, IPv6 and the empty string.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"0.0.0.0/0", R"("0.0.0.0/0")"},
        {"10.0.0.0/24", R"("10.0.0.0/24")"},
        {"10.0.0.1\" accept", R"("10.0.0.1\" accept")"},
        {"010.0.0.1", R"("010.0.0.1")"},
        {" 10.0.0.1", R"(" 10.0.0.1")"},
        {"10.0.0.1 ", R"("10.0.0.1 ")"},
        {"10.1", R"("10.1")"},
        {"fd00::1", R"("fd00::1")"},
        {"", R"("")"},
    };
    for (const auto& [entry, shown] : refused) {
        try {
            // A valid host comes first, so the refusal must come from the later entry. Reaching
            // ADD_FAILURE means the entry was accepted, and its text becomes the failure note.
            FirewallUtil::check_galera_hosts({"10.0.0.1", entry});
            ADD_FAILURE() << entry;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Galera host " + shown + " is not an IPv4 address");
        }
    }
}

}  // namespace
}  // namespace jix
