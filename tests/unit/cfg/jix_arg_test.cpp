/*
 * Tests the command-line layer: JixArg::new_default_with_cfg builds the root command bound to a
 * RootArgs, each opt_ or pos_ helper attaches one option or positional to a subcommand and writes
 * into the caller's variable, and JixArg::parse_args runs the parse and reports through its return
 * value and two streams. The Cli fixture ties these together around one subcommand, so every test
 * builds Cli, attaches helpers to cmd(), then parses once. A nullopt status means carry on, 0
 * means help or version was printed, and 2 means a usage error went to the error stream.
 */
#include "jixshared/cfg/jix_arg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace jix {
namespace {

using ::testing::HasSubstr;

// The outcome of one parse: the status parse_args returned and everything it wrote to each stream.
struct Run {
    std::optional<int> status;  // nullopt: accepted
    std::string out;
    std::string err;
};

// The root command with one subcommand "cmd" to which a test attaches the arguments it exercises, the way the admin
// program attaches them to its own subcommands.
class Cli {
public:
    // Members initialise in declaration order, so root is built before app_ and the root command
    // can bind to it. cmd_ then points at a subcommand that app_ owns.
    Cli() : app_(JixArg::new_default_with_cfg(root)), cmd_(app_->add_subcommand("cmd", "command under test")) {}

    CLI::App& cmd() { return *cmd_; }

    // Parses "jixshared <args...>".
    Run parse(std::vector<std::string> args) {
        // parse_args takes a C-style argv whose first entry is the program name, so one is
        // prepended. The pointers in argv stay valid because args outlives the call.
        args.insert(args.begin(), "jixshared");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream out;
        std::ostringstream err;
        const auto status = JixArg::parse_args(*app_, static_cast<int>(argv.size()), argv.data(), out, err);
        return {status, out.str(), err.str()};
    }

    // Written by the parse; tests read cfg_file and from_env from it afterwards.
    JixArg::RootArgs root;

private:
    // Owns the whole command tree, so cmd_ stays valid for as long as this Cli lives.
    std::unique_ptr<CLI::App> app_;
    CLI::App* cmd_;
};

TEST(JixArgRoot, VersionAndHelpExitZeroOnStdout) {
    Cli cli;
    const auto version = cli.parse({"--version"});
    EXPECT_EQ(version.status, 0);
    // Version and help both return 0 and write only to the output stream; the version line is the
    // program name, a space, then the version.
    EXPECT_EQ(version.out, "jixshared 26.5.4\n");
    EXPECT_EQ(version.err, "");

    const auto help = cli.parse({"--help"});
    EXPECT_EQ(help.status, 0);
    // Help shows each root option with its default after the placeholder.
    EXPECT_THAT(help.out, HasSubstr("-c,--cfg-file cfg_file=/etc/velmor-jix/jix.cfg"));
    EXPECT_THAT(help.out, HasSubstr("Load configuration from environment variables instead of a config file"));
    EXPECT_THAT(help.out, HasSubstr("support@velmor.example"));
}

// Each block uses a fresh Cli because a parse writes into root. The blocks show the defaults when
// nothing is given, and root options accepted in short or long form before or after the subcommand
// name.
TEST(JixArgRoot, DefaultsAndRootOptionsAfterTheSubcommand) {
    {
        Cli cli;
        EXPECT_EQ(cli.parse({"cmd"}).status, std::nullopt);
        EXPECT_EQ(cli.root.cfg_file, "/etc/velmor-jix/jix.cfg");
        EXPECT_FALSE(cli.root.from_env);
    }
    {
        Cli cli;
        EXPECT_EQ(cli.parse({"-F", "-c", "/tmp/a.cfg", "cmd"}).status, std::nullopt);
        EXPECT_EQ(cli.root.cfg_file, "/tmp/a.cfg");
        EXPECT_TRUE(cli.root.from_env);
    }
    {
        Cli cli;
        EXPECT_EQ(cli.parse({"cmd", "--from-env", "--cfg-file", "/tmp/b.cfg"}).status, std::nullopt);
        EXPECT_EQ(cli.root.cfg_file, "/tmp/b.cfg");
        EXPECT_TRUE(cli.root.from_env);
    }
}

TEST(JixArgRoot, SubcommandShortFormWinsOverTheRootOne) {
    Cli cli;
    std::optional<std::uint64_t> count;
    JixArg::opt_cluster_cnt(cli.cmd(), count);
    // After cmd, -c is the subcommand's count and takes 5, so the config path must be given in
    // long form to reach the root.
    EXPECT_EQ(cli.parse({"cmd", "-c", "5", "--cfg-file", "/tmp/c.cfg"}).status, std::nullopt);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(cli.root.cfg_file, "/tmp/c.cfg");
}

TEST(JixArgRoot, UnknownOptionIsAUsageError) {
    Cli cli;
    const auto run = cli.parse({"cmd", "--no-such-option"});
    // 2 is the usage-error status, and the message names the unknown option.
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("--no-such-option"));
}

