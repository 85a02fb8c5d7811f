/*
 * Wraps one sqlite3_stmt: prepares it, binds each Value by the alternative it holds, steps it, and
 * reads columns through per-type Readers. Each Reader rejects a storage class its type cannot
 * take. get() first checks the column index and, for a non-optional type, NULL, then hands off to
 * the Reader. Because get() is defined here, only the types instantiated at the end can be read.
 */
#include "storage/sqlite/statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "storage/sqlite/connection.h"
#include "util/error.h"

namespace quorvanel::storage::sqlite {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// For a TEXT column 1 named id read as std::int64_t, the message is "mismatched types; column 1
// (id) holds TEXT where INTEGER was expected".
[[noreturn]] void mismatch(sqlite3_stmt* st, int column, const char* wanted) {
  const char* name = sqlite3_column_name(st, column);
  throw Error(fmt::format("mismatched types; column {} ({}) holds {} where {} was expected", column, name ? name : "?",
                          storage_class_name(sqlite3_column_type(st, column)), wanted));
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct Reader;

template <>
struct Reader<std::int64_t> {
  static std::int64_t read(sqlite3_stmt* st, int c) {
    if (sqlite3_column_type(st, c) != SQLITE_INTEGER) mismatch(st, c, "INTEGER");
    return sqlite3_column_int64(st, c);
  }
};
template <>
struct Reader<std::int32_t> {
  static std::int32_t read(sqlite3_stmt* st, int c) {
    const std::int64_t v = Reader<std::int64_t>::read(st, c);
    // The INTEGER check runs in the 64-bit read first; a stored 3000000000 then fails this range
    // check instead of wrapping.
    if (v < INT32_MIN || v > INT32_MAX) mismatch(st, c, "a 32-bit INTEGER");
    return static_cast<std::int32_t>(v);
  }
};
template <>
struct Reader<double> {
  static double read(sqlite3_stmt* st, int c) {
    const int t = sqlite3_column_type(st, c);
    // INTEGER is accepted too and converted, so a stored 7 reads as 7.0.
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) mismatch(st, c, "REAL");
    return sqlite3_column_double(st, c);
  }
};
template <>
struct Reader<float> {
  static float read(sqlite3_stmt* st, int c) { return static_cast<float>(Reader<double>::read(st, c)); }
};
template <>
struct Reader<std::string> {
  static std::string read(sqlite3_stmt* st, int c) {
    const int t = sqlite3_column_type(st, c);
    if (t != SQLITE_TEXT && t != SQLITE_BLOB) mismatch(st, c, "TEXT");
    // The text is fetched before its byte count, the order SQLite needs for the count to match
    // that form. The copy by length keeps embedded zero bytes, and a null pointer yields an empty
    // string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
  }
};
template <>
struct Reader<Blob> {
  static Blob read(sqlite3_stmt* st, int c) {
    const int t = sqlite3_column_type(st, c);
    if (t != SQLITE_BLOB && t != SQLITE_TEXT) mismatch(st, c, "BLOB");
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
    const int n = sqlite3_column_bytes(st, c);
    // SQLite returns a null pointer for a zero-length BLOB, which gives an empty Blob.
    return p ? Blob(p, p + n) : Blob{};
  }
};
template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(sqlite3_stmt* st, int c) {
    if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
    return Reader<T>::read(st, c);
  }
};

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The explicit length means the view need not be NUL-terminated; only the first statement in the
  // text is compiled.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = last_error(db);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw Error(std::move(message));
  }
  // Text holding only whitespace or comments prepares successfully with no statement, which is
  // turned into an error here.
  if (stmt_ == nullptr) throw Error("empty SQL statement");
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The source is left with a null handle, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void Statement::bind_all(const Params& params) {
  // Clearing first makes a parameter missing from params bind NULL rather than a value left from
  // an earlier run of a cached statement. Indices are 1-based, so params[0] goes to ?1.
  sqlite3_clear_bindings(stmt_);
  for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
}

void Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  const auto& v = value.storage();
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value need not outlive the binding.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<Blob>(&v)) {
    // A zero-length blob still binds a (empty) BLOB, not NULL.
    static const std::uint8_t kEmpty = 0;
    rc = sqlite3_bind_blob64(stmt_, index, b->empty() ? &kEmpty : b->data(), b->size(), SQLITE_TRANSIENT);
  }
  // A failing bind, such as an index past the statement's last parameter, throws the connection's
  // message.
  if (rc != SQLITE_OK) throw Error(last_error(db_));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = last_error(db_);
  // The message is taken before the reset, and the reset leaves the statement ready to run again.
  sqlite3_reset(stmt_);
  throw Error(std::move(message));
}

void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  // A linear scan comparing exact names; when names repeat, the first column wins.
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  throw Error(fmt::format("no column found for name: {}", name));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

template <class T>
T Statement::get(int column) const {
  // With 3 columns, index 3 throws "column index out of bounds: the len is 3, but the index is 3".
  if (column < 0 || column >= sqlite3_column_count(stmt_))
    throw Error(fmt::format("column index out of bounds: the len is {}, but the index is {}",
                            sqlite3_column_count(stmt_), column));
  if constexpr (!IsOptional<T>::value) {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      const char* name = sqlite3_column_name(stmt_, column);
      throw Error(fmt::format("unexpected null; column {} ({}) is NULL", column, name ? name : "?"));
    }
  }
  return Reader<T>::read(stmt_, column);
}

// The template body lives in this file, so only these types can be read; get with any other T
// fails to link.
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

}  // namespace quorvanel::storage::sqlite
