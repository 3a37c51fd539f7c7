#include "jixshared/db/connect_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "jixshared/util/error.hpp"

namespace {

using jix::db::ConnectOptions;

ConnectOptions from(const char* text) {
    return ConnectOptions::from_url(boost::urls::parse_uri(text).value());
}

TEST(ConnectOptions, ReadsEveryPartAndDecodesThem) {
    const auto options = from("mysql://jix%40app:p%40ss%3Aw%2Fo%25rd@db.example:3307/jix%5Fdb");
    EXPECT_EQ(options.host, "db.example");
    EXPECT_EQ(options.port, 3307);
    EXPECT_EQ(options.user, "jix@app");
    EXPECT_EQ(options.password, "p@ss:w/o%rd");
    EXPECT_EQ(options.database, "jix_db");
    EXPECT_EQ(options.unix_socket, "");
}

TEST(ConnectOptions, DefaultsAndOptionalParts) {
    const auto plain = from("mysql://127.0.0.1");
    EXPECT_EQ(plain.host, "127.0.0.1");
    EXPECT_EQ(plain.port, 3306);
    EXPECT_EQ(plain.user, "");
    EXPECT_EQ(plain.password, "");
    EXPECT_EQ(plain.database, "");

    const auto v6 = from("mariadb://root@[::1]:3306/?socket=%2Frun%2Fmysqld%2Fmysqld.sock");
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.user, "root");
    EXPECT_EQ(v6.unix_socket, "/run/mysqld/mysqld.sock");
}

TEST(ConnectOptions, RefusesWhatItCannotUseWithoutShowingThePassword) {
    for (const char* text :
         {"http://u:s3cret@h/db", "mysql://u:s3cret@h:0/db", "mysql://u:s3cret@h:70000/db", "mysql://u:s3cret@h:/db",
          "mysql://u:s3cret@h/db/more", "mysql://u:s3cret@h/db?ssl=1", "mysql:///db", "mysql://u:s3cret@h/db#frag"}) {
        try {
            from(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const jix::Error& e) {
            EXPECT_THAT(e.message(), ::testing::Not(::testing::HasSubstr("s3cret"))) << text;
        }
    }
}

}  // namespace