TEST(JixArgRoot, SubcommandHelpShowsIdentifiersAsPlaceholders) {
    Cli cli;
    std::uint16_t port = 0;
    std::vector<std::string> nodes;
    std::string name;
    JixArg::opt_listen_port(cli.cmd(), port);
    JixArg::opt_galera_nodes(cli.cmd(), nodes);
    JixArg::pos_entity_name(cli.cmd(), name);
    const auto run = cli.parse({"cmd", "--help"});
    EXPECT_EQ(run.status, 0);
    // Help shows short and long names, then the placeholder, then either =default or REQUIRED; a
    // positional shows its name in place of the flags.
    EXPECT_THAT(run.out, HasSubstr("-l,--listen-port listen_port=80"));
    EXPECT_THAT(run.out, HasSubstr("-g,--galera-nodes galera_nodes REQUIRED"));
    EXPECT_THAT(run.out, HasSubstr("entity-name entity-name REQUIRED"));
    EXPECT_THAT(run.out, HasSubstr("IPs to the three galera nodes"));
}

using TextBuilder = CLI::Option* (*)(CLI::App&, std::string&);

// builder is a helper that attaches a string destination; error is a piece the error text must
// contain.
struct TextCase {
    const char* name;
    TextBuilder builder;
    std::string value;
    std::optional<std::string> error;  // nullopt: accepted and delivered unchanged
};

// gtest finds this overload and shows a case by its name in failure output instead of dumping the
// struct.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class JixArgText : public ::testing::TestWithParam<TextCase> {};

TEST_P(JixArgText, ChecksAndDeliversUnchanged) {
    const auto& c = GetParam();
    Cli cli;
    std::string out = "untouched";
    // "untouched" lets the refusal branch prove the destination was never written.
    c.builder(cli.cmd(), out);
    // "--" ends option parsing, so a value that starts with '-' still reaches the positional.
    const auto run = cli.parse({"cmd", "--", c.value});
    if (c.error) {
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, HasSubstr(*c.error));
        // A refused value must not reach the destination.
        EXPECT_EQ(out, "untouched");
    } else {
        EXPECT_EQ(run.status, std::nullopt) << run.err;
        EXPECT_EQ(out, c.value);
    }
}

