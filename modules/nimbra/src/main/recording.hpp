// What the history records of this run. The dispatcher starts the record of
// a command that asks the service for something, the handlers note what
// they learn as they go, and main writes it once the command's own output
// is complete; a record that cannot be written costs one warning line and
// changes nothing else.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "command_error.hpp"
#include "commands.hpp"
#include "nimbra/history.hpp"
#include "nimbra/resolve.hpp"

namespace nimbra {

// The switch that keeps a run out of the history.
inline constexpr std::string_view NO_HISTORY = "--no-history";

// Starts the record of `command` run with `args` (those after its word):
// its start time and the options given, each flag of the command's row by
// its name: true for a switch, the value (or the values, when repeated).
void begin_record(const Command& command, Args args);

// Notes for the record; each does nothing when no record was started. A
// run is recorded only once it has a credential: nothing was asked before.
void note_credential(const resolve::Credential& credential);
void note_model(std::string_view model);
void note_prompt(std::string_view prompt);
// The request id and usage of a service answer.
void note_answer(const nlohmann::ordered_json& answer);
void note_task(std::string_view id, std::string_view status);
void note_paths(const std::vector<std::string>& paths);
// The chat turn of this run; nullptr when nothing is recorded.
[[nodiscard]] history::ChatTurn* noted_chat_turn();

// Writes the record with the outcome. Returns the warning to print when
// it could not be written.
[[nodiscard]] std::optional<std::string> finish_record(const CommandResult& outcome);

// The database's path, or nothing when the history is off.
[[nodiscard]] std::expected<std::optional<history::fs::path>, std::string> history_path();

// Writes one entry now (the interactive chat records each turn this way),
// setting `conversation` to its conversation's id when given. Returns the
// warning to print when it could not be written.
[[nodiscard]] std::optional<std::string> record_now(
    const history::Entry& entry, std::optional<std::string>* conversation = nullptr);

// This run's own record is not written (the interactive chat writes one
// entry per turn instead).
void drop_record();

// The history for reading: nothing when no database exists yet; the usage
// error "{what} needs the history, which is off (ORVIK_NIMBRA_HISTORY=off)"
// when it is off; a runtime error naming the file when it cannot be read.
[[nodiscard]] std::expected<std::optional<history::Store>, CommandError> read_history(
    std::string_view what);

// "orvik-nimbra: warning: history not recorded — {reason}" on standard error.
void print_history_warning(std::string_view reason);

// Milliseconds since the epoch.
[[nodiscard]] std::int64_t now_ms();

}  // namespace nimbra
