// A small owning layer over SQLite's C API: a move-only connection and
// move-only prepared statements with typed binds and column reads. Every
// result code becomes a message here, in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// SQLite's own handle types, declared so that only sqlite.cpp includes <sqlite3.h>.
struct sqlite3;
struct sqlite3_stmt;

namespace history::sql {

class Statement;

class Database {
 public:
  // Opens an existing file read-write, or creates it when `create`. The
  // connection waits up to `busy_ms` for another process's lock, and no
  // text or blob it reads or writes may pass `max_value_bytes`.
  [[nodiscard]] static std::expected<Database, std::string> open(const std::filesystem::path& path,
                                                                 bool create, int busy_ms,
                                                                 int max_value_bytes);

  // Runs statements that take no values (schema, pragmas, transactions).
  [[nodiscard]] std::expected<void, std::string> exec(std::string_view sql);
  // Compiles one statement.
  [[nodiscard]] std::expected<Statement, std::string> prepare(std::string_view sql);
  // Puts the database into WAL mode. A process that finds another one
  // switching a new file at the same moment is told "busy" without its busy
  // handler being asked, so this waits and tries again, up to `busy_ms`.
  [[nodiscard]] std::expected<void, std::string> use_wal(int busy_ms);
  // Rows changed by the last statement.
  [[nodiscard]] std::int64_t changes() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

class Statement {
 public:
  // Binds by position (from 1). A failed bind shows at the next step.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t number);
  // NULL when there is no text.
  Statement& bind_optional(int index, const std::optional<std::string>& text);
  Statement& bind_null(int index);

  // True with a row to read, false once done.
  [[nodiscard]] std::expected<bool, std::string> step();
  // Steps until done, for statements that return no rows.
  [[nodiscard]] std::expected<void, std::string> run();
  // Ready to run again with new binds.
  void reset();

  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] std::int64_t integer(int column) const;
  [[nodiscard]] std::string text(int column) const;
  [[nodiscard]] std::optional<std::string> optional_text(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  void check_bind(int code);
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
  int bind_error_ = 0;
};

}  // namespace history::sql
