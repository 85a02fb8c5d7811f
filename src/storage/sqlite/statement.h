// One prepared SQLite statement: positional parameters in, typed columns out.
//
// A Statement belongs to the Connection that prepared it and must not outlive it; like
// its connection it is used by one thread at a time. Every failure throws
// quorvanel::Error whose message is SQLite's own text for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvanel::storage::sqlite {

// A byte string (BLOB column or parameter).
using Blob = std::vector<std::uint8_t>;

// A value bound to a positional parameter. An absent optional binds NULL. A float binds
// as the REAL of the same value (0.6f is stored as 0.6000000238418579).
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(long v) : v_(std::int64_t{v}) {}
  Value(long long v) : v_(std::int64_t{v}) {}
  Value(unsigned v) : v_(std::int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Parameters for ?1, ?2, ... in order.
using Params = std::vector<Value>;

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);  // throws Error on a prepare failure
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds `params` to ?1, ?2, ... (clearing earlier bindings). Throws Error.
  void bind_all(const Params& params);
  void bind(int index, const Value& value);

  // Advances to the next row: true when a row is ready, false when the statement is
  // done. Throws Error with SQLite's message on failure.
  bool step();
  // Makes the statement runnable again (bindings stay).
  void reset();

  int column_count() const;
  // The position of the result column called `name` (as SQLite names it: "m.id" is
  // "id"). Throws Error("no column found for name: {name}").
  int column_index(std::string_view name) const;
  bool is_null(int column) const;

  // Reads the column of the current row as T: std::int64_t, std::int32_t, double,
  // float, std::string, Blob, or std::optional of one of these (NULL gives nullopt).
  // A NULL for a non-optional T, or a value of another storage class (TEXT where an
  // integer is expected), throws Error.
  template <class T>
  T get(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Resets a statement when the scope ends, so it holds no read snapshot afterwards.
class StatementReset {
 public:
  explicit StatementReset(Statement& st) : st_(st) {}
  ~StatementReset() { st_.reset(); }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  Statement& st_;
};

// A read-only view of the current row of a stepping statement, by position or name.
class Row {
 public:
  explicit Row(const Statement& st) : st_(st) {}
  template <class T>
  T get(int column) const {
    return st_.get<T>(column);
  }
  template <class T>
  T get(std::string_view name) const {
    return st_.get<T>(st_.column_index(name));
  }
  bool is_null(int column) const { return st_.is_null(column); }

 private:
  const Statement& st_;
};

}  // namespace quorvanel::storage::sqlite
