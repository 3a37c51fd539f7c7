// Where and as whom a database connection is opened.
#pragma once

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <string>

namespace jix::db {

struct ConnectOptions {
    std::string host;
    std::uint16_t port = 3306;
    std::string user;
    std::string password;
    // The default database of the connection; empty for none.
    std::string database;
    // When set, the connection goes through this Unix socket and `host`/`port` are not used.
    std::string unix_socket;

    // Options from a URL of the form "mysql://user:password@host:3306/database" (the scheme may also be
    // "mariadb"). User, password and database are percent-decoded; a missing port means 3306; the only query
    // option understood is "socket" (a Unix socket path). Throws jix::Error for another scheme, a missing host, a
    // bad port, a database path with more than one segment or an unknown query option. The password never appears
    // in the message.
    static ConnectOptions from_url(boost::urls::url_view url);
};

}  // namespace jix::db