// Text made only of blanks is refused, including a tab, a newline, a no-break space and an
// ideographic space. Blanks around real content are kept, not trimmed. pos_entity_uuid runs no
// format check but still refuses invalid UTF-8, and messages start with the argument's name. The
// last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, JixArgText,
    ::testing::Values(
        TextCase{"EntityNameBlanks", JixArg::pos_entity_name, "   ", "entity-name: Argument cannot be empty"},
        TextCase{"EntityNameEmpty", JixArg::pos_entity_name, "", "Argument cannot be empty"},
        TextCase{"EntityNameKeepsBlanks", JixArg::pos_entity_name, " Acme ", std::nullopt},
        TextCase{"ProjectNameTabAndNoBreakSpace", JixArg::pos_proj_name, "\t\u00a0\u3000", "Argument cannot be empty"},
        TextCase{"ProjectName", JixArg::pos_proj_name, "Web shop", std::nullopt},
        TextCase{"DomainBlank", JixArg::pos_domain, " ", "Argument cannot be empty"},
        TextCase{"PasswdBlank", JixArg::pos_passwd, "\n", "Argument cannot be empty"},
        TextCase{"PasswdWithBlanks", JixArg::pos_passwd, " s3cret ", std::nullopt},
        TextCase{"EntityUuidUnchecked", JixArg::pos_entity_uuid, "whatever", std::nullopt},
        TextCase{"NotUtf8", JixArg::pos_entity_uuid, "\xff\xfe", "Invalid UTF-8 was detected"},
        TextCase{"EmailOk", JixArg::pos_email, "a@b", std::nullopt},
        TextCase{"EmailBad", JixArg::pos_email, "a@@b", "email: Invalid email address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JixArgEmail, SyntaxRules) {
    // local64 and label63 are at the longest accepted length; one more character makes each
    // refused.
    const std::string local64(64, 'a');
    const std::string label63(63, 'b');
    const struct {
        std::string value;
        bool ok;
    } cases[] = {
        {"a@b", true},                                    // one-letter local part, one-label domain
        {"first.last+tag@Mail.Example.COM", true},        //
        {"x!#$%&'*+/=?^_`{|}~-@example.com", true},       // every special character of a local part
        {local64 + "@example.com", true},                 //
        {local64 + "a@example.com", false},               // local part of 65 characters
        {"user@" + label63 + ".example", true},           //
        {"user@" + label63 + "b.example", false},         // label of 64 characters
        {"a@@b", false},                                  // the split at the last "@" leaves one in the local part
        {"user@[127.0.0.1]", true},                       //
        {"user@[::1]", true},                             //
        {"user@[1.2.3]", false},                          // not an address
        {"user@[127.0.0.1", false},                       //
        {"user@x[127.0.0.1]", false},                     //
        {"user@bücher.example", true},                    // internationalised, checked in its ASCII form
        {"user@xn--bcher-kva.example", true},             //
        {"user@münchen..de", false},                      //
        {"plain-address", false},                         //
        {"@example.com", false},                          //
        {"user@", false},                                 //
        {"us er@example.com", false},                     //
        {"user@-bad.example", false},                     //
        {"user@bad-.example", false},                     //
        {"user@exa_mple.com", false},                     //
        {"user@example.com.", false},                     //
        {std::string("user@example.com\0x", 18), false},  // nothing hides behind a NUL
    };
    // Every refusal returns the same text, so the result never tells which rule failed.
    for (const auto& c : cases) {
        const auto result = JixArg::check_email(c.value);
        if (c.ok) {
            EXPECT_EQ(result, std::nullopt) << c.value;
        } else {
            EXPECT_EQ(result, "Invalid email address") << c.value;
        }
    }
    // Four 63-character labels and three dots give a 255-character domain, which is accepted;
    // adding ".c" makes 257 characters, which is refused.
    const std::string domain255 = label63 + "." + label63 + "." + label63 + "." + label63;
    EXPECT_EQ(JixArg::check_email("user@" + domain255), std::nullopt);
    EXPECT_EQ(JixArg::check_email("user@" + domain255 + ".c"), "Invalid email address");
}

TEST(JixArgGaleraNodes, ThreeAddressesInOrder) {
    const struct {
        std::string value;
        std::optional<std::string> error;
    } cases[] = {
        {"10.0.0.1:10.0.0.2:10.0.0.3", std::nullopt},
        {"10.0.0.1:10.0.0.2", "Expected exactly 3 IP addresses separated by ':', got 2"},
        {"10.0.0.1:x:10.0.0.3", "Invalid IP: x"},
        {"10.0.0.1:10.0.0.2:10.0.0.3:10.0.0.4", "Expected exactly 3 IP addresses separated by ':', got 4"},
        {"", "Invalid IP: "},
        {"10.0.0.1::10.0.0.3", "Invalid IP: "},
        {"10.0.0.1:10.0.0.256:y", "Invalid IP: 10.0.0.256"},  // the first bad piece is named
        {"fe80::1:10.0.0.2:10.0.0.3", "Invalid IP: fe80"},
    };
    // The value is split on every ':' and each piece is checked as an address before the count, so
    // the first bad piece wins. The IPv6 value splits into five pieces and is reported for its
    // first, fe80. The empty value is a single empty piece, and only the all-valid values reach
    // the count check.
    for (const auto& c : cases) {
        EXPECT_EQ(JixArg::check_galera_nodes(c.value), c.error) << c.value;
        Cli cli;
        std::vector<std::string> nodes;
        JixArg::opt_galera_nodes(cli.cmd(), nodes);
        // Through the option, the same error text follows "--galera-nodes: " and the status is 2.
        const auto run = cli.parse({"cmd", "-g", c.value});
        if (c.error) {
            EXPECT_EQ(run.status, 2) << c.value;
            EXPECT_THAT(run.err, HasSubstr("--galera-nodes: " + *c.error));
        } else {
            EXPECT_EQ(run.status, std::nullopt) << run.err;
            // An accepted value arrives as three separate strings in the order given.
            EXPECT_EQ(nodes, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
        }
    }
}

TEST(JixArgListenPort, DefaultRangeAndDecimalOnly) {
    const struct {
        std::vector<std::string> args;
        std::optional<std::uint16_t> port;  // nullopt: rejected
    } cases[] = {
        {{}, 80},
        {{"-l", "0"}, 0},
        {{"--listen-port", "65535"}, 65535},
        {{"-l", "8080"}, 8080},
        {{"-l", "010"}, 10},  // decimal, never octal
        {{"-l", "65536"}, std::nullopt},
        {{"-l", "-1"}, std::nullopt},
        {{"-l", "0x50"}, std::nullopt},
        {{"-l", ""}, std::nullopt},
        {{"-l", " 80"}, std::nullopt},
    };
    for (const auto& c : cases) {
        Cli cli;
        // Starting at 1 rather than 80 proves the default is written when the option is absent.
        std::uint16_t port = 1;
        JixArg::opt_listen_port(cli.cmd(), port);
        // Values are decimal only: 010 reads as 10, and hex, signs, surrounding blanks, empty text
        // and anything above 65535 are refused.
        auto args = c.args;
        args.insert(args.begin(), "cmd");
        const auto run = cli.parse(args);
        if (c.port) {
            EXPECT_EQ(run.status, std::nullopt) << run.err;
            EXPECT_EQ(port, *c.port);
        } else {
            // The streamed value only labels a failure.
            EXPECT_EQ(run.status, 2) << (c.args.empty() ? "" : c.args.back());
            EXPECT_THAT(run.err, HasSubstr("--listen-port"));
        }
    }
}

// The positional and the option use the same unsigned 64-bit parse: 2^64-1 reads, one more
// overflows and is refused, and a leading minus or plus sign or trailing letters are refused.
TEST(JixArgCounts, UnsignedSixtyFourBitRange) {
    const struct {
        std::string value;
        std::optional<std::uint64_t> parsed;
    } cases[] = {
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // one past the maximum
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"3a", std::nullopt},
    };
    for (const auto& c : cases) {
        Cli cli;
        // 7 marks an unwritten destination; value_or(7) expects it to survive every refusal.
        std::uint64_t user_id = 7;
        JixArg::pos_user_id(cli.cmd(), user_id);
        const auto run = cli.parse({"cmd", "--", c.value});
        EXPECT_EQ(run.status, c.parsed ? std::nullopt : std::optional<int>(2)) << c.value << run.err;
        EXPECT_EQ(user_id, c.parsed.value_or(7)) << c.value;

        // A second Cli is needed because each Cli is parsed only once.
        Cli cli2;
        std::uint64_t count = 7;
        JixArg::opt_create_cluster_cnt(cli2.cmd(), count);
        EXPECT_EQ(cli2.parse({"cmd", "--cluster-count", c.value}).status,
                  c.parsed ? std::nullopt : std::optional<int>(2))
            << c.value;
        EXPECT_EQ(count, c.parsed.value_or(7)) << c.value;
    }
}

TEST(JixArgCounts, OptionalCountStaysEmptyWhenNotGiven) {
    Cli cli;
    std::optional<std::uint64_t> count;
    // With an optional destination the count is not required and stays empty when not given,
    // unlike opt_create_cluster_cnt, which is required.
    JixArg::opt_cluster_cnt(cli.cmd(), count);
    EXPECT_EQ(cli.parse({"cmd"}).status, std::nullopt);
    EXPECT_EQ(count, std::nullopt);
}

TEST(JixArgRequired, MissingRequiredArgumentIsAUsageError) {
    struct Destinations {
        std::string text;
        std::uint64_t number = 0;
        boost::uuids::uuid uuid{};
        std::vector<std::string> nodes;
    };
    using Attach = void (*)(CLI::App&, Destinations&);
    // Captureless lambdas convert to the plain function pointer Attach, so one table can attach
    // helpers that write into different Destinations fields.
    const struct {
        const char* name;
        Attach attach;
    } cases[] = {
        {"entity_uuid", [](CLI::App& cmd, Destinations& d) { JixArg::pos_entity_uuid(cmd, d.text); }},
        {"--url", [](CLI::App& cmd, Destinations& d) { JixArg::opt_jix_url(cmd, d.text); }},
        {"--cluster-count", [](CLI::App& cmd, Destinations& d) { JixArg::opt_create_cluster_cnt(cmd, d.number); }},
        {"project_uuid", [](CLI::App& cmd, Destinations& d) { JixArg::pos_proj_uuid(cmd, d.uuid); }},
        {"email", [](CLI::App& cmd, Destinations& d) { JixArg::pos_email(cmd, d.text); }},
        {"--galera-nodes", [](CLI::App& cmd, Destinations& d) { JixArg::opt_galera_nodes(cmd, d.nodes); }},
        {"--db-passwd", [](CLI::App& cmd, Destinations& d) { JixArg::opt_db_passwd(cmd, d.text); }},
    };
    // Parsing the bare subcommand must give status 2 and an error naming the argument and saying
    // it is required.
    for (const auto& c : cases) {
        Cli cli;
        Destinations dest;
        c.attach(cli.cmd(), dest);
        const auto run = cli.parse({"cmd"});
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_THAT(run.err, HasSubstr(c.name));
        EXPECT_THAT(run.err, HasSubstr("required"));
    }
}

// --description takes zero or one value. Given with no value it leaves the destination empty, the
// same as when it is absent, and a given value keeps its blanks.
TEST(JixArgOptions, DescriptionTakesZeroOrOneValue) {
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> description;
    } cases[] = {
        {{"cmd"}, std::nullopt},
        {{"cmd", "-d"}, std::nullopt},
        {{"cmd", "--description"}, std::nullopt},
        {{"cmd", "-d", "Main shop"}, "Main shop"},
        {{"cmd", "--description", " padded "}, " padded "},
    };
    for (const auto& c : cases) {
        Cli cli;
        std::optional<std::string> description;
        // The last argument is the description text the option is given.
        JixArg::opt_description(cli.cmd(), description, "Project description");
        EXPECT_EQ(cli.parse(c.args).status, std::nullopt);
        EXPECT_EQ(description, c.description) << c.args.size();
    }
}

