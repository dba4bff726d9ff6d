// The history store's tables and queries. Each command uses one short
// BEGIN IMMEDIATE transaction, so that processes running at once queue on
// the busy timeout instead of failing half-way through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "nimbra/history.hpp"
#include "orvik/posix.hpp"
#include "schema.hpp"
#include "sqlite.hpp"

namespace history {

namespace {

// No text the store reads or writes may be longer: above the largest
// answer the program keeps (64 MiB), below what a row read costs to hold.
constexpr int MAX_VALUE_BYTES = 128 * 1024 * 1024;
// How many times a fresh random id is tried before giving up.
constexpr int ID_ATTEMPTS = 4;

// The column list shared by every query that ends in read_row. Its order is the index read_row
// reads by, and these queries alias entries as e.
constexpr std::string_view ROW_COLUMNS =
    "e.id, e.started_ms, e.duration_ms, e.command, e.model, e.host, e.key_source, e.prompt, "
    "e.options, e.request_ids, e.usage, e.exit_status, e.message, e.conversation, "
    "e.system_prompt, e.content, e.attachments, e.answer, e.reasoning, e.finish_reason, e.cut, "
    "e.task_id, e.task_status, e.paths";

// Reads the current row of a statement that selected ROW_COLUMNS. A column added there must be
// added here at the same index. The nullable chat and task columns come back as empty optionals
// when NULL.
Row read_row(const sql::Statement& s) {
  Row row;
  row.id = s.text(0);
  row.started_ms = s.integer(1);
  row.duration_ms = s.integer(2);
  row.command = s.text(3);
  row.model = s.text(4);
  row.host = s.text(5);
  row.key_source = s.text(6);
  row.prompt = s.text(7);
  row.options = s.text(8);
  row.request_ids = s.text(9);
  row.usage = s.text(10);
  row.exit_status = static_cast<int>(s.integer(11));
  row.message = s.text(12);
  row.conversation = s.optional_text(13);
  row.system = s.optional_text(14);
  row.content = s.optional_text(15);
  row.attachments = s.text(16);
  row.answer = s.optional_text(17);
  row.reasoning = s.optional_text(18);
  row.finish_reason = s.optional_text(19);
  row.cut = s.integer(20) != 0;
  row.task_id = s.optional_text(21);
  row.task_status = s.optional_text(22);
  row.paths = s.text(23);
  return row;
}

// Ids are lower-case hexadecimal; anything else names nothing.
bool looks_like_id(std::string_view id) {
  // Empty, over-long and non-hex prefixes are all refused, so ids_with_prefix runs no query for
  // them; an upper-case prefix such as "A3" matches nothing.
  return !id.empty() && id.size() <= 16 && std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Every id beginning with `prefix` lies in [prefix, prefix + "g").
std::string past_prefix(std::string_view prefix) { return std::string(prefix) + "g"; }

// Compact one-line JSON; invalid UTF-8 inside a string is replaced instead of making dump throw.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Creates each missing folder of `dir` with mode 0700.
std::expected<void, std::string> make_folders(const fs::path& dir) {
  // The recursion stops at a path that exists ("/" at worst), or at the empty parent of a relative
  // path's first folder.
  if (dir.empty()) return {};
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) return {};
  // Parents first, so that each mkdir finds its parent already in place.
  if (auto parent = make_folders(dir.parent_path()); !parent) return parent;
  // EEXIST is accepted because another process may create the folder between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + posix::error_text(errno));
  return {};
}

// The database file, created 0600 when missing: SQLite gives its WAL and
// shared-memory files the same mode.
std::expected<void, std::string> make_file(const fs::path& path) {
  // Without O_EXCL an existing file is opened and left as it is, mode included; only a new file
  // gets 0600, less the umask bits.
  const posix::OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(path.string() + ": " + posix::error_text(errno));
  return {};
}

}  // namespace

// Holds the path, which prefixes every error, and the one connection; all of Store's methods go
// through it.
struct Store::Impl {
  fs::path path;
  sql::Database db;

  // "{path}: {reason}", the form of every error the store returns.
  [[nodiscard]] std::string named(const std::string& reason) const {
    return path.string() + ": " + reason;
  }

  std::expected<void, std::string> exec(std::string_view text) {
    if (auto done = db.exec(text); !done) return std::unexpected(named(done.error()));
    return {};
  }

