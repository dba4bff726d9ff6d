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
CommandResult task(Args args);
CommandResult models(Args args);
CommandResult status(Args args);
CommandResult accounts(Args args);
CommandResult gallery(Args args);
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
inline constexpr auto TASK = std::to_array<Flag>({{"--wait"}, HOST, JSON});
inline constexpr auto MODELS = std::to_array<Flag>({
    {"--kind", Takes::Value, Hint::Kind},
    {"--live"},
    HOST,
    JSON,
});
inline constexpr auto STATUS = std::to_array<Flag>({HOST, JSON});
inline constexpr auto ACCOUNTS = std::to_array<Flag>({{"--example"}, JSON});
inline constexpr auto GALLERY = std::to_array<Flag>({JSON});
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
    {"task", task, command_flags::TASK, std::nullopt, true},
    {"tasks", tasks, command_flags::TASKS},
    {"models", models, command_flags::MODELS},
    {"status", status, command_flags::STATUS},
    {"accounts", accounts, command_flags::ACCOUNTS},
    {"gallery", gallery, command_flags::GALLERY},
    {"history", history, command_flags::HISTORY},
});

// The words that print the help text; the dispatcher's own, not commands.
inline constexpr auto HELP_WORDS = std::to_array<std::string_view>({"help", "-h", "--help"});

// True when some command reads `name` as a value flag.
[[nodiscard]] constexpr bool is_value_flag(std::string_view name) {
  for (const auto& command : COMMANDS)
    for (const auto& flag : command.flags)
      if (flag.name == name && flag.takes == Takes::Value) return true;
  return false;
}

// "unknown command '{word}'. Try: orvik nimbra chat, image, …, gallery."
[[nodiscard]] std::string unknown_command_message(std::string_view word);

}  // namespace nimbra