TEST(JixArgOptions, FlagsAndUncheckedPassword) {
    {
        Cli cli;
        // Destinations start true, so false afterwards shows that flags that are not given write
        // false instead of keeping the old value.
        bool overwrite = true, admin = true, main = true;
        std::string db_passwd = "x";
        JixArg::opt_overwrite(cli.cmd(), overwrite);
        JixArg::opt_admin(cli.cmd(), admin);
        JixArg::opt_main(cli.cmd(), main);
        JixArg::opt_db_passwd(cli.cmd(), db_passwd);
        // An empty db password is accepted, unlike the blank checks on the positional names.
        EXPECT_EQ(cli.parse({"cmd", "-p", ""}).status, std::nullopt);
        EXPECT_FALSE(overwrite);
        EXPECT_FALSE(admin);
        EXPECT_FALSE(main);
        EXPECT_EQ(db_passwd, "");
    }
    {
        Cli cli;
        bool overwrite = false, admin = false, main = false;
        std::string db_passwd;
        JixArg::opt_overwrite(cli.cmd(), overwrite);
        JixArg::opt_admin(cli.cmd(), admin);
        JixArg::opt_main(cli.cmd(), main);
        JixArg::opt_db_passwd(cli.cmd(), db_passwd);
        // Short and long forms both set their flags, and a blank-only db password is kept as
        // given.
        EXPECT_EQ(cli.parse({"cmd", "-o", "-A", "--main", "--db-passwd", " "}).status, std::nullopt);
        EXPECT_TRUE(overwrite);
        EXPECT_TRUE(admin);
        EXPECT_TRUE(main);
        EXPECT_EQ(db_passwd, " ");
    }
}

