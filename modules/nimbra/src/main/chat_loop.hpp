// The interactive chat: `chat` without a prompt when standard input and
// standard output are both terminals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_error.hpp"
#include "conversation.hpp"
#include "nimbra/resolve.hpp"

namespace nimbra {

// True when standard input and standard output are both terminals.
[[nodiscard]] bool interactive_terminals();

// Where the loop starts: the checked settings of the command line.
struct LoopStart {
  resolve::Credential credential;
  std::string model;
  std::optional<std::string> system;
  std::optional<std::int32_t> max_tokens;
  std::optional<std::string_view> effort;
  bool no_think = false;
  std::optional<Continued> earlier;  // --continue / --conversation
};

// Reads prompts until /exit or Ctrl-D, streams each answer and records each
// turn. Ctrl-C while an answer streams stops it (kept, marked as cut);
// Ctrl-C at the prompt drops the line.
[[nodiscard]] CommandResult chat_loop(LoopStart start);

}  // namespace nimbra
