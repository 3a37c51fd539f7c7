// The URL rules the system relies on: absolute URLs read the way browsers read them (the WHATWG URL Standard), kept
// in a Boost.URL value. Used for the management server's own address given to the admin program and for the
// database URL built from the configuration.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>

namespace jix::url {

// Parses `text` as an absolute URL. Leading and trailing control characters and blanks are dropped, tabs and line
// breaks anywhere are ignored, the scheme is lower-cased, and for the special schemes (http, https, ws, wss, ftp,
// file) the host is percent-decoded, mapped to its ASCII form (lower case, IDNA for international names), checked
// and read as an IPv4 address when it ends in a number; their default port is dropped, a backslash separates path
// segments and an empty path becomes "/". Other schemes keep their host as written (an "opaque" host). In every
// scheme "." and ".." path segments are resolved, an IPv6 host is written in its canonical form, and characters the
// component may not hold are percent-encoded. Characters that a browser would leave as they are but that RFC 3986
// forbids in that component (a "|" in a path, a stray "%", ...) are percent-encoded as well, so the result is always a
// valid Boost.URL.
//
// Throws jix::Error with one of: "relative URL without a base" (no scheme), "empty host", "invalid port number" (not
// only digits, or above 65535), "invalid domain character" (a blank, "<", ">", "^", "|", "%", ... in a host),
// "invalid IPv4 address", "invalid IPv6 address", "invalid international domain name".
boost::urls::url parse(std::string_view text);

// The URL's text with its password, when it has one, replaced by "****". Use this wherever a URL is shown or logged.
std::string with_masked_password(boost::urls::url_view url);

}  // namespace jix::url
