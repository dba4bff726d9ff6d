/*
 * Keeps one record of the running command in a static that begin_record resets and fills with the
 * command word, start time and options given. The note functions write into it only while it is
 * started and wanted (not --no-history). note_credential also marks it as asked, and finish_record
 * writes it only when all three flags hold, adding the duration and, on failure, the exit status
 * and message. record_now opens the store at history_path and writes one entry, treating a history
 * with no path as nothing to do. read_history instead opens an existing store for reading.
 */
#include "recording.hpp"

#include <chrono>
#include <cstdio>

#include "nimbra/wire.hpp"
#include "orvik/config/home.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/status_line.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

// The record of this run. One command runs per process.
struct Record {
  // Set only by begin_record; notes made before it, or in a command that never begins a record, go
  // nowhere.
  bool started = false;
  bool wanted = false;  // not --no-history
  bool asked = false;   // a credential was picked: the service was asked
  history::Entry entry;
};

// Created on first use; begin_record assigns it whole, so nothing from an earlier begin survives.
Record& current() {
  static Record record;
  return record;
}

// Where notes go: nullptr makes every note a no-op. asked is not needed here, so notes made before
// the credential are kept.
history::Entry* open_entry() {
  Record& record = current();
  return record.started && record.wanted ? &record.entry : nullptr;
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void begin_record(const Command& command, Args args) {
  Record& record = current();
  record = Record{};
  record.started = true;
  record.wanted = !has_switch(args, NO_HISTORY);
  record.entry.started_ms = now_ms();
  record.entry.command = command.word;
  Json& options = record.entry.options;
  for (const Flag& flag : command.flags) {
    // Strips the leading "--": "--voice" is stored as "voice".
    const std::string name(flag.name.substr(2));
    if (flag.takes == Takes::Nothing) {
      if (has_switch(args, flag.name)) options[name] = true;
      continue;
    }
    const auto values = flag_values(args, flag.name);
    // One value is stored as a string and repeated values as an array; a flag not given adds no
    // key.
    if (values.size() == 1) options[name] = values.front();
    if (values.size() > 1) options[name] = values;
  }
}

void note_credential(const resolve::Credential& credential) {
  if (history::Entry* entry = open_entry()) {
    current().asked = true;
    entry->host = credential.host->name;
    entry->key_source = credential.source;
  }
}

void note_model(std::string_view model) {
  if (history::Entry* entry = open_entry()) entry->model = model;
}

void note_prompt(std::string_view prompt) {
  if (history::Entry* entry = open_entry()) entry->prompt = prompt;
}

void note_answer(const Json& answer) {
  history::Entry* entry = open_entry();
  if (entry == nullptr) return;
  // Request ids are kept without repeats, so noting the same answer twice adds its id once. A
  // usage that is absent or JSON null leaves any earlier usage in place.
  if (const std::string* id = json_pointer::string_at(answer, "/request_id");
      id != nullptr && std::ranges::find(entry->request_ids, *id) == entry->request_ids.end())
    entry->request_ids.push_back(*id);
  if (const Json* usage = json_pointer::at(answer, "/usage"); usage != nullptr && !usage->is_null())
    entry->usage = *usage;
}

void note_task(std::string_view id, std::string_view status) {
  history::Entry* entry = open_entry();
  if (entry == nullptr) return;
  // A submission names its kind; `task` learns only the status. A batch is
  // one whichever word of `batch` saw it.
  const bool submitted =
      entry->command == "image" || entry->command == "video" || entry->command == "batch";
  // Replaced on each call, so the entry keeps the last task id and status seen.
  entry->task = history::TaskSeen{std::string(id), std::string(status),
                                  submitted ? entry->command : std::string()};
}

void note_paths(const std::vector<std::string>& paths) {
  if (history::Entry* entry = open_entry()) entry->paths = paths;
}

// The turn is created on the first call, and later calls return the same one. The pointer stays
// valid until the next begin_record replaces the record.
history::ChatTurn* noted_chat_turn() {
  history::Entry* entry = open_entry();
  if (entry == nullptr) return nullptr;
  if (!entry->chat) entry->chat.emplace();
  return &*entry->chat;
}

std::expected<std::optional<history::fs::path>, std::string> history_path() {
  return history::database_path([](const char* name) { return config::home::env_raw(name); });
}

void drop_record() { current().wanted = false; }

std::optional<std::string> record_now(const history::Entry& entry,
                                      std::optional<std::string>* conversation) {
  const auto path = history_path();
  // Without HOME (or XDG_DATA_HOME) there is no history to write to, as
  // there is no gallery: that is no fault of this run.
  if (!path || !*path) return std::nullopt;
  auto store = history::Store::open(**path);
  if (!store) return store.error();
  auto recorded = store->record(entry);
  if (!recorded) return recorded.error();
  if (conversation != nullptr) *conversation = recorded->conversation;
  return std::nullopt;
}

std::optional<std::string> finish_record(const CommandResult& outcome) {
  Record& record = current();
  // A run that never began, opted out, or never got a credential writes nothing, whatever its
  // outcome.
  if (!record.started || !record.wanted || !record.asked) return std::nullopt;
  history::Entry& entry = record.entry;
  entry.duration_ms = now_ms() - entry.started_ms;
  if (!outcome) {
    // Usage errors record 2, every other failure 1; success leaves the entry's own exit status and
    // message.
    entry.exit_status = outcome.error().kind == CommandError::Kind::Usage ? 2 : 1;
    entry.message = outcome.error().message;
  }
  return record_now(entry);
}

std::expected<std::optional<history::Store>, CommandError> read_history(std::string_view what) {
  const auto path = history_path();
  if (!path) return std::unexpected(runtime_failure("history: " + path.error()));
  // A null path means the history is switched off, which a reading command reports as a usage
  // error.
  if (!*path)
    return std::unexpected(
        usage(std::string(what) + " needs the history, which is off (ORVIK_NIMBRA_HISTORY=off)"));
  auto store = history::Store::open_existing(**path);
  if (!store) return std::unexpected(runtime_failure(store.error()));
  return std::move(*store);
}

void print_history_warning(std::string_view reason) {
  // The progress line is erased first so the warning does not land in the middle of it.
  status_line::erase();
  std::string line = "orvik-nimbra: warning: history not recorded — ";
  line += reason;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace nimbra
