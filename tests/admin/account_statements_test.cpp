// The account statements of the cluster bootstrap, escaped by the client library on a real connection to the test
// server, and the database names that may stand unquoted in them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jixshared/db/connection.hpp"
#include "jixshared/db/db_util.hpp"
#include "jixshared/db/secret_scrub.hpp"
#include "jixshared/util/error.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using namespace std::string_literals;

JixCfgDB db_section(std::string user, std::string passwd, std::string db = "velmor_jix") {
    JixCfgDB section;
    section.user = std::move(user);
    section.passwd = std::move(passwd);
    section.host = "127.0.0.1";
    section.db = std::move(db);
    return section;
}

TEST(AccountStatements, TheNamesSetupConfigWritesGiveTheStatementsAsPrintedWithThePasswordMasked) {
    auto conn = db::Connection::connect(test_server_options());
    // Escaping goes through a real connection, so the expected literals are exactly what the
    // client library produces.
    const auto statements =
        DBUtil::account_statements(db_section("api", "pw"), [&](std::string_view t) { return conn.escape_string(t); });
    std::vector<std::string> shown;
    for (const auto& s : statements) shown.push_back(s.shown);
    // Five statements come in this order: root password, account creation, database, grant, flush.
    // Only the two that carry a password show "****".
    EXPECT_THAT(shown, ::testing::ElementsAre(
                           "ALTER USER 'root'@'localhost' IDENTIFIED BY '****'",
                           "CREATE USER 'api'@'localhost' IDENTIFIED BY '****'", "CREATE DATABASE velmor_jix;",
                           "GRANT ALL PRIVILEGES ON velmor_jix.* TO 'api'@'localhost';", "FLUSH PRIVILEGES;"));
    EXPECT_EQ(statements[0].sql, "ALTER USER 'root'@'localhost' IDENTIFIED BY 'pw'");
    EXPECT_EQ(statements[1].sql, "CREATE USER 'api'@'localhost' IDENTIFIED BY 'pw'");
    // The statements after the first two hold no secret, so the text that is run and the text that
    // is shown are the same.
    for (std::size_t i = 2; i < statements.size(); ++i) EXPECT_EQ(statements[i].sql, statements[i].shown);
}

// Each account is created on the test server with the built statement; the server must then hold exactly the given
// name and the hash of exactly the given password.
TEST(AccountStatements, UserAndPasswordEnterAsEscapedLiteralsThatTheServerReadsBackExactly) {
    struct Case {
        std::string user;
        std::string passwd;
        std::string create_sql;
    };
    // The process id in every user name keeps accounts from separate test runs on the same server
    // apart.
    const std::string tag = std::to_string(::getpid());
    // The cases cover a quote and backslash escaped in the password, a quote in the user name, an
    // injection attempt that stays inside the literal, and NUL and newline written as \0 and \n.
    // The s suffix keeps the embedded NUL inside the std::string.
    const std::vector<Case> cases{
        {"jq" + tag, "Gal'era\\Pw;", "CREATE USER 'jq" + tag + "'@'localhost' IDENTIFIED BY 'Gal\\'era\\\\Pw;'"},
        {"jb" + tag + "'x", "a\\", "CREATE USER 'jb" + tag + "\\'x'@'localhost' IDENTIFIED BY 'a\\\\'"},
        {"js" + tag, "x'; DROP DATABASE mysql; --",
         "CREATE USER 'js" + tag + "'@'localhost' IDENTIFIED BY 'x\\'; DROP DATABASE mysql; --'"},
        {"jn" + tag, "nul\0byte\n"s, "CREATE USER 'jn" + tag + "'@'localhost' IDENTIFIED BY 'nul\\0byte\\n'"},
    };
    auto conn = db::Connection::connect(test_server_options());
    for (const auto& c : cases) {
        const auto statements = DBUtil::account_statements(db_section(c.user, c.passwd),
                                                           [&](std::string_view t) { return conn.escape_string(t); });
        const auto& create = statements.at(1);
        EXPECT_EQ(create.sql, c.create_sql) << c.user;
        EXPECT_EQ(create.shown.find(c.passwd), std::string::npos);
        EXPECT_EQ(statements.at(0).shown, "ALTER USER 'root'@'localhost' IDENTIFIED BY '****'");

        // The statement really runs, then the server compares its stored hash with PASSWORD() of
        // the raw password. The comparison yields 1 only if the escaped literal arrived unchanged.
        conn.exec_text(create.sql);
        const std::vector<db::Param> params{db::param_of(c.passwd), db::param_of(c.user)};
        const auto rows = conn.query_params(
            "SELECT authentication_string = PASSWORD(?) FROM mysql.user WHERE User=? AND Host='localhost'", params);
        // The account is dropped before the ASSERT, so a failing case does not leave it on the
        // server.
        conn.exec_text("DROP USER '" + conn.escape_string(c.user) + "'@'localhost'");
        ASSERT_EQ(rows.size(), 1u) << c.user;
        EXPECT_EQ(rows[0].get_i64(0), std::optional<std::int64_t>(1)) << c.user;
    }
}

