// The history store: one SQLite database holding an entry for every command
// that asked the service for something, the conversations chat turns belong
// to, and the asynchronous tasks seen. Handlers hand it records and ask it
// questions; only the store knows its tables.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace history {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The value of ORVIK_NIMBRA_HISTORY that turns the history off.
inline constexpr std::string_view OFF = "off";

// How long a process waits for another one's lock before it gives up.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Reads one environment variable.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The database's path: ORVIK_NIMBRA_HISTORY when set to anything but "off"
// (and not empty), else ${XDG_DATA_HOME:-$HOME/.local/share}/orvik-nimbra/
// history.db. Nothing when the history is off; an error when neither
// XDG_DATA_HOME nor HOME says where.
[[nodiscard]] std::expected<std::optional<fs::path>, std::string> database_path(
    const EnvLookup& env);

// --- What a command records -------------------------------------------

struct ChatTurn {
  // The conversation this turn continues; a new one when empty.
  std::optional<std::string> conversation;
  std::optional<std::string> system;
  // The user message's "content" as JSON text, exactly as it was sent (a
  // string today, a list of parts tomorrow).
  std::string content;
  // Attachment metadata as JSON text (paths, sizes, digests, never bytes);
  // empty when there are none.
  std::string attachments;
  std::string answer;
  std::string reasoning;
  std::optional<std::string> finish_reason;
  // The answer was stopped before its end (interrupted or broken off).
  bool cut = false;
};

// A task the command submitted or asked about.
struct TaskSeen {
  std::string id;
  std::string status;
  std::string kind;  // "image", "video", or empty when not known
};

struct Entry {
  std::int64_t started_ms = 0;  // since the epoch
  std::int64_t duration_ms = 0;
  std::string command;
  std::string model;
  std::string host;
  std::string key_source;  // where the key came from, never the key
  std::string prompt;
  Json options = Json::object();
  std::vector<std::string> request_ids;
  std::optional<Json> usage;
  int exit_status = 0;
  std::string message;  // what the command printed as its error, if anything
  std::optional<ChatTurn> chat;
  std::optional<TaskSeen> task;
  std::vector<std::string> paths;  // files saved
};

// --- What the store answers -------------------------------------------

// One recorded entry as read back; JSON members as the JSON texts stored.
struct Row {
  std::string id;
  std::int64_t started_ms = 0;
  std::int64_t duration_ms = 0;
  std::string command;
  std::string model;
  std::string host;
  std::string key_source;
  std::string prompt;
  std::string options;
  std::string request_ids;
  std::string usage;  // empty when the service reported none
  int exit_status = 0;
  std::string message;
  std::optional<std::string> conversation;
  std::optional<std::string> system;
  std::optional<std::string> content;
  std::string attachments;
  std::optional<std::string> answer;
  std::optional<std::string> reasoning;
  std::optional<std::string> finish_reason;
  bool cut = false;
  std::optional<std::string> task_id;
  std::optional<std::string> task_status;
  std::string paths;

  // Failed or cut: shown with a mark, never sent back to a model.
  [[nodiscard]] bool marked() const { return exit_status != 0 || cut; }
};

struct Conversation {
  std::string id;
  std::vector<Row> turns;  // oldest first, marked ones included
};

// What an id names: an entry or a conversation.
struct Found {
  std::optional<Row> entry;
  std::optional<Conversation> conversation;
  bool ambiguous = false;  // the prefix begins more than one id
};

struct TaskRow {
  std::string id;
  std::string kind;
  std::string model;
  std::string host;
  std::string prompt;
  std::string status;
  std::int64_t first_seen_ms = 0;
  std::int64_t last_seen_ms = 0;
};

struct UsageRow {
  std::string day;  // YYYY-MM-DD, local time
  std::string model;
  std::int64_t entries = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t characters = 0;
  double seconds = 0;
  std::int64_t pictures = 0;
};

// Why a search failed: the query cannot be read as one, or the database
// cannot.
struct SearchError {
  bool bad_query = false;
  std::string message;
};

// A file a command saved, with the model and prompt of its entry.
struct SavedFile {
  std::string path;
  std::string model;
  std::string prompt;
};

// What recording an entry made: its id, and its conversation's for a chat.
struct Recorded {
  std::string id;
  std::optional<std::string> conversation;
};

class Store {
 public:
  // Opens the database, creating its folder (0700) and file (0600) when
  // missing, and brings its schema up to date.
  [[nodiscard]] static std::expected<Store, std::string> open(const fs::path& path);
  // Opens an existing database for reading; nothing when there is none.
  [[nodiscard]] static std::expected<std::optional<Store>, std::string> open_existing(
      const fs::path& path);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  [[nodiscard]] const fs::path& path() const;

  // Records one entry (and its conversation, search text and task) in one
  // transaction.
  [[nodiscard]] std::expected<Recorded, std::string> record(const Entry& entry);

  // The newest entries, newest first.
  [[nodiscard]] std::expected<std::vector<Row>, std::string> list(int limit);
  // Full-text search over prompts and answers, best matches first.
  [[nodiscard]] std::expected<std::vector<Row>, SearchError> search(std::string_view query,
                                                                    int limit);
  // What a unique id prefix names, or the error for an ambiguous one;
  // nothing found is an empty Found. A chat entry's conversation comes with it.
  [[nodiscard]] std::expected<Found, std::string> find(std::string_view id);
  // The conversation with this id (a unique prefix), or the one a chat
  // entry belongs to.
  [[nodiscard]] std::expected<std::optional<Conversation>, std::string> conversation(
      std::string_view id);
  // The conversation with the newest turn.
  [[nodiscard]] std::expected<std::optional<Conversation>, std::string> latest_conversation();

  // Removals; each returns how many entries went. After one, the removed
  // text is gone from the file.
  [[nodiscard]] std::expected<std::int64_t, std::string> forget(const Found& what);
  [[nodiscard]] std::expected<std::int64_t, std::string> forget_before(std::int64_t before_ms);
  [[nodiscard]] std::expected<std::int64_t, std::string> forget_all();

  // Usage per local day and model since `since_ms`, oldest day first.
  [[nodiscard]] std::expected<std::vector<UsageRow>, std::string> usage(std::int64_t since_ms);

  // Every file the recorded commands saved, oldest entry first.
  [[nodiscard]] std::expected<std::vector<SavedFile>, std::string> saved_files();

  // The tasks seen, newest first.
  [[nodiscard]] std::expected<std::vector<TaskRow>, std::string> tasks();
  // Records the status a later look at a task found.
  [[nodiscard]] std::expected<void, std::string> note_task(std::string_view id,
                                                           std::string_view status,
                                                           std::int64_t seen_ms);

  struct Impl;  // the connection and the queries' helpers (store.cpp)

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for statuses after which a task or a batch changes no more.
[[nodiscard]] bool task_ended(std::string_view status);

}  // namespace history