  std::expected<sql::Statement, std::string> prepare(std::string_view text) {
    auto statement = db.prepare(text);
    if (!statement) return std::unexpected(named(statement.error()));
    return statement;
  }

  // Runs a query that yields one value and reads column 0 of its first row. No row gives 0, so a
  // missing 'compatible' row in meta reads as 0.
  std::expected<std::int64_t, std::string> integer(std::string_view text) {
    auto statement = prepare(text);
    if (!statement) return std::unexpected(statement.error());
    const auto row = statement->step();
    if (!row) return std::unexpected(named(row.error()));
    return *row ? statement->integer(0) : 0;
  }

  // Steps to the end and turns each row into a Row through read_row, so the statement must select
  // ROW_COLUMNS.
  std::expected<std::vector<Row>, std::string> rows(sql::Statement& statement) {
    std::vector<Row> out;
    for (;;) {
      const auto row = statement.step();
      if (!row) return std::unexpected(named(row.error()));
      if (!*row) return out;
      out.push_back(read_row(statement));
    }
  }

  std::expected<void, std::string> migrate();
  std::expected<std::string, std::string> insert_entry(const Entry& entry,
                                                       const std::optional<std::string>& conv);
  std::expected<std::optional<std::string>, std::string> new_conversation(std::int64_t now);
  std::expected<std::vector<std::string>, std::string> ids_with_prefix(std::string_view table,
                                                                       std::string_view prefix);
  std::expected<Conversation, std::string> load_conversation(const std::string& id);
  std::expected<std::int64_t, std::string> remove(std::string_view where, std::string_view value);
};

// Rolls back unless committed, so that no early return leaves a write open.
class Transaction {
 public:
  explicit Transaction(Store::Impl& store) : store_(store) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) (void)store_.db.exec("ROLLBACK");
  }
  std::expected<void, std::string> begin() {
    auto begun = store_.exec("BEGIN IMMEDIATE");
    // A failed BEGIN leaves nothing open, so the destructor must not roll back.
    open_ = begun.has_value();
    return begun;
  }
  std::expected<void, std::string> commit() {
    auto done = store_.exec("COMMIT");
    // A failed COMMIT keeps open_ set, so the destructor rolls the transaction back.
    if (done) open_ = false;
    return done;
  }

 private:
  Store::Impl& store_;
  bool open_ = false;
};