// A failing account statement is reported without the password, also where the server quotes the statement.
TEST(AccountStatements, AFailingStatementsErrorNeverShowsThePassword) {
    const std::string passwd = "Gal'era\\Pw;";
    auto conn = db::Connection::connect(test_server_options());
    // The escaped form is listed as well because the server's syntax error quotes the statement as
    // sent, with the backslashes.
    const std::vector<std::string> secrets{conn.escape_string(passwd), passwd};
    try {
        // The misspelt keyword makes the server reject the statement with error 1064 and quote the
        // text that follows the error, password included.
        conn.exec_text("CREATE USR 'jx'@'localhost' IDENTIFIED BY '" + secrets[0] + "'");
        ADD_FAILURE() << "the server took a misspelt statement";
    } catch (const db::DbError& e) {
        // This confirms the raw message does hold the password first; otherwise the masking checks
        // below would prove nothing.
        ASSERT_THAT(e.message(), ::testing::HasSubstr("Gal"));
        const auto safe = db::without_secrets(e, secrets);
        EXPECT_EQ(safe.code(), e.code());
        EXPECT_THAT(safe.message(), ::testing::StartsWith("ERROR 1064 (42000): You have an error in your SQL syntax"));
        EXPECT_THAT(safe.message(), ::testing::EndsWith(" near '****' at line 1"));
        EXPECT_EQ(safe.message().find("Gal"), std::string::npos);
    }
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string shown;
    };
    // In the "a ** b" case each "*" becomes "****", so two stars turn into eight, and the empty
    // secret changes nothing. The last case shows that a quote cut off partway through the escaped
    // password is still masked as '****'.
    const std::vector<Case> cases{
        {"Operation CREATE USER failed for 'api'@'localhost'", secrets,
         "Operation CREATE USER failed for 'api'@'localhost'"},
        {"pw and pw", {"pw"}, "**** and ****"},
        {"a ** b", {"*", ""}, "a ******** b"},
        {"near 'IDENTIFIED BY 'Gal\\'er", secrets, "near '****'"},
    };
    for (const auto& c : cases) {
        // without_secrets prefixes the message with "ERROR <code> (<state>): ", and the code is
        // kept.
        EXPECT_EQ(db::without_secrets(db::DbError(1396, "HY000", c.text), c.secrets).message(),
                  "ERROR 1396 (HY000): " + c.shown)
            << c.text;
    }
}

TEST(AccountStatements, OnlyPlainDatabaseNamesStandUnquoted) {
    // A plain name is 1 to 64 ASCII letters, digits or underscores; the 64-character name is the
    // upper bound.
    for (const auto& name : std::vector<std::string>{"velmor_jix", "A", "db2", "_", std::string(64, 'x')}) {
        EXPECT_TRUE(DBUtil::is_plain_db_name(name)) << name;
    }
    // The refused names break one rule each: empty, 65 characters, a hyphen, blanks and a
    // semicolon, non-ASCII bytes, a backtick, a newline. In the message the newline is written as
    // \n.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"", "Invalid database name \"\" in db.db: use 1 to 64 letters, digits or _"},
        {std::string(65, 'x'),
         "Invalid database name \"" + std::string(65, 'x') + "\" in db.db: use 1 to 64 letters, digits or _"},
        {"velmor-jix", "Invalid database name \"velmor-jix\" in db.db: use 1 to 64 letters, digits or _"},
        {"x; DROP DATABASE y",
         "Invalid database name \"x; DROP DATABASE y\" in db.db: use 1 to 64 letters, digits or _"},
        {"j\xc3\xa9", "Invalid database name \"j\xc3\xa9\" in db.db: use 1 to 64 letters, digits or _"},
        {"a`b", "Invalid database name \"a`b\" in db.db: use 1 to 64 letters, digits or _"},
        {"a\nb", "Invalid database name \"a\\nb\" in db.db: use 1 to 64 letters, digits or _"},
    };
    for (const auto& [name, message] : refused) {
        EXPECT_FALSE(DBUtil::is_plain_db_name(name)) << name;
        try {
            // A plain copy serves as the escaper because refusing a name needs no connection.
            DBUtil::account_statements(db_section("api", "pw", name),
                                       [](std::string_view t) { return std::string(t); });
            ADD_FAILURE() << "accepted " << name;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

}  // namespace
}  // namespace jix::testing
