// The command table: one row per command word with its handler and the
// flags it reads. Dispatch, the positional scan, the unknown-word message
// and the shell completions are derived from it; nothing else lists them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "args.hpp"
#include "command_error.hpp"
#include "nimbra/catalog.hpp"

namespace nimbra {

// The handlers, one file each; each takes the arguments after its word.
CommandResult chat(Args args);
CommandResult image(Args args);
CommandResult video(Args args);
CommandResult speech(Args args);
CommandResult transcribe(Args args);
CommandResult task(Args args);
CommandResult models(Args args);
CommandResult status(Args args);
CommandResult accounts(Args args);
CommandResult gallery(Args args);
CommandResult batch(Args args);
CommandResult history(Args args);
CommandResult tasks(Args args);

// A switch is on when present; a value flag takes the next argument.
enum class Takes { Nothing, Value };

// What the shell completions offer after a value flag.
enum class Hint {
  None,
  Model,      // the catalog ids of the command's model kind
  Host,       // the host names
  Kind,       // the model kinds
  Voice,      // "list" and the voices
  Effort,     // the reasoning efforts
  FixedSize,  // the fixed image sizes
  File,       // file names
};

struct Flag {
  std::string_view name;
  Takes takes = Takes::Nothing;
  Hint hint = Hint::None;
};

struct Command {
  std::string_view word;
  CommandResult (*handler)(Args);
  // In the order the help text shows them.
  std::span<const Flag> flags;
  // The kind whose ids complete --model.
  std::optional<catalog::ModelKind> models = std::nullopt;
  // What it asked the service for is kept in the history.
  bool records = false;
  // Whether the help text and the unknown-word message name the word. They
  // are fixed word for word; a later word is documented in the README and
  // the man page only.
  bool listed = true;
  // The sub-words that may follow the word (offered by the completions).
  std::span<const std::string_view> words = {};
};

// Each command's flags, next to its row below.
namespace command_flags {

inline constexpr Flag JSON{"--json"};
inline constexpr Flag HOST{"--host", Takes::Value, Hint::Host};
inline constexpr Flag MODEL{"--model", Takes::Value, Hint::Model};

inline constexpr auto CHAT = std::to_array<Flag>({
    MODEL,
    HOST,
    {"--system", Takes::Value},
    {"--max-tokens", Takes::Value},
    {"--reasoning-effort", Takes::Value, Hint::Effort},
    {"--file", Takes::Value, Hint::File},
    {"--image", Takes::Value, Hint::File},
    {"--video", Takes::Value, Hint::File},
    {"--audio", Takes::Value, Hint::File},
    {"--show-reasoning"},
    {"--search"},
    {"--schema", Takes::Value},
    {"--json-object"},
    {"--no-think"},
    {"--continue"},
    {"--conversation", Takes::Value},
    {"--raw"},
    JSON,
});
inline constexpr auto IMAGE = std::to_array<Flag>({
    MODEL,
    {"--size", Takes::Value, Hint::FixedSize},
    {"--n", Takes::Value},
    {"--edit", Takes::Value, Hint::File},
    {"--negative", Takes::Value},
    {"--seed", Takes::Value},
    {"--no-prompt-extend"},
    {"--wait"},
    {"--submit"},
    HOST,
    JSON,
    {"--no-preview"},
});
inline constexpr auto VIDEO = std::to_array<Flag>({
    MODEL,
    {"--image", Takes::Value, Hint::File},
    {"--last-frame", Takes::Value, Hint::File},
    {"--duration", Takes::Value},
    {"--size", Takes::Value},
    {"--resolution", Takes::Value},
    {"--ratio", Takes::Value},
    {"--seed", Takes::Value},
    {"--no-prompt-extend"},
    {"--wait"},
    {"--submit"},
    HOST,
    JSON,
});
inline constexpr auto SPEECH = std::to_array<Flag>({
    MODEL,
    {"--voice", Takes::Value, Hint::Voice},
    {"--language", Takes::Value},
    {"--instructions", Takes::Value},
    HOST,
    JSON,
});
inline constexpr auto TRANSCRIBE = std::to_array<Flag>({
    MODEL,
    {"--language", Takes::Value},
    {"--speakers"},
    {"--srt"},
    {"--vtt"},
    {"--submit"},
    HOST,
    JSON,
});
inline constexpr auto TASK = std::to_array<Flag>({{"--wait"}, HOST, JSON});
inline constexpr auto MODELS = std::to_array<Flag>({
    {"--kind", Takes::Value, Hint::Kind},
    {"--live"},
    HOST,
    JSON,
});
inline constexpr auto STATUS = std::to_array<Flag>({HOST, JSON});
inline constexpr auto ACCOUNTS = std::to_array<Flag>({{"--example"}, JSON});
inline constexpr auto GALLERY = std::to_array<Flag>({
    JSON,
    {"--show", Takes::Value},
    {"--html", Takes::Value, Hint::File},
    {"--open"},
});
// batch.cpp dispatches on these, in this order.
inline constexpr auto BATCH_WORDS = std::to_array<std::string_view>({"submit", "list", "cancel"});
inline constexpr auto BATCH = std::to_array<Flag>({
    MODEL,
    {"--system", Takes::Value},
    {"--window", Takes::Value},
    {"--name", Takes::Value},
    {"--wait"},
    {"--results"},
    {"--text"},
    {"--out", Takes::Value, Hint::File},
    HOST,
    JSON,
});
inline constexpr auto TASKS = std::to_array<Flag>({{"--refresh"}, JSON});
inline constexpr auto HISTORY = std::to_array<Flag>({
    {"--limit", Takes::Value},
    {"--search", Takes::Value},
    {"--usage"},
    {"--older-than", Takes::Value},
    {"--all"},
    JSON,
});

}  // namespace command_flags

// In the order the unknown-word message lists them.
inline constexpr auto COMMANDS = std::to_array<Command>({
    {"chat", chat, command_flags::CHAT, catalog::ModelKind::Chat, true},
    {"image", image, command_flags::IMAGE, catalog::ModelKind::Image, true},
    {"video", video, command_flags::VIDEO, catalog::ModelKind::Video, true},
    {"speech", speech, command_flags::SPEECH, catalog::ModelKind::Speech, true},
    {"transcribe", transcribe, command_flags::TRANSCRIBE, catalog::ModelKind::Asr, true, false},
    {"task", task, command_flags::TASK, std::nullopt, true},
    {"tasks", tasks, command_flags::TASKS, std::nullopt, false, false},
    {"models", models, command_flags::MODELS},
    {"status", status, command_flags::STATUS},
    {"accounts", accounts, command_flags::ACCOUNTS},
    {"gallery", gallery, command_flags::GALLERY},
    {"batch", batch, command_flags::BATCH, catalog::ModelKind::Chat, true, false,
     command_flags::BATCH_WORDS},
    {"history", history, command_flags::HISTORY, std::nullopt, false, false},
});

// The words that print the help text; the dispatcher's own, not commands.
inline constexpr auto HELP_WORDS = std::to_array<std::string_view>({"help", "-h", "--help"});
// The dispatcher's other words: the one-line description, and the version.
inline constexpr std::string_view DESCRIBE_WORD = "--describe";
inline constexpr std::string_view VERSION_WORD = "--version";

// The value flags every command's positional scan skips with their values,
// whether or not the command reads them.
inline constexpr auto SHARED_VALUE_FLAGS = std::to_array<std::string_view>({
    "--n",
    "--size",
    "--edit",
    "--seed",
    "--host",
    "--kind",
    "--model",
    "--image",
    "--last-frame",
    "--ratio",
    "--voice",
    "--system",
    "--negative",
    "--duration",
    "--language",
    "--resolution",
    "--max-tokens",
    "--instructions",
    "--reasoning-effort",
});

// True when `name` takes a value in the arguments of the command `word`:
// as that command's own flag says, else when it is one of the shared value
// flags. A later command's value flag is its own: elsewhere it is an
// unknown flag, dropped alone, as it always was; and one name can be a
// switch of one command (chat --search) and a value flag of another
// (history --search TEXT).
[[nodiscard]] constexpr bool is_value_flag(std::string_view name, std::string_view word) {
  for (const auto& command : COMMANDS)
    if (command.word == word)
      for (const auto& flag : command.flags)
        if (flag.name == name) return flag.takes == Takes::Value;
  for (const auto shared : SHARED_VALUE_FLAGS)
    if (shared == name) return true;
  return false;
}

// "unknown command '{word}'. Try: orvik nimbra chat, image, …, gallery."
[[nodiscard]] std::string unknown_command_message(std::string_view word);

}  // namespace nimbra