std::expected<void, std::string> Store::Impl::migrate() {
  auto version = integer("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  // The fast path, taken without a lock when the file is already at this version.
  if (*version == schema::LATEST) return {};
  // BEGIN IMMEDIATE takes the write lock, so two processes opening a new file at once cannot both
  // run migration 1, whose CREATE TABLE would fail the second time.
  Transaction transaction(*this);
  if (auto begun = transaction.begin(); !begun) return begun;
  // Another process may have brought it up to date meanwhile.
  version = integer("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  // A newer file is used as it is when its compatible version is at most LATEST; for example, a
  // file at version 3 with compatible 1 opens here while LATEST is 1.
  if (*version > schema::LATEST) {
    const auto compatible = integer("SELECT value FROM meta WHERE key = 'compatible'");
    if (!compatible) return std::unexpected(compatible.error());
    if (*compatible > schema::LATEST)
      return std::unexpected(named("written by a newer orvik-nimbra (schema " +
                                   std::to_string(*version) + "), which this one cannot read"));
    // Returns without a commit; the transaction's destructor rolls back, and nothing was written.
    return {};
  }
  // Runs only the migrations the file lacks: a new file reads version 0 and gets MIGRATIONS[0]
  // onward.
  for (auto step = static_cast<std::size_t>(*version); step < schema::MIGRATIONS.size(); ++step)
    if (auto done = exec(schema::MIGRATIONS[step]); !done) return done;
  // Set inside the same transaction, so the tables and the version are committed together or not
  // at all.
  if (auto done = exec("PRAGMA user_version = " + std::to_string(schema::LATEST)); !done)
    return done;
  return transaction.commit();
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const fs::path& Store::path() const { return impl_->path; }

// The order matters: folders first, then the file with its mode, then open_existing, which never
// creates and so finds the file just made.
std::expected<Store, std::string> Store::open(const fs::path& path) {
  if (auto folders = make_folders(path.parent_path()); !folders)
    return std::unexpected(folders.error());
  if (auto file = make_file(path); !file) return std::unexpected(file.error());
  auto existing = open_existing(path);
  if (!existing) return std::unexpected(existing.error());
  // Reached only when the file just created is gone again by the time open_existing checks for it.
  if (!*existing) return std::unexpected(path.string() + ": " + posix::error_text(ENOENT));
  return std::move(**existing);
}

std::expected<std::optional<Store>, std::string> Store::open_existing(const fs::path& path) {
  // Only ENOENT means there is no history; any other access failure goes on to the open, which
  // reports it.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<Store>{};
  auto db = sql::Database::open(path, false, BUSY_TIMEOUT_MS, MAX_VALUE_BYTES);
  if (!db) return std::unexpected(path.string() + ": " + db.error());
  auto impl = std::make_unique<Impl>(Impl{path, std::move(*db)});
  // WAL lets readers go on while one process writes; synchronous NORMAL is
  // safe with it (a power cut may lose the last entries, never the file).
  if (auto wal = impl->db.use_wal(BUSY_TIMEOUT_MS); !wal)
    return std::unexpected(impl->named(wal.error()));
  // foreign_keys makes the entries.conversation reference binding, so record must insert the
  // conversation row before the entry that names it.
  if (auto done = impl->exec(
          "PRAGMA synchronous = NORMAL; PRAGMA secure_delete = ON; PRAGMA foreign_keys = ON");
      !done)
    return std::unexpected(done.error());
  if (auto migrated = impl->migrate(); !migrated) return std::unexpected(migrated.error());
  return std::optional<Store>{Store(std::move(impl))};
}

std::expected<std::optional<std::string>, std::string> Store::Impl::new_conversation(
    std::int64_t now) {
  // randomblob(4) gives eight lower-case hex digits, the form looks_like_id accepts, and RETURNING
  // hands back the id SQLite generated.
  auto insert = prepare(
      "INSERT INTO conversations (id, created_ms) VALUES (lower(hex(randomblob(4))), ?1) "
      "RETURNING id");
  if (!insert) return std::unexpected(insert.error());
  std::string last_error;
  // An id that clashes with an existing one fails the primary key and is tried again with a fresh
  // random id, up to ID_ATTEMPTS times; after that the last error is returned.
  for (int attempt = 0; attempt < ID_ATTEMPTS; ++attempt) {
    insert->reset();
    insert->bind(1, now);
    const auto row = insert->step();
    if (row && *row) return insert->text(0);
    if (!row) last_error = row.error();
  }
  return std::unexpected(named(last_error));
}

std::expected<std::string, std::string> Store::Impl::insert_entry(
    const Entry& e, const std::optional<std::string>& conv) {
  auto insert = prepare(
      "INSERT INTO entries (id, started_ms, duration_ms, command, model, host, key_source, "
      "prompt, options, request_ids, usage, exit_status, message, conversation, system_prompt, "
      "content, attachments, answer, reasoning, finish_reason, cut, task_id, task_status, paths) "
      "VALUES (lower(hex(randomblob(4))), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23) RETURNING seq, id");
  if (!insert) return std::unexpected(insert.error());
  // Null for an entry without a chat turn. Every chat column then goes NULL, except attachments,
  // which is NOT NULL and gets ''.
  const auto* chat = e.chat ? &*e.chat : nullptr;
  // Reads one string member through a pointer to member as an optional copy, or gives nothing when
  // there is no chat turn.
  const auto chat_text = [&](auto member) -> std::optional<std::string> {
    if (chat == nullptr) return std::nullopt;
    return std::invoke(member, *chat);
  };
  std::string last_error;
  for (int attempt = 0; attempt < ID_ATTEMPTS; ++attempt) {
    insert->reset();
    insert->bind(1, e.started_ms).bind(2, e.duration_ms).bind(3, e.command).bind(4, e.model);
    insert->bind(5, e.host).bind(6, e.key_source).bind(7, e.prompt).bind(8, dump(e.options));
    // An entry without usage is stored as '', which the usage() query skips through its json_valid
    // filter.
    insert->bind(9, dump(Json(e.request_ids))).bind(10, e.usage ? dump(*e.usage) : "");
    insert->bind(11, std::int64_t{e.exit_status}).bind(12, e.message).bind_optional(13, conv);
    insert->bind_optional(14, chat != nullptr ? chat->system : std::nullopt);
    insert->bind_optional(15, chat_text(&ChatTurn::content));
    insert->bind(16, chat != nullptr ? chat->attachments : std::string());
    insert->bind_optional(17, chat_text(&ChatTurn::answer));
    // Empty reasoning is stored as NULL, not as ''.
    insert->bind_optional(18, chat != nullptr && !chat->reasoning.empty()
                                  ? chat_text(&ChatTurn::reasoning)
                                  : std::nullopt);
    insert->bind_optional(19, chat != nullptr ? chat->finish_reason : std::nullopt);
    insert->bind(20, std::int64_t{chat != nullptr && chat->cut ? 1 : 0});
    insert->bind_optional(21, e.task ? std::optional(e.task->id) : std::nullopt);
    insert->bind_optional(22, e.task ? std::optional(e.task->status) : std::nullopt);
    insert->bind(23, dump(Json(e.paths)));
    const auto row = insert->step();
    // A failed step, such as a clash on the random id, goes round again with the same values.
    if (!row) {
      last_error = row.error();
      continue;
    }
    // seq becomes the rowid of the search row, the link that search() and remove() join on.
    const std::int64_t seq = insert->integer(0);
    std::string id = insert->text(1);
    // Ends the INSERT … RETURNING now that its row has been read, before the next statement runs.
    insert->reset();
    auto text = prepare("INSERT INTO entries_text (rowid, prompt, answer) VALUES (?1, ?2, ?3)");
    if (!text) return std::unexpected(text.error());
    // A non-chat entry is indexed with an empty answer, so only its prompt can match.
    text->bind(1, seq).bind(2, e.prompt).bind(3, chat != nullptr ? chat->answer : std::string());
    if (auto done = text->run(); !done) return std::unexpected(named(done.error()));
    return id;
  }
  return std::unexpected(named(last_error));
}

std::expected<Recorded, std::string> Store::record(const Entry& entry) {
  // Everything below is one write; any early return rolls back the conversation, the entry and the
  // task together.
  Transaction transaction(*impl_);
  if (auto begun = transaction.begin(); !begun) return std::unexpected(begun.error());
  std::optional<std::string> conv;
  if (entry.chat) {
    // INSERT OR IGNORE leaves an existing conversation and its created_ms as they are, and puts
    // back one removed in the meantime, so the entry's foreign key holds.
    if (entry.chat->conversation) {
      conv = entry.chat->conversation;
      // Forgotten meanwhile by another process: it comes back.
      auto keep =
          impl_->prepare("INSERT OR IGNORE INTO conversations (id, created_ms) VALUES (?1, ?2)");
      if (!keep) return std::unexpected(keep.error());
      keep->bind(1, *conv).bind(2, entry.started_ms);
      if (auto done = keep->run(); !done) return std::unexpected(impl_->named(done.error()));
    } else {
      auto made = impl_->new_conversation(entry.started_ms);
      if (!made) return std::unexpected(made.error());
      conv = std::move(*made);
    }
  }
  // Comes after the conversation row, which the entry's foreign key needs.
  auto id = impl_->insert_entry(entry, conv);
  if (!id) return std::unexpected(id.error());
  if (entry.task) {
    // An upsert: a later sighting updates status and last_seen_ms, and fills kind, model, host or
    // prompt only where the stored value is ''. first_seen_ms keeps its first value.
    auto task = impl_->prepare(
        "INSERT INTO tasks (id, kind, model, host, prompt, status, first_seen_ms, last_seen_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (id) DO UPDATE SET "
        "status = excluded.status, last_seen_ms = excluded.last_seen_ms, "
        "kind = iif(kind = '', excluded.kind, kind), "
        "model = iif(model = '', excluded.model, model), "
        "host = iif(host = '', excluded.host, host), "
        "prompt = iif(prompt = '', excluded.prompt, prompt)");
    if (!task) return std::unexpected(task.error());
    task->bind(1, entry.task->id).bind(2, entry.task->kind).bind(3, entry.model);
    task->bind(4, entry.host).bind(5, entry.prompt).bind(6, entry.task->status);
    // The time the command ended: started 1000 with duration 250 stores 1250, as both first and
    // last seen for a new task.
    task->bind(7, entry.started_ms + entry.duration_ms);
    if (auto done = task->run(); !done) return std::unexpected(impl_->named(done.error()));
  }
  if (auto done = transaction.commit(); !done) return std::unexpected(done.error());
  return Recorded{std::move(*id), std::move(conv)};
}

std::expected<std::vector<Row>, std::string> Store::list(int limit) {
  // Entries started in the same millisecond keep their insertion order through seq.
  auto statement =
      impl_->prepare("SELECT " + std::string(ROW_COLUMNS) +
                     " FROM entries e ORDER BY e.started_ms DESC, e.seq DESC LIMIT ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::int64_t{limit});
  return impl_->rows(*statement);
}

std::expected<std::vector<Row>, SearchError> Store::search(std::string_view query, int limit) {
  // FTS5's rank is lower for better matches, so ascending order puts the best match first.
  auto statement = impl_->prepare(
      "SELECT " + std::string(ROW_COLUMNS) +
      " FROM entries_text t JOIN entries e ON e.seq = t.rowid WHERE entries_text MATCH ?1 "
      "ORDER BY t.rank LIMIT ?2");
  // A failure to compile comes from the database, not the query, since the query is only bound and
  // never becomes part of the SQL.
  if (!statement) return std::unexpected(SearchError{false, statement.error()});
  statement->bind(1, query).bind(2, std::int64_t{limit});
  auto rows = impl_->rows(*statement);
  if (!rows) {
    // FTS5 words its parse failures "fts5: syntax error near …",
    // "unterminated string" and the like; a column filter it does not know
    // is "no such column".
    const std::string& why = rows.error();
    // Each pattern begins with ": " because named() has already put the path before the reason;
    // any other failure counts as the database's.
    const bool bad = why.find(": fts5: ") != std::string::npos ||
                     why.find(": unterminated string") != std::string::npos ||
                     why.find(": no such column: ") != std::string::npos ||
                     why.find(": unknown special query: ") != std::string::npos;
    return std::unexpected(SearchError{bad, rows.error()});
  }
  return std::move(*rows);
}

std::expected<std::vector<std::string>, std::string> Store::Impl::ids_with_prefix(
    std::string_view table, std::string_view prefix) {
  // A prefix that cannot begin an id yields no ids without touching the database.
  if (!looks_like_id(prefix)) return std::vector<std::string>{};
  // Two rows are enough to tell one match from many.
  auto statement = prepare("SELECT id FROM " + std::string(table) +
                           " WHERE id >= ?1 AND id < ?2 ORDER BY id LIMIT 2");
  if (!statement) return std::unexpected(statement.error());
  // A range instead of LIKE: prefix "a3" selects ids from "a3" up to, but not including, "a3g".
  // Ids use only 0-9 and a-f, which sort below g, so this is every id beginning with a3.
  statement->bind(1, prefix).bind(2, past_prefix(prefix));
  std::vector<std::string> ids;
  for (;;) {
    const auto row = statement->step();
    if (!row) return std::unexpected(named(row.error()));
    if (!*row) return ids;
    ids.push_back(statement->text(0));
  }
}

std::expected<Conversation, std::string> Store::Impl::load_conversation(const std::string& id) {
  auto statement = prepare("SELECT " + std::string(ROW_COLUMNS) +
                           " FROM entries e WHERE e.conversation = ?1 ORDER BY e.seq");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, id);
  auto turns = rows(*statement);
  if (!turns) return std::unexpected(turns.error());
  return Conversation{id, std::move(*turns)};
}

std::expected<Found, std::string> Store::find(std::string_view id) {
  auto entries = impl_->ids_with_prefix("entries", id);
  if (!entries) return std::unexpected(entries.error());
  auto conversations = impl_->ids_with_prefix("conversations", id);
  if (!conversations) return std::unexpected(conversations.error());
  Found found;
  // The count spans both tables, so a prefix that begins one entry id and one conversation id is
  // ambiguous too.
  if (entries->size() + conversations->size() > 1) {
    found.ambiguous = true;
    return found;
  }
  // Past that check at most one id was found in all, so Found holds an entry, a conversation or
  // neither, never both.
  if (entries->size() == 1) {
    auto statement =
        impl_->prepare("SELECT " + std::string(ROW_COLUMNS) + " FROM entries e WHERE e.id = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, entries->front());
    auto rows = impl_->rows(*statement);
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) found.entry = std::move(rows->front());
  }
  if (conversations->size() == 1) {
    auto loaded = impl_->load_conversation(conversations->front());
    if (!loaded) return std::unexpected(loaded.error());
    found.conversation = std::move(*loaded);
  }
  return found;
}

std::expected<std::optional<Conversation>, std::string> Store::conversation(std::string_view id) {
  auto found = find(id);
  if (!found) return std::unexpected(found.error());
  // A prefix that names a conversation wins; otherwise a chat entry leads to its conversation by
  // full id.
  if (found->conversation) return std::move(found->conversation);
  if (found->entry && found->entry->conversation) {
    auto loaded = impl_->load_conversation(*found->entry->conversation);
    if (!loaded) return std::unexpected(loaded.error());
    return std::optional<Conversation>{std::move(*loaded)};
  }
  // Nothing found, an ambiguous prefix or an entry outside any conversation all give an empty
  // optional.
  return std::optional<Conversation>{};
}

std::expected<std::optional<Conversation>, std::string> Store::latest_conversation() {
  // Newest means last recorded (highest seq), not the latest started_ms.
  auto statement = impl_->prepare(
      "SELECT conversation FROM entries WHERE conversation IS NOT NULL ORDER BY seq DESC LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  const auto row = statement->step();
  if (!row) return std::unexpected(impl_->named(row.error()));
  if (!*row) return std::optional<Conversation>{};
  auto loaded = impl_->load_conversation(statement->text(0));
  if (!loaded) return std::unexpected(loaded.error());
  return std::optional<Conversation>{std::move(*loaded)};
}

// Deletes the entries `where` selects (with `value` bound as ?1), their
// search rows, and the conversations and tasks nothing refers to any more;
// then rewrites the search index and empties the write-ahead log, so that
// no removed text stays in the files (secure_delete zeroes freed pages).
std::expected<std::int64_t, std::string> Store::Impl::remove(std::string_view where,
                                                             std::string_view value) {
  std::int64_t removed = 0;
  {
    Transaction transaction(*this);
    if (auto begun = transaction.begin(); !begun) return std::unexpected(begun.error());
    // The search rows go first, while the entries that select them by seq still exist.
    auto text = prepare("DELETE FROM entries_text WHERE rowid IN (SELECT seq FROM entries WHERE " +
                        std::string(where) + ")");
    if (!text) return std::unexpected(text.error());
    auto entries = prepare("DELETE FROM entries WHERE " + std::string(where));
    if (!entries) return std::unexpected(entries.error());
    // `where` is spliced into both statements' SQL; only `value` is bound, and only when `where`
    // holds ?1.
    for (sql::Statement* statement : {&*text, &*entries}) {
      if (where.find("?1") != std::string_view::npos) statement->bind(1, value);
      if (auto done = statement->run(); !done) return std::unexpected(named(done.error()));
    }
    // changes() reports the last statement run, the entries delete, so the search rows are not
    // counted.
    removed = db.changes();
    // Conversations and tasks that no remaining entry names are removed, and 'optimize' merges the
    // FTS5 index so deleted text does not linger in older index segments.
    if (auto done = exec(
            "DELETE FROM conversations WHERE id NOT IN "
            "(SELECT conversation FROM entries WHERE conversation IS NOT NULL); "
            "DELETE FROM tasks WHERE id NOT IN (SELECT task_id FROM entries WHERE task_id IS NOT "
            "NULL); "
            "INSERT INTO entries_text (entries_text) VALUES ('optimize')");
        !done)
      return std::unexpected(done.error());
    if (auto done = transaction.commit(); !done) return std::unexpected(done.error());
  }
  // Runs after the commit, so the log already holds the deletions; TRUNCATE copies the log into
  // the file and cuts it to zero bytes, and the old frames go with it.
  if (auto done = exec("PRAGMA wal_checkpoint(TRUNCATE)"); !done)
    return std::unexpected(done.error());
  return removed;
}

std::expected<std::int64_t, std::string> Store::forget(const Found& what) {
  // A Found with a conversation removes all of its turns; otherwise only the entry goes, and an
  // empty Found removes nothing.
  if (what.conversation) return impl_->remove("conversation = ?1", what.conversation->id);
  if (what.entry) return impl_->remove("id = ?1", what.entry->id);
  return 0;
}

std::expected<std::int64_t, std::string> Store::forget_before(std::int64_t before_ms) {
  // The number goes in as text because remove binds only text; SQLite's comparison with the
  // INTEGER column turns it back into a number.
  return impl_->remove("started_ms < ?1", std::to_string(before_ms));
}

// The condition 1 selects every row and holds no ?1, so nothing is bound and the empty value goes
// unused.
std::expected<std::int64_t, std::string> Store::forget_all() { return impl_->remove("1", ""); }

std::expected<std::vector<UsageRow>, std::string> Store::usage(std::int64_t since_ms) {
  // Token counts come from whichever naming the usage holds:
  // {"input_tokens":12,"output_tokens":30} adds 12 in and 30 out, and absent keys count 0. Rows
  // whose usage is '' or not an object are left out, and days are local calendar dates.
  auto statement = impl_->prepare(R"sql(
SELECT date(started_ms / 1000, 'unixepoch', 'localtime') AS day, model, count(*),
  sum(CAST(coalesce(usage ->> '$.prompt_tokens', usage ->> '$.input_tokens', 0) AS INTEGER)),
  sum(CAST(coalesce(usage ->> '$.completion_tokens', usage ->> '$.output_tokens', 0) AS INTEGER)),
  sum(CAST(coalesce(usage ->> '$.completion_tokens_details.reasoning_tokens',
                    usage ->> '$.output_tokens_details.reasoning_tokens', 0) AS INTEGER)),
  sum(CAST(coalesce(usage ->> '$.characters', 0) AS INTEGER)),
  sum(CAST(coalesce(usage ->> '$.duration', usage ->> '$.seconds', 0) AS REAL)),
  sum(CAST(coalesce(usage ->> '$.image_count', 0) AS INTEGER))
FROM entries WHERE started_ms >= ?1 AND json_valid(usage) AND json_type(usage) = 'object'
GROUP BY day, model ORDER BY day, model)sql");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, since_ms);
  std::vector<UsageRow> out;
  for (;;) {
    const auto row = statement->step();
    if (!row) return std::unexpected(impl_->named(row.error()));
    if (!*row) return out;
    UsageRow usage{
        statement->text(0),    statement->text(1),    statement->integer(2), statement->integer(3),
        statement->integer(4), statement->integer(5), statement->integer(6), 0,
        statement->integer(8)};
    // The REAL sum comes back as text, such as "12.5", and is parsed; an empty text reads as 0.
    usage.seconds = std::stod(statement->text(7).empty() ? "0" : statement->text(7));
    out.push_back(std::move(usage));
  }
}

std::expected<std::vector<SavedFile>, std::string> Store::saved_files() {
  // json_each yields one row per array element, with j.key as its index, so files keep their order
  // within an entry; entries whose paths are not a JSON array, and non-string elements, are
  // skipped.
  auto statement = impl_->prepare(
      "SELECT j.value, e.model, e.prompt FROM entries e, json_each(e.paths) j "
      "WHERE json_valid(e.paths) AND json_type(e.paths) = 'array' AND j.type = 'text' "
      "ORDER BY e.seq, j.key");
  if (!statement) return std::unexpected(statement.error());
  std::vector<SavedFile> out;
  for (;;) {
    const auto row = statement->step();
    if (!row) return std::unexpected(impl_->named(row.error()));
    if (!*row) return out;
    out.push_back(SavedFile{statement->text(0), statement->text(1), statement->text(2)});
  }
}

std::expected<std::vector<TaskRow>, std::string> Store::tasks() {
  // rowid breaks ties in insertion order; the TEXT primary key of tasks leaves the implicit rowid
  // in place.
  auto statement = impl_->prepare(
      "SELECT id, kind, model, host, prompt, status, first_seen_ms, last_seen_ms FROM tasks "
      "ORDER BY first_seen_ms DESC, rowid DESC");
  if (!statement) return std::unexpected(statement.error());
  std::vector<TaskRow> out;
  for (;;) {
    const auto row = statement->step();
    if (!row) return std::unexpected(impl_->named(row.error()));
    if (!*row) return out;
    out.push_back(TaskRow{statement->text(0), statement->text(1), statement->text(2),
                          statement->text(3), statement->text(4), statement->text(5),
                          statement->integer(6), statement->integer(7)});
  }
}

std::expected<void, std::string> Store::note_task(std::string_view id, std::string_view status,
                                                  std::int64_t seen_ms) {
  Transaction transaction(*impl_);
  if (auto begun = transaction.begin(); !begun) return begun;
  // Only a task already recorded is updated; an unknown id changes no row and still returns
  // success.
  auto update = impl_->prepare("UPDATE tasks SET status = ?2, last_seen_ms = ?3 WHERE id = ?1");
  if (!update) return std::unexpected(update.error());
  update->bind(1, id).bind(2, status).bind(3, seen_ms);
  if (auto done = update->run(); !done) return std::unexpected(impl_->named(done.error()));
  return transaction.commit();
}

}  // namespace history
