// The one file that includes <sqlite3.h>.
#include "sqlite.hpp"

#include <sqlite3.h>

namespace history::sql {

namespace {

// SQLite's own words for a failure: the connection's message when there is
// one that belongs to this code, the code's generic text otherwise.
std::string failure(sqlite3* db, int code) {
  // Both codes are masked to their low byte, the primary result code, so an extended code such as
  // SQLITE_BUSY_SNAPSHOT still matches SQLITE_BUSY. When the connection's last error is of another
  // kind, or there is no connection, its message would not describe `code`, and the generic text
  // is used instead.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (code & 0xff)) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

}  // namespace

// sqlite3_close_v2 puts off the real close until every statement is finalized, so a Database may
// be destroyed before its Statements.
void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Statement::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

std::expected<Database, std::string> Database::open(const std::filesystem::path& path, bool create,
                                                    int busy_ms, int max_value_bytes) {
  sqlite3* raw = nullptr;
  // NOMUTEX gives the connection no mutex of its own, so one connection must be used by one thread
  // at a time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle exists even when opening failed and must be closed.
  Database db(raw);
  if (code != SQLITE_OK) return std::unexpected(failure(raw, code));
  // Extended result codes from here on; failure() and use_wal mask them back to the primary code
  // wherever they compare.
  sqlite3_extended_result_codes(raw, 1);
  if (const int busy = sqlite3_busy_timeout(raw, busy_ms); busy != SQLITE_OK)
    return std::unexpected(failure(raw, busy));
  // Caps the length of every string or blob on this connection; a longer value fails with
  // SQLITE_TOOBIG at the bind or the step.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, max_value_bytes);
  // The last connection to close would otherwise checkpoint the log into the
  // file and sync it, which costs each command milliseconds; the automatic
  // checkpoint (every 1000 pages) and the one after a removal do that work.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

std::expected<void, std::string> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  const int code = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(failure(db_.get(), code));
  return {};
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int code =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Wrapped before the check so that whatever `raw` holds gets finalized; on failure it is null,
  // which sqlite3_finalize accepts.
  Statement statement(db_.get(), raw);
  if (code != SQLITE_OK) return std::unexpected(failure(db_.get(), code));
  return statement;
}

std::expected<void, std::string> Database::use_wal(int busy_ms) {
  constexpr int PAUSE_MS = 5;
  // Retries every 5 ms, so a busy_ms of 5000 allows about 1000 tries before the last busy code is
  // returned.
  for (int waited = 0;; waited += PAUSE_MS) {
    const int code =
        sqlite3_exec(db_.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) return {};
    // Only a busy code is retried; any other failure returns at once.
    if ((code & 0xff) != SQLITE_BUSY || waited >= busy_ms)
      return std::unexpected(failure(db_.get(), code));
    sqlite3_sleep(PAUSE_MS);
  }
}

// Counts the rows changed by the last completed INSERT, UPDATE or DELETE on this connection.
std::int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }

void Statement::check_bind(int code) {
  // Keeps only the first failed bind, so a chain of binds reports its earliest failure at step().
  if (code != SQLITE_OK && bind_error_ == 0) bind_error_ = code;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may view a temporary that dies right
  // after the call.
  check_bind(sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
  check_bind(sqlite3_bind_int64(statement_.get(), index, number));
  return *this;
}

Statement& Statement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(statement_.get(), index));
  return *this;
}

std::expected<bool, std::string> Statement::step() {
  // A failed bind stops the statement before it can run with a missing value.
  if (bind_error_ != 0) return std::unexpected(failure(db_, bind_error_));
  const int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(failure(db_, code));
}

std::expected<void, std::string> Statement::run() {
  for (;;) {
    const auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(statement_.get());
  // Clearing the bindings makes any index that the next run leaves unbound read as NULL, not as
  // the previous run's value.
  sqlite3_clear_bindings(statement_.get());
  bind_error_ = 0;
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

std::string Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_.get(), column);
  // Asked after sqlite3_column_text, so the count is that of the UTF-8 text just fetched.
  const int size = sqlite3_column_bytes(statement_.get(), column);
  // A NULL column reads as an empty string; use is_null or optional_text to tell it from ''.
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

}  // namespace history::sql
