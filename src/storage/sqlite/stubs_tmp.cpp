// Placeholder bodies so the interface builds; replaced by the real layer.
#include "storage/sqlite/connection.h"
#include "storage/sqlite/pool.h"
#include "storage/sqlite/statement.h"

namespace quorvanel::storage::sqlite {
namespace {
// Throws Error("not implemented yet"); being [[noreturn]], it lets the value-returning bodies
// below end in this call with no return statement.
[[noreturn]] void todo() { throw Error("not implemented yet"); }
}  // namespace

Statement::Statement(sqlite3*, std::string_view) { todo(); }
Statement::~Statement() = default;
// Both moves leave the objects as they were; the new Statement keeps its null handle default.
Statement::Statement(Statement&&) noexcept {}
Statement& Statement::operator=(Statement&&) noexcept { return *this; }
void Statement::bind_all(const Params&) { todo(); }
void Statement::bind(int, const Value&) { todo(); }
bool Statement::step() { todo(); }
void Statement::reset() { todo(); }
int Statement::column_count() const { todo(); }
int Statement::column_index(std::string_view) const { todo(); }
bool Statement::is_null(int) const { todo(); }
template <class T>
T Statement::get(int) const {
  todo();
}
template std::int64_t Statement::get<std::int64_t>(int) const;
template std::int32_t Statement::get<std::int32_t>(int) const;
template double Statement::get<double>(int) const;
template float Statement::get<float>(int) const;
template std::string Statement::get<std::string>(int) const;
template Blob Statement::get<Blob>(int) const;
template std::optional<std::int64_t> Statement::get<std::optional<std::int64_t>>(int) const;
template std::optional<std::int32_t> Statement::get<std::optional<std::int32_t>>(int) const;
template std::optional<double> Statement::get<std::optional<double>>(int) const;
template std::optional<float> Statement::get<std::optional<float>>(int) const;
template std::optional<std::string> Statement::get<std::optional<std::string>>(int) const;
template std::optional<Blob> Statement::get<std::optional<Blob>>(int) const;

Connection Connection::open(const ConnectOptions&) { todo(); }
Connection::~Connection() = default;
// The new Connection keeps a null db_ and an empty cache; the source is left as it was.
Connection::Connection(Connection&&) noexcept {}
Connection& Connection::operator=(Connection&&) noexcept { return *this; }
Statement Connection::prepare(std::string_view) { todo(); }
std::int64_t Connection::execute(std::string_view, const Params&) { todo(); }
void Connection::execute_batch(const std::string&) { todo(); }
std::int64_t Connection::last_insert_rowid() const { todo(); }
bool Connection::healthy() const { todo(); }
std::string last_error(sqlite3*) { todo(); }

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
// Defaulted, so a Lease's connection is destroyed with it rather than passed to give_back.
Lease::~Lease() = default;
// open() throws, so no Pool reaches callers through it.
std::shared_ptr<Pool> Pool::open(PoolOptions) { todo(); }
Pool::Pool(PoolOptions options) : options_(std::move(options)) {}
Pool::~Pool() = default;
Lease Pool::acquire() { todo(); }
std::int64_t Pool::execute(std::string_view, const Params&) { todo(); }
void Pool::close() {}
// close() changes nothing here, so this reports false; size() and idle() below report 0.
bool Pool::is_closed() const { return closed_; }
std::size_t Pool::size() const { return 0; }
std::size_t Pool::idle() const { return 0; }
// The connection argument is destroyed when this returns.
void Pool::give_back(std::unique_ptr<Connection>, std::chrono::steady_clock::time_point) {}
void Pool::reap_loop() {}

}  // namespace quorvanel::storage::sqlite
