#include "jixshared/util/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "jixshared/util/error.hpp"

namespace jix::url {
namespace {

struct Accepted {
    std::string input;
    std::string text;
};

TEST(Url, ReadsTheWayBrowsersDo) {
    const Accepted cases[] = {
        {"mysql://api@127.0.0.1:3306/velmor_jix", "mysql://api@127.0.0.1:3306/velmor_jix"},
        // special schemes: host lower-cased, default port dropped, empty path "/", backslashes and missing slashes
        {"HTTPS://Corvane.Example.COM", "https://corvane.example.com/"},
        {"http://example.com:80/a", "http://example.com/a"},
        {"https://example.com:0443/", "https://example.com/"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"http://h:/", "http://h/"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"http:h", "http://h/"},
        {"http:///h/x", "http://h/x"},
        // other schemes keep the host as written and an empty path empty
        {"mysql://DB.Example/x", "mysql://DB.Example/x"},
        {"mysql://h", "mysql://h"},
        {"mysql://1.2.3.999/x", "mysql://1.2.3.999/x"},
        {"mysql:///x", "mysql:///x"},
        {"foo:/a//b", "foo:/a//b"},
        {"foo:/..//b", "foo:/.//b"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        // blanks and controls around the text dropped, tabs and line breaks ignored, the rest escaped
        {"  \thttp://h/a b?c d#e f\n ", "http://h/a%20b?c%20d#e%20f"},
        {"http://h/a\n/b\t", "http://h/a/b"},
        {"http://h/\xc3\xa4", "http://h/%C3%A4"},
        {"http://h/a%2fb", "http://h/a%2fb"},
        {"http://h/100%", "http://h/100%25"},
        {"http://h/a|b", "http://h/a%7Cb"},
        {"http://h/?q='x'", "http://h/?q=%27x%27"},
        {"foo://h/?q='x'", "foo://h/?q='x'"},
        {"http://h/?#", "http://h/?#"},
        // dot segments
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e%2E/b", "http://h/b"},
        {"http://h/a/..", "http://h/"},
        {"http://h/..", "http://h/"},
        {"mysql://h/a/.", "mysql://h/a/"},
        // user-info: the last "@" ends it, the first ":" starts the password
        {"mysql://u:p@ss@h/db", "mysql://u:p%40ss@h/db"},
        {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
        {"http://@h/", "http://h/"},
        {"http://:@h/", "http://h/"},
        // addresses
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://017700000001/", "http://127.0.0.1/"},
        {"http://10.0.0.1./", "http://10.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"mysql://[2001:DB8::1]:3306/x", "mysql://[2001:db8::1]:3306/x"},
        // international names
        {"https://b\xc3\xbc"
         "cher.de",
         "https://xn--bcher-kva.de/"},
        {"http://b%C3%BCcher.de/", "http://xn--bcher-kva.de/"},
        // file URLs always have a host, "localhost" being none
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"file://localhost/etc", "file:///etc"},
        {"file:/etc", "file:///etc"},
        {"file://server/share", "file://server/share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            EXPECT_EQ(parse(c.input).buffer(), c.text);
        } catch (const Error& e) {
            ADD_FAILURE() << "refused: " << e.message();
        }
    }
}

TEST(Url, ResultIsAStructuredBoostUrl) {
    const auto url = parse("mysql://api:s%40lt@127.0.0.1:3306/velmor_jix?x=1#f");
    EXPECT_EQ(url.scheme(), "mysql");
    EXPECT_EQ(url.user(), "api");
    EXPECT_EQ(url.password(), "s@lt");
    EXPECT_EQ(url.host_type(), boost::urls::host_type::ipv4);
    EXPECT_EQ(url.host(), "127.0.0.1");
    EXPECT_EQ(url.port_number(), 3306);
    EXPECT_EQ(url.path(), "/velmor_jix");
    EXPECT_EQ(url.query(), "x=1");
    EXPECT_EQ(url.fragment(), "f");
}

struct Refused {
    std::string input;
    std::string message;
};

TEST(Url, RefusalsCarryTheParsersMessage) {
    const Refused cases[] = {
        {"", "relative URL without a base"},
        {"   ", "relative URL without a base"},
        {"example.com/x", "relative URL without a base"},
        {"/velmor_jix", "relative URL without a base"},
        {"1http://h/", "relative URL without a base"},
        {"ht tp://h/", "relative URL without a base"},
        {"http://", "empty host"},
        {"https:", "empty host"},
        {"http://user@/x", "empty host"},
        {"http://:80/", "empty host"},
        {"mysql://api@:3306/velmor_jix", "empty host"},
        {"mysql://:3306/x", "empty host"},
        {"mysql://@/x", "empty host"},
        {"mysql://api@127.0.0.1:3307:3306/velmor_jix", "invalid port number"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:99999999999999999999/", "invalid port number"},
        {"http://h:8o/", "invalid port number"},
        {"http://h:-1/", "invalid port number"},
        {"mysql://api@my host:3306/velmor_jix", "invalid domain character"},
        {"http://a b/", "invalid domain character"},
        {"http://a<b/", "invalid domain character"},
        {"http://a>b/", "invalid domain character"},
        {"http://a^b/", "invalid domain character"},
        {"http://a|b/", "invalid domain character"},
        {"http://a%b/", "invalid domain character"},
        {"http://a%20b/", "invalid domain character"},
        {"http://a%00b/", "invalid domain character"},
        {"http://a[b]/", "invalid domain character"},
        {"http://b\xc3\xbc"
         "cher<.de/",
         "invalid domain character"},
        {"mysql://a<b/x", "invalid domain character"},
        {"mysql://a^b/x", "invalid domain character"},
        {"file://a:b/", "invalid domain character"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://1.2.3.09/", "invalid IPv4 address"},
        {"http://1..2/", "invalid IPv4 address"},
        {"http://foo.0x/", "invalid IPv4 address"},
        {"http://4294967296/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3]/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://[::1.2.3.04]/", "invalid IPv6 address"},
        {"http://[::1]x/", "invalid IPv6 address"},
        {"mysql://[zz]/x", "invalid IPv6 address"},
        {"http://\xef\xbf\xbd.de/", "invalid international domain name"},
        {"http://%ff.de/", "invalid international domain name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            const auto url = parse(c.input);
            ADD_FAILURE() << "accepted as " << url.buffer();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(Url, MaskedTextNeverShowsThePassword) {
    EXPECT_EQ(with_masked_password(parse("mysql://api:s3cret@127.0.0.1:3306/velmor_jix")),
              "mysql://api:****@127.0.0.1:3306/velmor_jix");
    EXPECT_EQ(with_masked_password(parse("mysql://api@127.0.0.1:3306/velmor_jix")),
              "mysql://api@127.0.0.1:3306/velmor_jix");
}

}  // namespace
}  // namespace jix::url
