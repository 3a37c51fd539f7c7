// Placeholder bodies while the client is being written.
#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"

namespace jix::db {
namespace {
// Every stub below that calls this throws jix::Error, so no database work takes place. Being
// [[noreturn]] lets the stubs that return a value, including the reference from Row::value, end
// here without a return statement.
[[noreturn]] void todo() {
    throw jix::Error("database client not available yet");
}
}  // namespace

// A working constructor: the message goes to jix::Error, while the server's numeric code and
// SQLSTATE are kept for code() and the other accessors.
DbError::DbError(unsigned code, std::string sqlstate, const std::string& text)
    : jix::Error(text), code_(code), sqlstate_(std::move(sqlstate)) {}
ConnectOptions ConnectOptions::from_url(boost::urls::url_view) {
    todo();
}
bool Row::is_null(std::size_t) const {
    todo();
}
std::optional<std::int64_t> Row::get_i64(std::size_t) const {
    todo();
}
std::optional<std::uint64_t> Row::get_u64(std::size_t) const {
    todo();
}
std::optional<double> Row::get_f64(std::size_t) const {
    todo();
}
std::optional<std::string> Row::get_string(std::size_t) const {
    todo();
}
std::optional<bool> Row::get_bool(std::size_t) const {
    todo();
}
const Row::Value& Row::value(std::size_t) const {
    todo();
}
Connection Connection::connect(const ConnectOptions&) {
    todo();
}
Connection::Connection(Connection&&) noexcept {}
Connection& Connection::operator=(Connection&&) noexcept {
    return *this;
}
Connection::~Connection() = default;
std::uint64_t Connection::connection_id() const {
    todo();
}
void Connection::exec_text(std::string_view) {
    todo();
}
std::uint64_t Connection::exec_params(std::string_view, std::span<const Param>) {
    todo();
}
std::vector<Row> Connection::query_params(std::string_view, std::span<const Param>, bool) {
    todo();
}
bool Connection::ping() {
    todo();
}
// conn_ is set, but the constructor then throws, so no Tx object is ever completed and ~Tx never
// runs for it.
Tx::Tx(Connection& c) : conn_(&c) {
    todo();
}
Tx::~Tx() = default;
Tx::Tx(Tx&& o) noexcept : conn_(o.conn_) {}
void Tx::commit() {
    todo();
}
void Tx::rollback() {
    todo();
}
std::uint64_t Tx::exec_params(std::string_view, std::span<const Param>) {
    todo();
}
std::vector<Row> Tx::query_params(std::string_view, std::span<const Param>) {
    todo();
}
std::optional<Row> Tx::query_first_params(std::string_view, std::span<const Param>) {
    todo();
}
void Tx::exec_drop(std::string_view) {
    todo();
}
Lease::Lease(Lease&&) noexcept {}
Lease& Lease::operator=(Lease&&) noexcept {
    return *this;
}
Lease::~Lease() = default;
// Unlike its members, constructing a Pool succeeds; only acquire, size and idle throw.
Pool::Pool(ConnectOptions, PoolOptions) {}
Pool::~Pool() = default;
Lease Pool::acquire() {
    todo();
}
std::size_t Pool::size() const {
    todo();
}
std::size_t Pool::idle() const {
    todo();
}
const ConnectOptions& Pool::options() const noexcept {
    std::terminate();
}
}  // namespace jix::db
namespace jix::db::detail {
struct PoolState {};
}  // namespace jix::db::detail