// Upper case and the form without dashes are accepted, and to_string gives the lower-case dashed
// form. A short value, a non-hex character, a misplaced dash or a leading dash is refused, and the
// error names project_uuid.
TEST(JixArgOptions, ProjectUuid) {
    const struct {
        std::string value;
        std::optional<std::string> parsed;
    } cases[] = {
        {"0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a", "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"},
        {"0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A", "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"},
        {"0f8e7d6c5b4a439281706f5e4d3c2b1a", "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"},
        {"0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1", std::nullopt},
        {"0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1g", std::nullopt},
        {"0f8e7d6c-5b4a4392-8170-6f5e4d3c2b1a-", std::nullopt},
        {"-f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a", std::nullopt},
    };
    for (const auto& c : cases) {
        Cli cli;
        boost::uuids::uuid uuid{};
        JixArg::pos_proj_uuid(cli.cmd(), uuid);
        // "--" lets the value with a leading dash reach the positional instead of being read as an
        // option.
        const auto run = cli.parse({"cmd", "--", c.value});
        if (c.parsed) {
            EXPECT_EQ(run.status, std::nullopt) << run.err;
            EXPECT_EQ(boost::uuids::to_string(uuid), *c.parsed);
        } else {
            EXPECT_EQ(run.status, 2) << c.value;
            EXPECT_THAT(run.err, HasSubstr("project_uuid"));
        }
    }
}

TEST(JixArgOptions, JixUrlMustBeAbsolute) {
    {
        Cli cli;
        std::string url;
        JixArg::opt_jix_url(cli.cmd(), url);
        // An accepted URL is kept as given, port and trailing slash included.
        EXPECT_EQ(cli.parse({"cmd", "-u", "https://jix.example.com:8443/"}).status, std::nullopt);
        EXPECT_EQ(url, "https://jix.example.com:8443/");
    }
    // A missing scheme, a relative path, empty text and a space in the host are each refused, and
    // the destination stays unwritten.
    for (const char* bad : {"jix.example.com/path", "/relative", "", "http://exa mple.com/"}) {
        Cli cli;
        std::string url = "untouched";
        JixArg::opt_jix_url(cli.cmd(), url);
        const auto run = cli.parse({"cmd", "--url", bad});
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_THAT(run.err, HasSubstr("--url"));
        EXPECT_EQ(url, "untouched");
    }
}

}  // namespace
}  // namespace jix
